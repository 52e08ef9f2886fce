// Lock table: creation of the lock files, reference counts, lock kinds and
// timeouts against another process, rollback of failed attempts, per-thread
// tables and the handles a forked child must not keep. The lock directory is
// a fixed appliance path, so every body runs with a private /run.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "private_run.h"
#include "vlibc.h"

namespace {

// Short names for the lock kinds. The NB forms do not block, and VLIBCFileLock retries them until
// the timeout, as the timeout tests below show.
constexpr unsigned kSh = VLIB_LOCK_SH;
constexpr unsigned kEx = VLIB_LOCK_EX;
constexpr unsigned kShNb = VLIB_LOCK_SH | VLIB_LOCK_NB;
constexpr unsigned kExNb = VLIB_LOCK_EX | VLIB_LOCK_NB;

// The names other programs of the appliance lock by.
const char *const kLockNames[VLIB_LOCK_TABLE_SIZE] = {
    "lock_vexainfo",     "lock_pw",          "lock_gr",
    "lock_rc",           "lock_host",        "lock_smb",
    "lock_exports",      "lock_nw",          "lock_apple",
    "lock_snmp",         "lock_win",         "lock_tapebkp",
    "lock_connect",      "lock_usbidmap",    "lock_duseruid",
    "lock_dusergid",     "lock_fstab",       "lock_hotswap",
    "lock_space",        "lock_ttys1",       "lock_srvmgr",
    "lock_vexamount",    "lock_lunbkptask",  "lock_lunbkp_env",
    "lock_pkg",          "lock_ftp_currlog", "lock_sshd_refernce",
    "lock_sftp_currlog",
};

// Full path of a lock file inside VLIB_LOCK_DIR.
std::string LockPath(const char *szName)
{
    return std::string(VLIB_LOCK_DIR "/") + szName;
}

// mkdir fails if either directory already exists, so each body must start from its own empty
// private /run.
void MakeLockDir()
{
    ASSERT_EQ(mkdir("/run/vexasdk", 0755), 0) << strerror(errno);
    ASSERT_EQ(mkdir(VLIB_LOCK_DIR, 0755), 0) << strerror(errno);
}

// This thread's table entry for bit (null when the table has none).
VLIBFileLockEntry *Entry(unsigned bit)
{
    // The table ends at the first entry whose bit is 0. BitOutsideTheTableIsNeverObtained clears a
    // bit to cut the table short.
    for (VLIBFileLockEntry *p = VLIBCFileLockTableGet(); p->bit != 0; ++p) {
        if (p->bit == bit) return p;
    }
    return nullptr;
}

int WaitExit(pid_t pid)
{
    int status = 0;
    // Waits again when a signal interrupts waitpid, so the status really belongs to the child.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal maps to 128 plus the signal number, so it can never read as exit
    // status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether a separate process could take bits exclusively right now.
bool OtherProcessCanTake(unsigned bits)
{
    // The child makes one non-blocking exclusive attempt with timeout 0. It exits 0 only if that
    // succeeds, so a lock held here makes the result false.
    pid_t pid = fork();
    if (pid == 0) _exit(VLIBCFileLock(bits | kExNb, 0) == 0 ? 0 : 1);
    return WaitExit(pid) == 0;
}

double SecondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Another process holding mask (bits | kind) until it is destroyed, or for
// releaseAfterMs when that is not negative.
class Holder {
public:
    // The ready pipe tells the parent whether the child got the lock. Closing the release pipe's
    // write end makes the child's read return end of file, which ends its hold.
    explicit Holder(unsigned mask, int releaseAfterMs = -1)
    {
        int ready[2], release[2];
        // If a pipe cannot be made, no child exists, m_pid stays -1 and Holding() stays false.
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            close(release[1]);
            // The child reports 'L' or 'F' before it starts waiting, so the constructor never
            // blocks on a child that failed.
            char c = VLIBCFileLock(mask, 0) == 0 ? 'L' : 'F';
            (void)!write(ready[1], &c, 1);
            // With a delay set, the child unlocks on its own; the tests use this to show a
            // retrying caller succeed once the hold ends.
            if (releaseAfterMs >= 0) {
                usleep(static_cast<useconds_t>(releaseAfterMs) * 1000);
                (void)VLIBCFileUnlock(mask);
            } else {
                (void)!read(release[0], &c, 1);  // end of file when the test lets go
            }
            // _exit skips the test framework's and the static destructors, which belong to the
            // parent.
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        m_releaseFd = release[1];
        char c = 0;
        // Blocks until the child has made its attempt, so once construction finishes the lock is
        // either held or known to have failed.
        m_blHolding = read(ready[0], &c, 1) == 1 && c == 'L';
        close(ready[0]);
    }
    ~Holder()
    {
        // Closing the write end releases a holder that waits on the pipe. Reaping the child then
        // ensures its hold is over before the next case.
        if (m_releaseFd >= 0) close(m_releaseFd);
        if (m_pid > 0) (void)WaitExit(m_pid);
    }
    bool Holding() const { return m_blHolding; }

private:
    pid_t m_pid = -1;
    int m_releaseFd = -1;
    bool m_blHolding = false;
};

TEST(FileLockTest, MissingLockFilesAreCreatedReadOnly)
{
    const struct {
        const char *szHow;
        std::function<int()> call;
    } cases[] = {
        {"VLIBCFileLockCheckDir", [] { return VLIBCFileLockCheckDir(); }},
        {"the first VLIBCFileLock", [] { return VLIBCFileLock(VLIB_LOCK_PKG | kEx, 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szHow);
        RUN_WITH_PRIVATE_RUN([&] {
            umask(0277);  // the mode must not depend on the caller's umask
            MakeLockDir();
            // An existing lock file is left as it is.
            int fd = open(LockPath("lock_pw").c_str(), O_WRONLY | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "x", 1), 1);
            ASSERT_EQ(fchmod(fd, 0600), 0);
            close(fd);

            ASSERT_EQ(c.call(), 0);

            std::vector<std::string> found;
            DIR *dir = opendir(VLIB_LOCK_DIR);
            ASSERT_NE(dir, nullptr);
            // Entries starting with a dot are skipped, which covers . and ..
            while (const struct dirent *de = readdir(dir)) {
                if (de->d_name[0] != '.') found.push_back(de->d_name);
            }
            closedir(dir);
            std::vector<std::string> expected(std::begin(kLockNames), std::end(kLockNames));
            std::sort(found.begin(), found.end());
            std::sort(expected.begin(), expected.end());
            // The directory must hold exactly the table's files, created by either call alone.
            EXPECT_EQ(found, expected);

            for (const char *szName : kLockNames) {
                struct stat st;
                ASSERT_EQ(stat(LockPath(szName).c_str(), &st), 0) << szName;
                EXPECT_TRUE(S_ISREG(st.st_mode)) << szName;
                bool blOld = std::string(szName) == "lock_pw";
                // New files come out 0444 despite umask 0277, which would have reduced 0444 to
                // 0400. The pre-made file keeps its 0600.
                EXPECT_EQ(st.st_mode & 07777, blOld ? 0600u : 0444u) << szName;
                if (blOld) {
                    EXPECT_EQ(st.st_size, 1) << "an existing lock file was rewritten";
                }
            }
        });
    }
}

TEST(FileLockTest, LockFileThatCannotBeCreatedFailsTheCall)
{
    const struct {
        const char *szWhat;
        std::function<void()> arrange;
    } cases[] = {
        {"no lock directory", [] { ASSERT_EQ(mkdir("/run/vexasdk", 0755), 0); }},
        {"a lock file is a directory",
         [] {
             MakeLockDir();
             ASSERT_EQ(mkdir(LockPath("lock_gr").c_str(), 0755), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szWhat);
        RUN_WITH_PRIVATE_RUN([&] {
            c.arrange();
            // Each setup leaves some lock file impossible to open. The directory check and a lock
            // of another bit both fail with VLIB_ERR_OPEN.
            EXPECT_EQ(VLIBCFileLockCheckDir(), -1);
            EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_OPEN);
            VLIBCErrSet(0, "", 0);
            EXPECT_EQ(VLIBCFileLock(VLIB_LOCK_VEXAINFO | kExNb, 0), -1);
            EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_OPEN);
            // The failed lock leaves no descriptor in this thread's entry.
            EXPECT_EQ(Entry(VLIB_LOCK_VEXAINFO)->fd, -1);
        });
    }
}

TEST(FileLockTest, TwoExclusiveLocksNeedTwoUnlocks)
{
    RUN_WITH_PRIVATE_RUN([] {
        MakeLockDir();
        ASSERT_EQ(VLIBCFileLock(VLIB_LOCK_VEXAINFO | kEx, 0), 0);
        ASSERT_EQ(VLIBCFileLock(VLIB_LOCK_VEXAINFO | kEx, 0), 0);
        // Two takes by the same thread only raise the count to 2.
        EXPECT_EQ(Entry(VLIB_LOCK_VEXAINFO)->nRef, 2);
        EXPECT_FALSE(OtherProcessCanTake(VLIB_LOCK_VEXAINFO));

        EXPECT_EQ(VLIBCFileUnlock(VLIB_LOCK_VEXAINFO), 0);
        EXPECT_FALSE(OtherProcessCanTake(VLIB_LOCK_VEXAINFO))
            << "released after one of two unlocks";

        EXPECT_EQ(VLIBCFileUnlock(VLIB_LOCK_VEXAINFO), 0);
        EXPECT_EQ(Entry(VLIB_LOCK_VEXAINFO)->fd, -1);
        EXPECT_EQ(Entry(VLIB_LOCK_VEXAINFO)->nRef, 0);
        EXPECT_TRUE(OtherProcessCanTake(VLIB_LOCK_VEXAINFO));
    });
}

// A second take of a file this thread holds only counts, except that a
// non-blocking shared hold cannot become a non-blocking exclusive one; that
// refusal is immediate and gives back what the attempt took before it.
TEST(FileLockTest, SecondTakeOfAHeldFile)
{
    const struct {
        unsigned held;
        unsigned requested;
        bool blObtained;
    } cases[] = {
        {kShNb, kExNb, false},
        {kEx, kExNb, true},
        {kShNb, kShNb, true},
        {kSh, kShNb, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("held kind " + std::to_string(c.held) + ", requested " +
                     std::to_string(c.requested));
        RUN_WITH_PRIVATE_RUN([&] {
            MakeLockDir();
            ASSERT_EQ(VLIBCFileLock(VLIB_LOCK_PW | c.held, 0), 0);
            // lock_vexainfo comes before lock_pw in the table, so the attempt
            // has taken it by the time it reaches lock_pw.
            auto t0 = std::chrono::steady_clock::now();
            // A timeout of 1 second is given so that a retried refusal would take about that long;
            // the elapsed-time check tells the two apart.
            int rc = VLIBCFileLock(VLIB_LOCK_VEXAINFO | VLIB_LOCK_PW | c.requested, 1);
            double elapsed = SecondsSince(t0);
            VLIBFileLockEntry *pPw = Entry(VLIB_LOCK_PW);
            VLIBFileLockEntry *pInfo = Entry(VLIB_LOCK_VEXAINFO);
            // Whatever the second request asks, the entry keeps the kind from the first take.
            EXPECT_EQ(pPw->kind, static_cast<int>(c.held)) << "the kind stays as first taken";
            if (c.blObtained) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(pPw->nRef, 2);
                EXPECT_EQ(pInfo->nRef, 1);
            } else {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_LOCK);
                EXPECT_LT(elapsed, 0.5) << "a refused upgrade is not retried";
                EXPECT_EQ(pPw->nRef, 1);
                // The earlier bit that this attempt took is closed and its count returned to 0, so
                // another process can take it.
                EXPECT_EQ(pInfo->fd, -1);
                EXPECT_EQ(pInfo->nRef, 0);
                EXPECT_TRUE(OtherProcessCanTake(VLIB_LOCK_VEXAINFO));
            }
        });
    }
}

TEST(FileLockTest, NonBlockingExclusiveOnAHeldFileGivesUpAfterTheTimeout)
{
    const struct {
        int timeoutSec;
        double minSec, maxSec;
    } cases[] = {
        {0, 0.0, 0.3},   // a single attempt
        {1, 0.95, 2.0},  // 21 attempts, 50 ms apart
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("timeout " + std::to_string(c.timeoutSec));
        RUN_WITH_PRIVATE_RUN([&] {
            MakeLockDir();
            // Another process holds the file exclusively until the holder goes out of scope, so
            // every attempt here is refused.
            Holder holder(VLIB_LOCK_VEXAINFO | kEx);
            ASSERT_TRUE(holder.Holding());
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(VLIBCFileLock(VLIB_LOCK_VEXAINFO | kExNb, c.timeoutSec), -1);
            double elapsed = SecondsSince(t0);
            EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_LOCK);
            EXPECT_GE(elapsed, c.minSec);
            EXPECT_LE(elapsed, c.maxSec);
            // The failed attempt leaves no open file or count behind.
            EXPECT_EQ(Entry(VLIB_LOCK_VEXAINFO)->fd, -1);
            EXPECT_EQ(Entry(VLIB_LOCK_VEXAINFO)->nRef, 0);
        });
    }
}

TEST(FileLockTest, RetriesUntilTheHolderLetsGo)
{
    // A timeout of -1 keeps retrying without a limit. Both values must succeed once the hold ends.
    for (int timeoutSec : {2, -1}) {
        SCOPED_TRACE("timeout " + std::to_string(timeoutSec));
        RUN_WITH_PRIVATE_RUN([&] {
            MakeLockDir();
            // The other process lets go after 300 ms, so success should come between that and well
            // under the timeout.
            Holder holder(VLIB_LOCK_HOST | kEx, 300);
            ASSERT_TRUE(holder.Holding());
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(VLIBCFileLock(VLIB_LOCK_HOST | kExNb, timeoutSec), 0);
            double elapsed = SecondsSince(t0);
            // The lower bound shows the call really waited for the holder and did not succeed at
            // once.
            EXPECT_GE(elapsed, 0.25);
            EXPECT_LT(elapsed, 1.5);
            EXPECT_EQ(VLIBCFileUnlock(VLIB_LOCK_HOST), 0);
        });
    }
}

// Requests that can never mean "locked" are refused before any attempt, so
// that retrying forever cannot hang and the unlock operation cannot pass for
// a lock.
TEST(FileLockTest, BadKindOrTimeoutIsRefusedWithoutAnAttempt)
{
    // Kinds that are neither a single SH nor a single EX, with or without NB, are refused. So is a
    // timeout of -2, while -1 is accepted elsewhere.
    const struct {
        unsigned kind;
        int timeoutSec;
    } cases[] = {
        {0, -1},     {VLIB_LOCK_SH | VLIB_LOCK_EX, -1}, {7, -1}, {8, -1}, {8 | VLIB_LOCK_NB, -1},
        {kExNb, -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + ", timeout " +
                     std::to_string(c.timeoutSec));
        RUN_WITH_PRIVATE_RUN([&] {
            MakeLockDir();
            EXPECT_EQ(VLIBCFileLock(VLIB_LOCK_VEXAINFO | c.kind, c.timeoutSec), -1);
            EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
            // A refused request opens nothing and locks nothing, so another process can still take
            // the file.
            EXPECT_EQ(Entry(VLIB_LOCK_VEXAINFO)->fd, -1);
            EXPECT_TRUE(OtherProcessCanTake(VLIB_LOCK_VEXAINFO));
        });
    }
}

// Every bit from 0x10 up names a file of the full table, so a bit outside it
// is shown with this thread's table cut short before its last entry.
TEST(FileLockTest, BitOutsideTheTableIsNeverObtained)
{
    const struct {
        unsigned bits;
        int timeoutSec;
    } cases[] = {
        {VLIB_LOCK_SFTP_CURRLOG, 0},
        {VLIB_LOCK_VEXAINFO | VLIB_LOCK_SFTP_CURRLOG, 0},
        {VLIB_LOCK_VEXAINFO | VLIB_LOCK_SFTP_CURRLOG, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("bits " + std::to_string(c.bits) + ", timeout " +
                     std::to_string(c.timeoutSec));
        RUN_WITH_PRIVATE_RUN([&] {
            MakeLockDir();
            // The last entry of this thread's table. Setting its bit to 0 ends the table one entry
            // early.
            VLIBFileLockEntry *pLast = Entry(VLIB_LOCK_SFTP_CURRLOG);
            ASSERT_NE(pLast, nullptr);
            pLast->bit = 0;  // now the terminator
            // A bit with no entry in the table fails with VLIB_ERR_LOCK, even with a 1-second
            // timeout or alongside a valid bit.
            EXPECT_EQ(VLIBCFileLock(c.bits | kExNb, c.timeoutSec), -1);
            EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_LOCK);
            // The valid bit taken with it is given back.
            EXPECT_EQ(Entry(VLIB_LOCK_VEXAINFO)->fd, -1);
            EXPECT_TRUE(OtherProcessCanTake(VLIB_LOCK_VEXAINFO));
        });
    }
}

TEST(FileLockTest, FailedAttemptKeepsNothingItTook)
{
    for (bool blHeldBefore : {false, true}) {
        SCOPED_TRACE(blHeldBefore ? "lock_vexainfo held before" : "nothing held before");
        RUN_WITH_PRIVATE_RUN([&] {
            MakeLockDir();
            // Another process holds lock_pw, which the table lists after the first bit, so the
            // combined attempt fails only after taking the first file.
            Holder holder(VLIB_LOCK_PW | kEx);
            ASSERT_TRUE(holder.Holding());
            if (blHeldBefore) {
                ASSERT_EQ(VLIBCFileLock(VLIB_LOCK_VEXAINFO | kEx, 0), 0);
            }

            EXPECT_EQ(VLIBCFileLock(VLIB_LOCK_VEXAINFO | VLIB_LOCK_PW | kExNb, 0), -1);
            EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_LOCK);
            // When the first bit was held before, its count goes back to 1 and the file stays
            // locked. Otherwise it is closed again.
            EXPECT_EQ(Entry(VLIB_LOCK_VEXAINFO)->nRef, blHeldBefore ? 1 : 0);
            EXPECT_EQ(Entry(VLIB_LOCK_VEXAINFO)->fd >= 0, blHeldBefore);
            EXPECT_EQ(Entry(VLIB_LOCK_PW)->fd, -1);
            EXPECT_EQ(OtherProcessCanTake(VLIB_LOCK_VEXAINFO), !blHeldBefore);
        });
    }
}

