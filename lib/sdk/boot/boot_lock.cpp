// The boot lock: one System V semaphore shared by every program that mounts a
// boot device on "/tmp/bootmnt", paired with the kernel's count of running
// installers ("/proc/sys/kernel/vexa_install_flag"). Taking the lock lowers the
// semaphore and raises the count; giving it back does the reverse. Every
// semaphore operation uses SEM_UNDO so a holder that dies cannot leave the
// lock taken forever (the count is not corrected in that case).
#include <errno.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include "vexasdk.h"
#include "vlib_holders.h"

namespace {

using vlib::FdHolder;

// The caller must define this union for semctl (sem.h does not).
union SemArg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

// Adds delta to the lock's semaphore. A waiter stopped and continued (or hit
// by a signal with a handler) gets EINTR from semop; the lock has no time-out,
// so that is not a reason to give up waiting.
int SemAdd(int semId, short delta)
{
    struct sembuf op = {};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    int rc;
    do {
        rc = semop(semId, &op, 1);
    } while (rc == -1 && errno == EINTR);
    return rc;
}

// Gives the semaphore back. Logs the cause and returns false when the set
// cannot be found or the operation fails.
bool SemRelease(void)
{
    int semId = -1;
    if (!VEXABootSemGet(&semId)) {
        syslog(LOG_ERR, "VEXABootSemGet fail\n");
        return false;
    }
    if (SemAdd(semId, 1) != 0) {
        int savedErrno = errno;
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, savedErrno);
        return false;
    }
    return true;
}

}  // namespace

bool VEXABootSemGet(int *pSemId)
{
    if (!pSemId) return false;

    int semId = semget(VEXA_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (semId >= 0) {
        // A new set starts at 0; the lock is free at 1.
        SemArg arg;
        arg.val = 1;
        if (semctl(semId, 0, SETVAL, arg) == -1) return false;
    } else if (errno == EEXIST) {
        semId = semget(VEXA_BOOT_SEM_KEY, 1, 0666);
        if (semId < 0) return false;
    } else {
        return false;
    }
    *pSemId = semId;
    return true;
}

bool VEXABootSemWait(void)
{
    int semId = -1;
    if (!VEXABootSemGet(&semId)) {
        syslog(LOG_ERR, "VEXABootSemGet fail\n");
        syslog(LOG_ERR, "Wait fail");
        return false;
    }
    if (SemAdd(semId, -1) != 0) {
        int savedErrno = errno;
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, savedErrno);
        syslog(LOG_ERR, "Wait fail");
        return false;
    }

    // Holding the semaphore now: every failure below must give it back, so
    // that the caller holds nothing when false is returned.
    FdHolder flag(open(VEXA_INSTALL_FLAG_PATH, O_RDWR | O_CLOEXEC));
    if (flag.get() < 0) {
        syslog(LOG_ERR, "%s(%d): failed to open %s", VLIB_SRC_NAME, __LINE__,
               VEXA_INSTALL_FLAG_PATH);
        (void)SemRelease();
        return false;
    }
    if (VLIBCProcWrite(flag.get(), "1", 1) != 1) {
        syslog(LOG_ERR, "%s(%d): failed to inc refcnt on %s", VLIB_SRC_NAME, __LINE__,
               VEXA_INSTALL_FLAG_PATH);
        (void)SemRelease();
        return false;
    }
    return true;
}

bool VEXABootSemSignal(void)
{
    bool blCountLowered = true;
    {
        FdHolder flag(open(VEXA_INSTALL_FLAG_PATH, O_RDWR | O_CLOEXEC));
        if (flag.get() < 0) {
            syslog(LOG_ERR, "%s(%d): failed to open %s", VLIB_SRC_NAME, __LINE__,
                   VEXA_INSTALL_FLAG_PATH);
            blCountLowered = false;
        } else if (VLIBCProcWrite(flag.get(), "0", 1) != 1) {
            syslog(LOG_ERR, "%s(%d): failed to dec refcnt on %s", VLIB_SRC_NAME, __LINE__,
                   VEXA_INSTALL_FLAG_PATH);
            blCountLowered = false;
        }
    }

    // The semaphore goes back even when the count could not be lowered:
    // keeping it would block every other writer of the boot devices.
    if (!SemRelease()) syslog(LOG_ERR, "Signal fail");

    return blCountLowered;
}
