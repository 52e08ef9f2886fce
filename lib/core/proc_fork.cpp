// Fork with child-side preparation flags, and the detached fork that only
// silences the child's standard streams. Every external program the tool runs
// is started from a child prepared here, so what a child inherits (streams,
// environment, working directory, session, priority, descriptors, lock
// handles) is decided in this one place.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "proc_internal.h"
#include "vlibc.h"

namespace {

// Clears the environment but keeps PATH, so the programs a child starts
// cannot be steered by variables the caller happened to inherit.
void ClearEnvKeepPath()
{
    const char *szPath = getenv("PATH");
    bool blHadPath = szPath != nullptr;
    std::string strPath = blHadPath ? szPath : "";  // clearenv frees the original
    (void)clearenv();
    if (blHadPath) (void)setenv("PATH", strPath.c_str(), 1);
}

// Closes every descriptor from 3 up to the open-file limit minus one.
void CloseFdsFrom3()
{
    long maxFd = sysconf(_SC_OPEN_MAX);
    if (maxFd <= 3) return;
    if (close_range(3, static_cast<unsigned int>(maxFd - 1), 0) == 0) return;
    for (long fd = 3; fd < maxFd; ++fd) (void)close(static_cast<int>(fd));
}

}  // namespace

void VLIBIProcNullStdio(void)
{
    // Not close-on-exec: when 0, 1 or 2 were closed the new descriptor takes
    // one of their places and must survive into the program.
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    for (int target = 0; target <= 2; ++target) {
        if (fd != target) (void)dup2(fd, target);
    }
    if (fd > 2) (void)close(fd);
}

// Parent: the child's id (with FORK_DETACH: 1 when the intermediate child
// exited 0 or was already reaped, else -1 with 0x9700). Child: 0. Fork
// failure: -1 with 0x9700.
int VLIBCProcFork(int flags)
{
    // Output still buffered at the fork would be written by both processes.
    (void)fflush(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        VLIBC_ERR_SET(VLIB_ERR_FORK);
        return -1;
    }

    if (pid > 0) {
        if (!(flags & FORK_DETACH)) return pid;
        int status = 0;
        pid_t r = VLIBIProcWaitChild(pid, &status);
        if (r < 0) {
            if (errno == ECHILD) return 1;
            VLIBC_ERR_SET(VLIB_ERR_FORK);
            return -1;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 1;
        // The intermediate child exits non-zero only when its own fork failed.
        VLIBC_ERR_SET(VLIB_ERR_FORK);
        return -1;
    }

    // Child, in a fixed order: the streams are redirected before descriptors
    // from 3 up are closed (so the spare "/dev/null" descriptor goes too), and
    // the detach comes before setsid so the session belongs to the process
    // that stays.
    if (flags & FORK_RESET_PRIORITY) (void)setpriority(PRIO_PROCESS, 0, 0);
    if (flags & FORK_CLEAR_ENV) ClearEnvKeepPath();
    if (flags & (FORK_CLOSE_LOCKS | FORK_CLOSE_FDS)) (void)VLIBCFileLockChildRelease();
    if (flags & FORK_NULL_STDIO) VLIBIProcNullStdio();
    if (flags & FORK_CLOSE_FDS) CloseFdsFrom3();
    if (flags & FORK_DETACH) {
        pid_t grandchild = fork();
        if (grandchild < 0) {
            VLOG(LOG_ERR, "Failed to fork(). errno=[%d/%m]", errno);
            _exit(255);
        }
        if (grandchild > 0) _exit(0);
        // Give the intermediate process a moment to exit and be reaped.
        (void)usleep(1);
    }
    if (flags & FORK_SETSID) (void)setsid();
    if ((flags & FORK_CHDIR_ROOT) && chdir("/") != 0) {
        // "/" cannot be missing; the child keeps its directory if it were.
    }
    return 0;
}

// A child whose standard streams are on "/dev/null", for work that must not
// write into the caller's streams. Every stdio stream is flushed first.
// Parent: the child's id; child: 0; -1 when the fork failed (logged, 0x9700).
int VLIBCProcForkCloseIO(void)
{
    // Output buffered in any stream would otherwise exist twice, and a child
    // that ends with exit() writes its copy into the same file.
    (void)fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        VLOG(LOG_ERR, "fork error, errno=%m");
        VLIBC_ERR_SET(VLIB_ERR_FORK);
        return -1;
    }
    if (pid == 0) VLIBIProcNullStdio();
    return pid;
}