// Each thread has its own table and its own open files, so one thread's
// exclusive lock keeps another thread of the same process out.
TEST(FileLockTest, ThreadsLockIndependently)
{
    RUN_WITH_PRIVATE_RUN([] {
        MakeLockDir();
        std::promise<int> locked;
        std::promise<void> letGo;
        std::thread other([&] {
            locked.set_value(VLIBCFileLock(VLIB_LOCK_SMB | kEx, 0));
            letGo.get_future().wait();
            (void)VLIBCFileUnlock(VLIB_LOCK_SMB);
        });
        ASSERT_EQ(locked.get_future().get(), 0);
        // The lock taken by the other thread is absent from this thread's table entry.
        EXPECT_EQ(Entry(VLIB_LOCK_SMB)->fd, -1) << "the other thread's hold shows in this table";
        // The other thread's exclusive hold conflicts with a new attempt from this thread, even in
        // the same process.
        EXPECT_EQ(VLIBCFileLock(VLIB_LOCK_SMB | kExNb, 0), -1);
        letGo.set_value();
        other.join();
        // After the other thread unlocks and ends, this thread can take the file.
        EXPECT_EQ(VLIBCFileLock(VLIB_LOCK_SMB | kExNb, 0), 0);
        EXPECT_EQ(VLIBCFileUnlock(VLIB_LOCK_SMB), 0);
    });
}

