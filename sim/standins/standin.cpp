// The generic stand-in: records its call and answers as its rules say; a
// pass-through runs the real program; without a rule it succeeds silently.
#include "standin_runtime.h"

int main(int argc, char **argv)
{
    return applsim::StandinMain(argc, argv, [](const applsim::StandinCall &) { return 0; });
}
