// Pipe-connected launch of a program by path (no shell) and its close. A
// process-wide table of open pipe streams lets VLIBCPclose find the child to
// wait for, and lets each new pipe child close the other streams' descriptors:
// a write pipe whose end leaked into another child would never reach end of
// file, and its reader would never exit.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proc_internal.h"
#include "vlibc.h"

namespace {

// Exit status of a pipe child whose program could not be started.
constexpr int kPopenExecFailedStatus = 127;

struct PopenRecord {
    FILE *fp;            // the caller's stream
    int pid;             // the child to wait for
    PopenRecord *pNext;  // older records
};

PopenRecord *gpPopenHead = nullptr;  // newest first
unsigned int gPopenSpin = 0;         // 0 free, 1 held

// Held across the fork in VLIBCPopenv so that the child inherits a table no
// other thread is half way through changing.
class PopenSpinLock {
public:
    PopenSpinLock()
    {
        unsigned int nSpin = 0;
        while (__atomic_exchange_n(&gPopenSpin, 1u, __ATOMIC_ACQUIRE) != 0) {
            if (++nSpin == 0x10000) {
                nSpin = 0;
                (void)sched_yield();
            }
        }
    }
    ~PopenSpinLock() { __atomic_store_n(&gPopenSpin, 0u, __ATOMIC_RELEASE); }
    PopenSpinLock(const PopenSpinLock &) = delete;
    PopenSpinLock &operator=(const PopenSpinLock &) = delete;
};

enum StderrMode { kStderrNull, kStderrBoth, kStderrOnly };

struct PopenMode {
    bool blRead;
    StderrMode stderrMode;   // read mode only: 'B' or 'E', the last one written
    bool blKeepCloexec;      // 'e'
    bool blOwnerCredentials; // 'p'
};

bool ParseMode(const char *szMode, PopenMode *pMode)
{
    bool blR = false, blW = false;
    *pMode = {false, kStderrNull, false, false};
    for (const char *p = szMode; *p; ++p) {
        switch (*p) {
            case 'r': blR = true; break;
            case 'w': blW = true; break;
            case 'B': pMode->stderrMode = kStderrBoth; break;
            case 'E': pMode->stderrMode = kStderrOnly; break;
            case 'e': pMode->blKeepCloexec = true; break;
            case 'p': pMode->blOwnerCredentials = true; break;
            default: return false;
        }
    }
    if (blR == blW) return false;
    pMode->blRead = blR;
    return true;
}

// Makes fd the child's descriptor target. When it already is, dup2 would be a
// no-op that leaves close-on-exec set, so the flag is cleared instead.
void ChildInstallFd(int fd, int target)
{
    if (fd == target) {
        if (fcntl(fd, F_SETFD, 0) != 0) VLOG(LOG_ERR, "fcntl failed, %m");
    } else {
        (void)dup2(fd, target);
    }
}

[[noreturn]] void PopenChild(const char *szPath, char *const argv[], const PopenMode &mode,
                             int childEnd)
{
    if (mode.blRead) {
        if (mode.stderrMode != kStderrOnly) ChildInstallFd(childEnd, STDOUT_FILENO);
        if (mode.stderrMode != kStderrNull) ChildInstallFd(childEnd, STDERR_FILENO);
    } else {
        ChildInstallFd(childEnd, STDIN_FILENO);
    }

    int nullFd = open("/dev/null", O_RDWR);
    if (nullFd >= 0) {
        if (mode.blRead) {
            if (nullFd != STDIN_FILENO) (void)dup2(nullFd, STDIN_FILENO);
            if (mode.stderrMode == kStderrOnly && nullFd != STDOUT_FILENO)
                (void)dup2(nullFd, STDOUT_FILENO);
            if (mode.stderrMode == kStderrNull && nullFd != STDERR_FILENO)
                (void)dup2(nullFd, STDERR_FILENO);
        } else {
            if (nullFd != STDOUT_FILENO) (void)dup2(nullFd, STDOUT_FILENO);
            if (nullFd != STDERR_FILENO) (void)dup2(nullFd, STDERR_FILENO);
        }
        if (nullFd > 2) (void)close(nullFd);
    }

    // Only the descriptors: flushing another stream's buffer from here would
    // send its data twice.
    for (PopenRecord *pRec = gpPopenHead; pRec; pRec = pRec->pNext) {
        int fd = fileno(pRec->fp);
        if (fd > 2) (void)close(fd);
    }

    if (mode.blOwnerCredentials && VLIBIProcOwnerCredentials(szPath) != 0)
        _exit(kPopenExecFailedStatus);
    execv(szPath, argv);
    _exit(kPopenExecFailedStatus);
}

}  // namespace

