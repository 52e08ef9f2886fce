// Synchronous execution of a program by path with an explicit argument
// vector: no shell, so no argument is ever re-parsed. The caller gets the
// program's exit status, or -1 when the program could not be waited for or
// was killed by a signal.
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proc_internal.h"
#include "vlibc.h"

namespace {

// Exit status of a child whose program could not be started.
constexpr int kExecFailedStatus = 255;

// While a program runs, SIGCHLD must let its exit status be collected. Both
// SA_NOCLDWAIT and an ignored SIGCHLD make the kernel discard the status, so
// the wait would fail with ECHILD and a failed program would look like a
// success. The caller's action comes back when the guard goes.
class ChildStatusGuard {
public:
    ChildStatusGuard()
    {
        if (sigaction(SIGCHLD, nullptr, &m_old) != 0) return;
        bool blNoWait = (m_old.sa_flags & SA_NOCLDWAIT) != 0;
        bool blIgnored = !(m_old.sa_flags & SA_SIGINFO) && m_old.sa_handler == SIG_IGN;
        if (!blNoWait && !blIgnored) return;
        struct sigaction act = m_old;
        act.sa_flags &= ~SA_NOCLDWAIT;
        if (blIgnored) act.sa_handler = SIG_DFL;
        m_blChanged = sigaction(SIGCHLD, &act, nullptr) == 0;
    }
    ~ChildStatusGuard()
    {
        if (!m_blChanged) return;
        int savedErrno = errno;
        (void)sigaction(SIGCHLD, &m_old, nullptr);
        errno = savedErrno;
    }
    ChildStatusGuard(const ChildStatusGuard &) = delete;
    ChildStatusGuard &operator=(const ChildStatusGuard &) = delete;

private:
    struct sigaction m_old = {};
    bool m_blChanged = false;
};

// Child side: optional identity switch, then the program; never returns.
[[noreturn]] void ExecChild(const char *szPath, char **argv, bool blOwnerCredentials)
{
    if (!blOwnerCredentials || VLIBIProcOwnerCredentials(szPath) == 0) execv(szPath, argv);
    free(argv);
    _exit(kExecFailedStatus);
}

}  // namespace

pid_t VLIBIProcWaitChild(pid_t pid, int *pStatus)
{
    pid_t r;
    do {
        r = waitpid(pid, pStatus, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

char **VLIBIProcArgvBuild(const char *szPath, va_list ap)
{
    va_list apCount;
    va_copy(apCount, ap);
    size_t nArg = 0;
    while (va_arg(apCount, const char *) != nullptr) ++nArg;
    va_end(apCount);

    char **argv = static_cast<char **>(malloc((nArg + 2) * sizeof(char *)));
    if (!argv) return nullptr;
    argv[0] = const_cast<char *>(szPath);
    for (size_t i = 1; i <= nArg; ++i) argv[i] = const_cast<char *>(va_arg(ap, const char *));
    argv[nArg + 1] = nullptr;
    return argv;
}

int VLIBIProcOwnerCredentials(const char *szPath)
{
    struct stat st;
    if (stat(szPath, &st) != 0) {
        VLOG(LOG_ERR, "Failed to stat %s, %m", szPath);
        return -1;
    }
    errno = 0;
    const struct passwd *pw = getpwuid(st.st_uid);
    if (!pw) {
        VLOG(LOG_ERR, "No user for uid %u, the owner of %s, %m", static_cast<unsigned>(st.st_uid),
             szPath);
        return -1;
    }
    // Groups first: once the user id is dropped they can no longer be set.
    if (initgroups(pw->pw_name, pw->pw_gid) != 0) {
        VLOG(LOG_ERR, "initgroups(%s, %u) failed, %m", pw->pw_name,
             static_cast<unsigned>(pw->pw_gid));
        return -1;
    }
    if (setgid(pw->pw_gid) != 0) {
        VLOG(LOG_ERR, "setgid(%u) failed, %m", static_cast<unsigned>(pw->pw_gid));
        return -1;
    }
    if (setuid(pw->pw_uid) != 0) {
        VLOG(LOG_ERR, "setuid(%u) failed, %m", static_cast<unsigned>(pw->pw_uid));
        return -1;
    }
    return 0;
}

// Runs szPath with the arguments up to a null pointer, prepared by flags
// (FORK_* and EXEC_OWNER_CREDENTIALS), and waits for it. The program's exit
// status (255 when it could not be started); 0 when someone else collected
// it, and with FORK_DETACH (the program then runs unawaited); -1 with 0x0D00
// (null path), 0x0200 (memory) or 0x2A00 (fork or wait failed, or the program
// was killed by a signal).
int VLIBCExecl(const char *szPath, int flags, ...)
{
    if (!szPath) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    va_list ap;
    va_start(ap, flags);
    char **argv = VLIBIProcArgvBuild(szPath, ap);
    va_end(ap);
    if (!argv) {
        VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }

    ChildStatusGuard guard;
    int pid = VLIBCProcFork(flags);
    if (pid < 0) {
        free(argv);
        VLIBC_ERR_SET(VLIB_ERR_CHILD);
        return -1;
    }
    if (pid == 0) ExecChild(szPath, argv, (flags & EXEC_OWNER_CREDENTIALS) != 0);
    free(argv);
    if (flags & FORK_DETACH) return 0;

    int status = 0;
    if (VLIBIProcWaitChild(pid, &status) < 0) {
        if (errno == ECHILD) return 0;
        VLIBC_ERR_SET(VLIB_ERR_CHILD);
        return -1;
    }
    if (!WIFEXITED(status)) {
        VLIBC_ERR_SET(VLIB_ERR_CHILD);
        return -1;
    }
    return WEXITSTATUS(status);
}

// VLIBCExecl with the standard flags and up to four arguments; the first null
// one ends the list.
int VLIBCExec(const char *szPath, const char *a1, const char *a2, const char *a3,
              const char *a4)
{
    return VLIBCExecl(szPath, VLIB_EXEC_FLAGS_STD, a1, a2, a3, a4, static_cast<const char *>(nullptr));
}

// Runs szPath with the caller's whole vector (argv[0] included) and its
// standard streams on "/dev/null". Waiting: the exit status, or -1 with
// 0x2A00 (killed by a signal or not waitable). Not waiting: the program is
// detached, 0. -1 with 0x0D00 for null arguments, 0x2A00 when the fork failed.
int VLIBCExecv(const char *szPath, char *const argv[], int blWait)
{
    if (!szPath || !argv) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    ChildStatusGuard guard;
    int pid = VLIBCProcFork(FORK_NULL_STDIO | (blWait ? 0 : FORK_DETACH));
    if (pid < 0) {
        VLIBC_ERR_SET(VLIB_ERR_CHILD);
        return -1;
    }
    if (pid == 0) {
        execv(szPath, argv);
        _exit(kExecFailedStatus);
    }
    if (!blWait) return 0;

    int status = 0;
    if (VLIBIProcWaitChild(pid, &status) < 0 || !WIFEXITED(status)) {
        VLIBC_ERR_SET(VLIB_ERR_CHILD);
        return -1;
    }
    return WEXITSTATUS(status);
}