// A forked child closes the table's descriptors without unlocking them: the
// parent's locks stay held while and after the child runs.
TEST(FileLockTest, ChildStartsWithoutTheParentsLockHandles)
{
    const struct {
        const char *szHow;
        std::function<pid_t()> fork;
    } cases[] = {
        {"fork()", [] { return fork(); }},
        {"VLIBCProcFork(0)", [] { return static_cast<pid_t>(VLIBCProcFork(0)); }},
        {"VLIBCProcFork(FORK_CLOSE_LOCKS)",
         [] { return static_cast<pid_t>(VLIBCProcFork(FORK_CLOSE_LOCKS)); }},
        {"VLIBCProcFork(FORK_CLOSE_FDS)",
         [] { return static_cast<pid_t>(VLIBCProcFork(FORK_CLOSE_FDS)); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szHow);
        RUN_WITH_PRIVATE_RUN([&] {
            MakeLockDir();
            ASSERT_EQ(VLIBCFileLock(VLIB_LOCK_VEXAINFO | kEx, 0), 0);
            ASSERT_EQ(VLIBCFileLock(VLIB_LOCK_VEXAINFO | kEx, 0), 0);
            ASSERT_EQ(VLIBCFileLock(VLIB_LOCK_PKG | kShNb, 0), 0);
            int infoFd = Entry(VLIB_LOCK_VEXAINFO)->fd;
            int pkgFd = Entry(VLIB_LOCK_PKG)->fd;

            // Each way of forking, plain fork() included, must give a child whose table is empty.
            pid_t pid = c.fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                for (VLIBFileLockEntry *p = VLIBCFileLockTableGet(); p->bit != 0; ++p) {
                    EXPECT_EQ(p->fd, -1) << p->szPath;
                    EXPECT_EQ(p->nRef, 0) << p->szPath;
                    EXPECT_EQ(p->kind, 0) << p->szPath;
                }
                for (int fd : {infoFd, pkgFd}) {
                    // fcntl F_GETFD returns -1 for a descriptor that is not open, so the parent's
                    // lock descriptors are closed in the child.
                    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " still open";
                }
                // Stdio buffers are flushed because _exit does not flush them, and the child's
                // failure messages would be lost.
                fflush(nullptr);
                // The child's test results do not reach the parent, so a failure is reported
                // through the exit status.
                _exit(::testing::Test::HasFailure() ? 1 : 0);
            }
            EXPECT_EQ(WaitExit(pid), 0);
            EXPECT_FALSE(OtherProcessCanTake(VLIB_LOCK_VEXAINFO)) << "the child released it";
            EXPECT_EQ(Entry(VLIB_LOCK_VEXAINFO)->nRef, 2);
            // Unlocking both bits drops the package lock and one of the two references to the
            // other file. The second unlock releases its last one.
            EXPECT_EQ(VLIBCFileUnlock(VLIB_LOCK_VEXAINFO | VLIB_LOCK_PKG), 0);
            EXPECT_EQ(VLIBCFileUnlock(VLIB_LOCK_VEXAINFO), 0);
            EXPECT_TRUE(OtherProcessCanTake(VLIB_LOCK_VEXAINFO | VLIB_LOCK_PKG));
        });
    }
}

}  // namespace