// Starts szPath with the vector argv (argv[0] included) connected to the
// returned stream: its output in mode "r" (with "B" also its errors, with "E"
// only its errors), its input in mode "w". "e" keeps the stream close-on-exec,
// "p" runs the program as the owner of its file. Null on failure: 0x0D00 (bad
// argument or mode), 0x8100 (pipe), 0x0200 (memory), 0x9700 (fork), 0x0900
// (stream).
FILE *VLIBCPopenv(const char *szPath, const char *szMode, char *const argv[])
{
    PopenMode mode;
    if (!szPath || !szMode || !argv || !ParseMode(szMode, &mode)) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        VLIBC_ERR_SET(VLIB_ERR_SYSCALL);
        return nullptr;
    }
    int callerEnd = mode.blRead ? fds[0] : fds[1];
    int childEnd = mode.blRead ? fds[1] : fds[0];

    PopenRecord *pRec = static_cast<PopenRecord *>(malloc(sizeof(PopenRecord)));
    if (!pRec) {
        (void)close(fds[0]);
        (void)close(fds[1]);
        VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }

    pid_t pid;
    {
        PopenSpinLock lock;
        pid = fork();
        if (pid == 0) PopenChild(szPath, argv, mode, childEnd);
        pRec->pid = pid;
    }

    (void)close(childEnd);
    if (pid < 0) {
        (void)close(callerEnd);
        free(pRec);
        VLIBC_ERR_SET(VLIB_ERR_FORK);
        return nullptr;
    }
    if (!mode.blKeepCloexec && fcntl(callerEnd, F_SETFD, 0) != 0)
        VLOG(LOG_ERR, "fcntl failed, %m");

    FILE *fp = fdopen(callerEnd, mode.blRead ? "r" : "w");
    if (!fp) {
        (void)close(callerEnd);
        free(pRec);
        // No VLIBCPclose will ever come for this child: collect it here. With
        // its pipe closed it gets end of file or EPIPE and ends.
        int status;
        (void)VLIBIProcWaitChild(pid, &status);
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return nullptr;
    }
    pRec->fp = fp;

    {
        PopenSpinLock lock;
        pRec->pNext = gpPopenHead;
        gpPopenHead = pRec;
    }
    return fp;
}

// VLIBCPopenv with the vector {szPath, the arguments up to a null pointer}.
FILE *VLIBCPopen(const char *szPath, const char *szMode, ...)
{
    if (!szPath || !szMode) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    va_list ap;
    va_start(ap, szMode);
    char **argv = VLIBIProcArgvBuild(szPath, ap);
    va_end(ap);
    if (!argv) {
        VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    FILE *fp = VLIBCPopenv(szPath, szMode, argv);
    free(argv);
    return fp;
}

// Closes a stream from VLIBCPopen/VLIBCPopenv and waits for its program. The
// raw wait status (exit status << 8 for a normal exit), 0 when someone else
// collected it; -1 with 0x0D00 (null), 0xE300 (not a pipe stream of this
// table, left open; or the wait failed).
int VLIBCPclose(FILE *fp)
{
    if (!fp) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    PopenRecord *pFound = nullptr;
    {
        // Closed under the lock: a pipe child forked meanwhile must either
        // see the record (and close the descriptor) or find it closed.
        PopenSpinLock lock;
        for (PopenRecord **ppRec = &gpPopenHead; *ppRec; ppRec = &(*ppRec)->pNext) {
            if ((*ppRec)->fp == fp) {
                pFound = *ppRec;
                *ppRec = pFound->pNext;
                (void)fclose(fp);
                break;
            }
        }
    }
    if (!pFound) {
        VLIBC_ERR_SET(VLIB_ERR_NO_CHILD);
        return -1;
    }
    pid_t pid = pFound->pid;
    free(pFound);

    int status = 0;
    if (VLIBIProcWaitChild(pid, &status) < 0) {
        if (errno == ECHILD) return 0;
        VLIBC_ERR_SET(VLIB_ERR_NO_CHILD);
        return -1;
    }
    return status;
}
