// Pid files (a decimal process id and a line feed) and liveness checks of the
// processes they name. A pid read from a file is only ever used when it is
// positive: kill() with 0 or a negative id would signal whole process groups.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include "vlibc.h"

namespace {

// Parses "<digits>" followed by nothing but blanks (the line feed). 0 for
// anything else, including signs and values beyond the int range.
int ParsePid(const char *sz)
{
    long long value = 0;
    const char *p = sz;
    if (*p < '0' || *p > '9') return 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) return 0;
    }
    for (; *p; ++p) {
        if (*p != '\n' && *p != '\r' && *p != ' ' && *p != '\t') return 0;
    }
    return static_cast<int>(value);
}

}  // namespace

// The process id in szPath; 0 when the content is not a number; -1 when the
// file cannot be opened (0x0D00 for a null path, 0x0900 otherwise).
int VLIBCProcPidFileRead(const char *szPath)
{
    if (!szPath) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    int fd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    char szBuf[32];
    ssize_t cb;
    do {
        cb = read(fd, szBuf, sizeof(szBuf) - 1);
    } while (cb < 0 && errno == EINTR);
    int savedErrno = errno;
    (void)close(fd);
    if (cb < 0) {
        errno = savedErrno;
        return 0;
    }
    szBuf[cb] = '\0';
    return ParsePid(szBuf);
}

// Sends sig to the process named in szPath. 0, or -1 with 0x0D00 (bad
// arguments), 0x0900 (no positive id in the file) or 0x8100 (kill failed).
int VLIBCProcSignalByPidFile(const char *szPath, int sig)
{
    if (!szPath || sig < 0 || sig >= NSIG) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    int pid = VLIBCProcPidFileRead(szPath);
    if (pid <= 0) {
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    if (kill(pid, sig) != 0) {
        VLIBC_ERR_SET(VLIB_ERR_SYSCALL);
        return -1;
    }
    return 0;
}

// 1 when the process named in szPath exists and may be signalled, else 0.
int VLIBCProcAliveByPidFile(const char *szPath)
{
    if (!szPath) return 0;
    int pid = VLIBCProcPidFileRead(szPath);
    return pid > 0 && kill(pid, 0) == 0 ? 1 : 0;
}

// 1 when process pid exists (signal 0 succeeds or is only refused for lack of
// permission), else 0.
int VLIBCProcAlive(pid_t pid)
{
    if (pid <= 0) return 0;
    if (kill(pid, 0) == 0) return 1;
    return errno == EPERM ? 1 : 0;
}
