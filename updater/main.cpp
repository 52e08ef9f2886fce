// Program entry: everything is in UPDTMain so tests can drive the same code.
#include <signal.h>

#include "entry/entry.h"

int main(int argc, char **argv)
{
    // A service may start us with SIGCHLD ignored, and an ignored disposition
    // survives exec. Children are then reaped by the kernel, so every wait
    // (system(), waitpid) fails with ECHILD and each command would read as
    // failed. The tool waits for all of its children, so it needs the default.
    (void)signal(SIGCHLD, SIG_DFL);
    return UPDTMain(argc, argv);
}
