// Advisory lock files under "/run/vexasdk/lock": a fixed per-thread table of
// 28 files, taken and released as a set by one mask, reference counted per
// thread. Other programs of the appliance lock the same files by name, so the
// paths, the bits and the order in which they are taken are fixed.
//
// A forked child must not carry its parent's lock handles: a child that later
// released "its" lock would release the parent's (flock locks belong to the
// shared open file description). A fork hook therefore closes the table's
// descriptors in every child without unlocking them.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "vlibc.h"

namespace {

#define LOCK_PATH(name) VLIB_LOCK_DIR "/" name

// Entry order is the order in which a multi-file request takes its locks; every
// user of these files takes them in this order, which keeps them deadlock free.
thread_local VLIBFileLockEntry tlsLockTable[VLIB_LOCK_TABLE_SIZE + 1] = {
    {-1, LOCK_PATH("lock_vexainfo"), VLIB_LOCK_VEXAINFO, 0, 0},
    {-1, LOCK_PATH("lock_pw"), VLIB_LOCK_PW, 0, 0},
    {-1, LOCK_PATH("lock_gr"), VLIB_LOCK_GR, 0, 0},
    {-1, LOCK_PATH("lock_rc"), VLIB_LOCK_RC, 0, 0},
    {-1, LOCK_PATH("lock_host"), VLIB_LOCK_HOST, 0, 0},
    {-1, LOCK_PATH("lock_smb"), VLIB_LOCK_SMB, 0, 0},
    {-1, LOCK_PATH("lock_exports"), VLIB_LOCK_EXPORTS, 0, 0},
    {-1, LOCK_PATH("lock_nw"), VLIB_LOCK_NW, 0, 0},
    {-1, LOCK_PATH("lock_apple"), VLIB_LOCK_APPLE, 0, 0},
    {-1, LOCK_PATH("lock_snmp"), VLIB_LOCK_SNMP, 0, 0},
    {-1, LOCK_PATH("lock_win"), VLIB_LOCK_WIN, 0, 0},
    {-1, LOCK_PATH("lock_tapebkp"), VLIB_LOCK_TAPEBKP, 0, 0},
    {-1, LOCK_PATH("lock_connect"), VLIB_LOCK_CONNECT, 0, 0},
    {-1, LOCK_PATH("lock_usbidmap"), VLIB_LOCK_USBIDMAP, 0, 0},
    {-1, LOCK_PATH("lock_duseruid"), VLIB_LOCK_DUSERUID, 0, 0},
    {-1, LOCK_PATH("lock_dusergid"), VLIB_LOCK_DUSERGID, 0, 0},
    {-1, LOCK_PATH("lock_fstab"), VLIB_LOCK_FSTAB, 0, 0},
    {-1, LOCK_PATH("lock_hotswap"), VLIB_LOCK_HOTSWAP, 0, 0},
    {-1, LOCK_PATH("lock_space"), VLIB_LOCK_SPACE, 0, 0},
    {-1, LOCK_PATH("lock_ttys1"), VLIB_LOCK_TTYS1, 0, 0},
    {-1, LOCK_PATH("lock_srvmgr"), VLIB_LOCK_SRVMGR, 0, 0},
    {-1, LOCK_PATH("lock_vexamount"), VLIB_LOCK_VEXAMOUNT, 0, 0},
    {-1, LOCK_PATH("lock_lunbkptask"), VLIB_LOCK_LUNBKPTASK, 0, 0},
    {-1, LOCK_PATH("lock_lunbkp_env"), VLIB_LOCK_LUNBKP_ENV, 0, 0},
    {-1, LOCK_PATH("lock_pkg"), VLIB_LOCK_PKG, 0, 0},
    {-1, LOCK_PATH("lock_ftp_currlog"), VLIB_LOCK_FTP_CURRLOG, 0, 0},
    {-1, LOCK_PATH("lock_sshd_refernce"), VLIB_LOCK_SSHD_REFERNCE, 0, 0},
    {-1, LOCK_PATH("lock_sftp_currlog"), VLIB_LOCK_SFTP_CURRLOG, 0, 0},
    {-1, nullptr, 0, 0, 0},  // terminator: bit 0
};

#undef LOCK_PATH

constexpr unsigned int kKindMask = 0xFu;
constexpr long kRetryIntervalNs = 50L * 1000L * 1000L;  // 50 ms between attempts
constexpr long long kRetryStepCs = 5;                   // the same, in hundredths of a second

// Only shared or exclusive, each optionally non-blocking, takes a lock. Any
// other value either makes flock fail on every attempt (a retry loop that can
// never succeed) or, with the unlock bit, makes it "succeed" without a lock.
bool IsValidKind(unsigned int kind)
{
    unsigned int op = kind & ~static_cast<unsigned int>(LOCK_NB);
    return op == LOCK_SH || op == LOCK_EX;
}

// Releases one reference taken by this thread. The last one unlocks (the
// process may have children sharing the description, so closing alone is not
// enough) and closes the file. false when the unlock failed.
bool ReleaseEntry(VLIBFileLockEntry *pEntry)
{
    if (pEntry->fd < 0) return true;
    if (pEntry->nRef > 1) {
        --pEntry->nRef;
        return true;
    }
    bool blOk = flock(pEntry->fd, LOCK_UN) == 0;
    (void)close(pEntry->fd);
    pEntry->fd = -1;
    pEntry->nRef = 0;
    pEntry->kind = 0;
    return blOk;
}

enum class Attempt { kObtained, kMissed, kRefused };

// One pass over the table in its fixed order. On anything short of every
// requested bit, whatever this pass took is given back before returning.
Attempt TryLockOnce(unsigned int bits, unsigned int kind)
{
    VLIBFileLockEntry *pTable = tlsLockTable;
    unsigned int obtained = 0;
    Attempt result = Attempt::kObtained;

    for (VLIBFileLockEntry *pEntry = pTable; pEntry->bit != 0; ++pEntry) {
        if (!(bits & pEntry->bit)) continue;
        if (pEntry->fd >= 0) {
            // A non-blocking shared hold cannot be turned into a non-blocking
            // exclusive one without dropping it first.
            if (pEntry->kind == (LOCK_SH | LOCK_NB) && kind == (LOCK_EX | LOCK_NB)) {
                result = Attempt::kRefused;
                break;
            }
            ++pEntry->nRef;
            obtained |= pEntry->bit;
            continue;
        }
        int fd = open(pEntry->szPath, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // not obtained; the attempt fails below
        pEntry->fd = fd;
        pEntry->nRef = 1;
        if (flock(fd, static_cast<int>(kind)) != 0) {
            (void)close(fd);
            pEntry->fd = -1;
            pEntry->nRef = 0;
            continue;
        }
        pEntry->kind = static_cast<int>(kind);
        obtained |= pEntry->bit;
    }

    if (result == Attempt::kObtained && obtained == bits) return Attempt::kObtained;

    for (VLIBFileLockEntry *pEntry = pTable; pEntry->bit != 0; ++pEntry) {
        if (obtained & pEntry->bit) (void)ReleaseEntry(pEntry);
    }
    return result == Attempt::kRefused ? Attempt::kRefused : Attempt::kMissed;
}

void SleepRetryInterval()
{
    struct timespec ts = {0, kRetryIntervalNs};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void ForkChildHook() { (void)VLIBCFileLockChildRelease(); }

// Registered before main() so that no child of this program, however it was
// forked, starts with the parent's lock descriptors.
struct ForkHookRegistration {
    ForkHookRegistration()
    {
        int rc = pthread_atfork(nullptr, nullptr, ForkChildHook);
        if (rc != 0) {
            errno = rc;
            VLOG(LOG_ERR, "Failed to register fork handler (%m)");
        }
    }
};
const ForkHookRegistration gForkHookRegistration;

}  // namespace

VLIBFileLockEntry *VLIBCFileLockTableGet(void) { return tlsLockTable; }

// 0 when every lock file exists as a regular file afterwards; -1 with 0x0900
// when a missing one cannot be created. New files get mode 0444: they are
// only ever opened for reading, to be locked.
int VLIBCFileLockCheckDir(void)
{
    for (const VLIBFileLockEntry *pEntry = tlsLockTable; pEntry->bit != 0; ++pEntry) {
        struct stat st;
        if (stat(pEntry->szPath, &st) == 0 && S_ISREG(st.st_mode)) continue;
        int fd = open(pEntry->szPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0444);
        if (fd < 0) {
            VLIBC_ERR_SET(VLIB_ERR_OPEN);
            return -1;
        }
        if (fchmod(fd, 0444) != 0) VLOG(LOG_ERR, "fchmod failed, %m");
        (void)close(fd);
    }
    return 0;
}

// mask: file bits | lock kind (1 shared, 2 exclusive, +4 non-blocking).
// timeoutSec: 0 one attempt, -1 forever, > 0 retry every 50 ms for that many
// seconds. 0 when every selected file is locked; -1 with 0x0D00 (bad kind or
// timeout), 0x0900 (lock file cannot be created) or 0x0400 (not obtained).
int VLIBCFileLock(unsigned int mask, int timeoutSec)
{
    unsigned int kind = mask & kKindMask;
    unsigned int bits = mask & ~kKindMask;
    if (!IsValidKind(kind) || timeoutSec < -1) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (VLIBCFileLockCheckDir() != 0) return -1;

    const long long limitCs = static_cast<long long>(timeoutSec) * 100;
    for (long long elapsedCs = 0;; elapsedCs += kRetryStepCs) {
        Attempt attempt = TryLockOnce(bits, kind);
        if (attempt == Attempt::kObtained) return 0;
        if (attempt == Attempt::kRefused) break;
        if (timeoutSec == 0) break;
        if (timeoutSec > 0 && elapsedCs + kRetryStepCs > limitCs) break;
        SleepRetryInterval();
    }
    VLIBC_ERR_SET(VLIB_ERR_LOCK);
    return -1;
}

// Drops one reference on every selected file this thread holds; the last
// reference unlocks and closes it. 0, or -1 with 0x0500 when an unlock failed
// (the file is closed all the same).
int VLIBCFileUnlock(unsigned int mask)
{
    int result = 0;
    for (VLIBFileLockEntry *pEntry = tlsLockTable; pEntry->bit != 0; ++pEntry) {
        if (!(mask & pEntry->bit) || pEntry->fd < 0) continue;
        if (!ReleaseEntry(pEntry)) {
            VLIBC_ERR_SET(VLIB_ERR_UNLOCK);
            result = -1;
        }
    }
    return result;
}

// Child side of a fork: closing (never unlocking) leaves the parent's locks in
// place, since the parent keeps its own reference to each open description.
int VLIBCFileLockChildRelease(void)
{
    int result = 0;
    for (VLIBFileLockEntry *pEntry = tlsLockTable; pEntry->bit != 0; ++pEntry) {
        pEntry->nRef = 0;
        pEntry->kind = 0;
        if (pEntry->fd < 0) continue;
        if (close(pEntry->fd) != 0) result = -1;
        pEntry->fd = -1;
    }
    return result;
}
