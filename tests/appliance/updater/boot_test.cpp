// Boot partition access on the simulated appliance: the boot lock across
// processes (a real System V semaphore and the install-flag counter), real
// mounts of the boot partitions on "/tmp/bootmnt", the system partition's
// device name and its mount at "/tmpRoot".
//
// Test bodies run in forked children inside the appliance. They report what
// they saw in a small text file that the test compares, and hand-shake with
// the test through marker files where a holder must stay alive while the test
// looks at the lock from outside (SEM_UNDO would give the lock back the
// moment a holder exits, hiding a lock that was never released).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appliance.h"
#include "appliance_test.h"
#include "boot/boot.h"
#include "disk_record.h"
#include "update/update.h"
#include "vexasdk.h"

namespace {

using namespace appltest;

using ::testing::HasSubstr;
using ::testing::Not;

const char kReport[] = "/tmp/boot-test.report";

// ---- helpers for test bodies (they run inside the appliance) ----

bool WaitForFile(const char *szPath, int timeoutMs = 30000)
{
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (access(szPath, F_OK) == 0) return true;
        usleep(10 * 1000);
    }
    return false;
}

void Touch(const char *szPath)
{
    std::ofstream(szPath) << "x";
}

void WriteReport(const std::string &text)
{
    std::ofstream(kReport) << text;
}

// Devices mounted on szDir, bottom first, as "device:type".
std::string MountsOn(const char *szDir)
{
    std::ifstream mounts("/proc/mounts");
    std::string line, result;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string dev, dir, type;
        fields >> dev >> dir >> type;
        if (dir != szDir) continue;
        if (!result.empty()) result += ",";
        result += dev + ":" + type;
    }
    return result;
}

// The boot lock's value seen from inside; -1 when the set does not exist.
int SemValueInside()
{
    int id = semget(VEXA_BOOT_SEM_KEY, 1, 0);
    if (id < 0) return -1;
    return semctl(id, 0, GETVAL);
}

// ---- helpers for the test itself ----

// Processes blocked in the boot lock right now.
int LockWaiters(const Appliance &appl)
{
    return appl.RunInside([]() -> int {
        int id = semget(VEXA_BOOT_SEM_KEY, 1, 0);
        return id < 0 ? 0 : semctl(id, 0, GETNCNT);
    });
}

std::vector<std::string> MountLinesOn(const Appliance &appl, const std::string &dir)
{
    std::vector<std::string> found;
    for (const auto &line : appl.Mounts()) {
        std::istringstream fields(line);
        std::string dev, mdir;
        fields >> dev >> mdir;
        if (mdir == dir) found.push_back(line);
    }
    return found;
}

// ---------------------------------------------------------------------------
// Unlock then lock: the device is mounted only while the lock is held, and
// the lock and the installer count return to where they were.
// ---------------------------------------------------------------------------

struct RoundTripCase {
    const char *name;
    int (*unlock)(void);
    int (*lock)(void);
    const char *device;
};
void PrintTo(const RoundTripCase &c, std::ostream *os)
{
    *os << c.name;
}

class BootLockRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(BootLockRoundTrip, HoldsMountAndCountOnlyBetweenUnlockAndLock)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const RoundTripCase &tc = GetParam();
    Appliance appl;

    // Nothing has used the lock since the appliance started.
    ASSERT_EQ(-1, appl.SemaphoreValue());
    const int count0 = appl.InstallFlagCount();

    pid_t holder = appl.Start([&tc]() -> int {
        if (tc.unlock() != 0) return 10;
        Touch("/tmp/held");
        if (!WaitForFile("/tmp/release")) return 11;
        if (tc.lock() != 0) return 12;
        Touch("/tmp/locked");
        if (!WaitForFile("/tmp/exit")) return 13;
        return 0;
    });
    ASSERT_GT(holder, 0);

    ASSERT_TRUE(WaitUntil([&] { return appl.Exists("/tmp/held"); }));
    EXPECT_EQ(0, appl.SemaphoreValue());
    EXPECT_TRUE(WaitUntil([&] { return appl.InstallFlagCount() == count0 + 1; }))
        << "count " << appl.InstallFlagCount() << ", writes " << appl.InstallFlagWrites();
    auto held = MountLinesOn(appl, VEXA_BOOT_MOUNT_POINT);
    ASSERT_EQ(1u, held.size());
    EXPECT_THAT(held[0], HasSubstr(std::string(tc.device) + " /tmp/bootmnt ext2 "));

    appl.WriteFile("/tmp/release", "x");
    ASSERT_TRUE(WaitUntil([&] { return appl.Exists("/tmp/locked"); }))
        << "holder exited with " << appl.Wait(holder);
    // Checked while the holder is still alive, so SEM_UNDO cannot hide a
    // lock that was never given back.
    EXPECT_EQ(1, appl.SemaphoreValue());
    EXPECT_TRUE(WaitUntil([&] { return appl.InstallFlagCount() == count0; }))
        << "count " << appl.InstallFlagCount() << ", writes " << appl.InstallFlagWrites();
    EXPECT_EQ("10", appl.InstallFlagWrites());
    EXPECT_TRUE(MountLinesOn(appl, VEXA_BOOT_MOUNT_POINT).empty());

    appl.WriteFile("/tmp/exit", "x");
    EXPECT_EQ(0, appl.Wait(holder));
    EXPECT_THAT(SyslogText(appl), Not(HasSubstr("fail")));
}

INSTANTIATE_TEST_SUITE_P(
    Partitions, BootLockRoundTrip,
    ::testing::Values(RoundTripCase{"BootPartition", VEXABootPartitionUnlock, VEXABootPartitionLock,
                                    VEXA_BOOT_DEVICE},
                      RoundTripCase{"FactoryPartition", VEXAFactoryPartitionUnlock,
                                    VEXAFactoryPartitionLock, VEXA_FACTORY_DEVICE},
                      RoundTripCase{"NullDeviceMeansBootPartition",
                                    [] { return VEXABootMount(nullptr, 1); },
                                    [] { return VEXABootMount(nullptr, 0); }, VEXA_BOOT_DEVICE}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The tool's hold of a partition: whatever way its scope is left, a partition
// still held is unmounted and the lock given back, and an explicit Lock() is
// never repeated by the end of the scope.
// ---------------------------------------------------------------------------

struct HoldCase {
    const char *name;
    UPDTPartitionHold::Which which;
    const char *device;
};
void PrintTo(const HoldCase &c, std::ostream *os)
{
    *os << c.name;
}

class PartitionHold : public ::testing::TestWithParam<HoldCase> {};

TEST_P(PartitionHold, GivesThePartitionBackOnEveryPathAndOnlyOnce)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const HoldCase &tc = GetParam();
    Appliance appl;

    int status = appl.RunInside([&tc]() -> int {
        // "lock value/what is mounted" after each step: 0 held, 1 free, 2
        // given back twice.
        std::string report;
        auto note = [&report] {
            if (!report.empty()) report += " ";
            report += std::to_string(SemValueInside()) + "/" + MountsOn(VEXA_BOOT_MOUNT_POINT);
        };
        auto leaveEarly = [&](bool blRelock) -> int {
            UPDTPartitionHold hold(tc.which);
            if (hold.Unlock() != 0) return 10;
            if (hold.Unlock() != 0) return 11;  // held already: nothing taken twice
            note();
            if (blRelock && hold.Relock(0) != 0) return 12;
            if (blRelock) note();
            return 0;  // the hold ends here, still held
        };
        if (leaveEarly(false) != 0) return 20;
        note();
        if (leaveEarly(true) != 0) return 21;
        note();
        {
            UPDTPartitionHold hold(tc.which);
            if (hold.Unlock() != 0) return 22;
            if (hold.Lock() != 0) return 23;
            note();
            if (hold.Lock() != 0 || hold.Held()) return 24;
        }
        note();
        WriteReport(report);
        return 0;
    });
    ASSERT_EQ(0, status);
    const std::string held = std::string("0/") + tc.device + ":ext2";
    EXPECT_EQ(held + " 1/ " + held + " " + held + " 1/ 1/ 1/", appl.ReadFile(kReport));
    EXPECT_THAT(SyslogText(appl), Not(HasSubstr("fail")));
}

INSTANTIATE_TEST_SUITE_P(Partitions, PartitionHold,
                         ::testing::Values(HoldCase{"BootPartition", UPDTPartitionHold::kBoot,
                                                    VEXA_BOOT_DEVICE},
                                           HoldCase{"FactoryPartition", UPDTPartitionHold::kFactory,
                                                    VEXA_FACTORY_DEVICE}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A second process waits in the boot lock while the first holds it, and goes
// on once the first locks again. Being stopped and continued while waiting
// must not turn the wait into a failure.
// ---------------------------------------------------------------------------

struct WaiterCase {
    const char *name;
    bool stopAndContinueWaiter;
};
void PrintTo(const WaiterCase &c, std::ostream *os)
{
    *os << c.name;
}

class BootLockWaiter : public ::testing::TestWithParam<WaiterCase> {};

TEST_P(BootLockWaiter, BlocksUntilHolderLocksThenProceeds)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl;
    const int count0 = appl.InstallFlagCount();

    pid_t first = appl.Start([]() -> int {
        if (VEXABootPartitionUnlock() != 0) return 10;
        // The set the first holder created is open to every program.
        struct semid_ds ds;
        union {
            int val;
            struct semid_ds *buf;
        } arg;
        arg.buf = &ds;
        int id = semget(VEXA_BOOT_SEM_KEY, 1, 0);
        if (id < 0 || semctl(id, 0, IPC_STAT, arg) != 0) return 11;
        if ((ds.sem_perm.mode & 0777) != 0666) return 12;
        Touch("/tmp/first-held");
        if (!WaitForFile("/tmp/first-release")) return 13;
        return VEXABootPartitionLock() == 0 ? 0 : 14;
    });
    ASSERT_GT(first, 0);
    ASSERT_TRUE(WaitUntil([&] { return appl.Exists("/tmp/first-held"); }))
        << "first exited with " << appl.Wait(first);

    pid_t second = appl.Start([]() -> int {
        if (VEXABootPartitionUnlock() != 0) return 20;
        Touch("/tmp/second-held");
        if (!WaitForFile("/tmp/second-release")) return 21;
        return VEXABootPartitionLock() == 0 ? 0 : 22;
    });
    ASSERT_GT(second, 0);
    ASSERT_TRUE(WaitUntil([&] { return LockWaiters(appl) == 1; }))
        << "second exited with " << appl.Wait(second);

    if (GetParam().stopAndContinueWaiter) {
        ASSERT_EQ(0, kill(second, SIGSTOP));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(0, kill(second, SIGCONT));
        EXPECT_TRUE(WaitUntil([&] { return LockWaiters(appl) == 1; }, 5000))
            << "second stopped waiting";
    }

    EXPECT_FALSE(appl.Exists("/tmp/second-held")) << "second got the lock while first held it";
    EXPECT_EQ(0, appl.SemaphoreValue());
    EXPECT_EQ(count0 + 1, appl.InstallFlagCount());

    appl.WriteFile("/tmp/first-release", "x");
    EXPECT_EQ(0, appl.Wait(first));
    ASSERT_TRUE(WaitUntil([&] { return appl.Exists("/tmp/second-held"); }))
        << "second exited with " << appl.Wait(second);
    EXPECT_EQ(0, appl.SemaphoreValue());
    EXPECT_TRUE(WaitUntil([&] { return appl.InstallFlagCount() == count0 + 1; }));
    EXPECT_EQ(1u, MountLinesOn(appl, VEXA_BOOT_MOUNT_POINT).size());

    appl.WriteFile("/tmp/second-release", "x");
    EXPECT_EQ(0, appl.Wait(second));
    EXPECT_EQ(1, appl.SemaphoreValue());
    EXPECT_TRUE(WaitUntil([&] { return appl.InstallFlagCount() == count0; }));
    EXPECT_THAT(SyslogText(appl), Not(HasSubstr("fail")));
}

INSTANTIATE_TEST_SUITE_P(Waiters, BootLockWaiter,
                         ::testing::Values(WaiterCase{"Plain", false},
                                           WaiterCase{"StoppedAndContinued", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A failed unlock holds nothing: the lock is free again, the installer count
// is where it was, and nothing new is mounted on "/tmp/bootmnt".
// ---------------------------------------------------------------------------

// Wipes the start of the boot partition: neither ext2 nor vfat recognise it.
bool WipeBootPartition()
{
    int fd = open(VEXA_BOOT_DEVICE, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> zeros(64 * 1024, 0);
    bool ok = write(fd, zeros.data(), zeros.size()) == (ssize_t)zeros.size() && fsync(fd) == 0;
    close(fd);
    return ok;
}

struct FailedUnlockCase {
    const char *name;
    bool installFlagAbsent;
    bool (*setup)(void);         // runs inside, before the unlock
    const char *expectedMounts;  // on /tmp/bootmnt after the failed unlock
    const char *expectedLog;     // must appear in syslog ("" for none)
    bool mountMessageExpected;   // "failed to mount boot device" appears
};
void PrintTo(const FailedUnlockCase &c, std::ostream *os)
{
    *os << c.name;
}

class BootLockFailedUnlock : public ::testing::TestWithParam<FailedUnlockCase> {};

TEST_P(BootLockFailedUnlock, FailsWithNothingHeld)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const FailedUnlockCase &tc = GetParam();
    ApplianceDesc desc;
    if (tc.installFlagAbsent) desc.kernel["vexa_install_flag"] = kAbsent;
    Appliance appl(desc);
    const int count0 = appl.InstallFlagCount();

    int status = appl.RunInside([&tc]() -> int {
        if (tc.setup && !tc.setup()) return 30;
        int rc = VEXABootPartitionUnlock();
        // Looked at before exiting: SEM_UNDO would restore the value anyway.
        WriteReport("unlock=" + std::to_string(rc) + " sem=" + std::to_string(SemValueInside()) +
                    " mounts=" + MountsOn("/tmp/bootmnt"));
        return 0;
    });
    ASSERT_EQ(0, status);
    EXPECT_EQ(std::string("unlock=-1 sem=1 mounts=") + tc.expectedMounts, appl.ReadFile(kReport));
    EXPECT_TRUE(WaitUntil([&] { return appl.InstallFlagCount() == count0; }))
        << "writes " << appl.InstallFlagWrites();

    std::string log = SyslogText(appl);
    if (*tc.expectedLog) {
        EXPECT_THAT(log, HasSubstr(tc.expectedLog));
    }
    if (tc.mountMessageExpected)
        EXPECT_THAT(log, HasSubstr("failed to mount boot device"));
    else
        EXPECT_THAT(log, Not(HasSubstr("failed to mount boot device")));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, BootLockFailedUnlock,
    ::testing::Values(FailedUnlockCase{"InstallFlagMissing", true, nullptr, "",
                                       "failed to open /proc/sys/kernel/vexa_install_flag", false},
                      FailedUnlockCase{
                          "NoFileSystemOnDevice", false, WipeBootPartition, "",
                          "failed to mount boot device /dev/vexaboot2 /tmp/bootmnt (errno:", true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A holder killed with a partition mounted gives the semaphore back (SEM_UNDO)
// but leaves its mount. The next unlock takes such leftovers down, however
// many are stacked, and mounts its own device; otherwise every later unlock
// would fail until a reboot.
// ---------------------------------------------------------------------------
struct LeftoverCase {
    const char *name;
    std::vector<const char *> leftovers;  // devices mounted on /tmp/bootmnt, bottom first
};
void PrintTo(const LeftoverCase &c, std::ostream *os)
{
    *os << c.name;
}

class BootLockLeftoverMount : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(BootLockLeftoverMount, NextUnlockReplacesIt)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const LeftoverCase &tc = GetParam();
    Appliance appl;

    // The dead holder: it had the lock and its mounts when it was killed.
    pid_t holder = appl.Start([&tc]() -> int {
        if (VEXABootSemWait() != true) return 10;
        (void)mkdir("/tmp/bootmnt", 0755);
        for (const char *dev : tc.leftovers)
            if (mount(dev, "/tmp/bootmnt", "ext2", MS_SILENT, nullptr) != 0) return 11;
        Touch("/tmp/held");
        for (;;) pause();
    });
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(WaitUntil([&] { return appl.Exists("/tmp/held"); }));
    ASSERT_EQ(0, kill(holder, SIGKILL));
    EXPECT_EQ(128 + SIGKILL, appl.Wait(holder));
    EXPECT_EQ(1, appl.SemaphoreValue());
    ASSERT_EQ(tc.leftovers.size(), MountLinesOn(appl, VEXA_BOOT_MOUNT_POINT).size());

    int status = appl.RunInside([]() -> int {
        int rc = VEXABootPartitionUnlock();
        std::string held = MountsOn("/tmp/bootmnt");
        bool blBootFiles = access("/tmp/bootmnt/zImage", F_OK) == 0;
        if (rc == 0) (void)VEXABootPartitionLock();
        WriteReport("unlock=" + std::to_string(rc) + " held=" + held + " zImage=" +
                    (blBootFiles ? "yes" : "no") + " after=" + MountsOn("/tmp/bootmnt"));
        return 0;
    });
    ASSERT_EQ(0, status);
    EXPECT_EQ("unlock=0 held=/dev/vexaboot2:ext2 zImage=yes after=", appl.ReadFile(kReport));
    EXPECT_EQ(1, appl.SemaphoreValue());
    EXPECT_THAT(SyslogText(appl), HasSubstr("removed a leftover mount on /tmp/bootmnt"));
    // Every line of the partition access code is an error line.
    for (const applsim::SyslogLine &line : appl.Syslog())
        if (line.text.rfind("boot_mount.cpp(", 0) == 0) {
            EXPECT_EQ(LOG_ERR, line.priority) << line.text;
        }
}

INSTANTIATE_TEST_SUITE_P(Leftovers, BootLockLeftoverMount,
                         ::testing::Values(LeftoverCase{"BootPartition", {VEXA_BOOT_DEVICE}},
                                           LeftoverCase{"FactoryUnderBoot",
                                                        {VEXA_FACTORY_DEVICE, VEXA_BOOT_DEVICE}}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A boot partition that lost power while it was mounted: its superblock says
// not clean, and its bitmap calls a block of the kernel free (a new file
// could be given it); or, journaled, its journal needs recovery; or, marked
// clean, it carries the error state that a lock sets when the partition's
// write-back failed (the kernel wrote "clean" at unmount). The next
// unlock checks the partition before it mounts it, with the checker's own
// lines in syslog; where the appliance has no checker, it mounts it
// unchecked, as before; one that the full check cannot mend is not mounted
// at all. One that is mounted already, under whatever name, is not checked.
// ---------------------------------------------------------------------------
struct UncleanCase {
    const char *name;
    enum Damage { kBlockFreed, kJournalNeedsRecovery, kBlockFreedErrorState } damage;
    enum Checker { kChecker, kNoChecker, kCheckerFails, kMountedElsewhere } checker;
    int unlock;                       // the unlock's result
    std::vector<const char *> lines;  // what the unlock logs
    const char *szNotLogged;          // what it must not log ("" for nothing)
    bool blCleanAfter;                // a full check of the image finds nothing afterwards
};
void PrintTo(const UncleanCase &c, std::ostream *os)
{
    *os << c.name;
}

class BootLockUncleanPartition : public ::testing::TestWithParam<UncleanCase> {};

// Runs a program on this machine; its exit status.
int HostRun(const std::string &cmd)
{
    return WEXITSTATUS(system((cmd + " >/dev/null 2>&1").c_str()));
}

// A checker that cannot mend the partition: it says so at length and ends 4.
std::string CheckerFailing()
{
    std::string out = "/dev/vexaboot2: UNEXPECTED INCONSISTENCY; RUN fsck MANUALLY.\n";
    for (int i = 2; i <= 25; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
}

TEST_P(BootLockUncleanPartition, NextUnlockChecksItFirst)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const UncleanCase &tc = GetParam();
    char dir[] = "/tmp/unclean-boot-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir) != nullptr);
    const std::string image = std::string(dir) + "/vexaboot2.img";
    {
        Appliance first;
        applsim::CopySparseFile(first.PartitionImage("vexaboot2"), image);
    }
    std::string blocks;
    ASSERT_TRUE(applsim::ImageFile(image, "/zImage", &blocks));  // the kernel is there
    if (tc.damage != UncleanCase::kJournalNeedsRecovery) {
        // 0: not unmounted cleanly; 3: clean, with errors.
        const char *szState = tc.damage == UncleanCase::kBlockFreed ? "0" : "3";
        ASSERT_EQ(0, HostRun("/sbin/debugfs -w -R 'ssv state " + std::string(szState) + "' '" +
                             image + "'"));
        FILE *fp =
            popen(("/sbin/debugfs -R 'blocks /zImage' '" + image + "' 2>/dev/null").c_str(), "r");
        ASSERT_TRUE(fp != nullptr);
        long block = 0;
        ASSERT_EQ(1, fscanf(fp, "%ld", &block));
        pclose(fp);
        ASSERT_EQ(0, HostRun("/sbin/debugfs -w -R 'freeb " + std::to_string(block) + "' '" + image +
                             "'"));
        ASSERT_NE(0, HostRun("/sbin/e2fsck -fn '" + image + "'"))
            << "the partition should need a check";
    } else {
        // Marked clean, as a journaled file system cut while mounted is:
        // only its journal says that it needs recovery.
        ASSERT_EQ(0, HostRun("/sbin/tune2fs -O has_journal '" + image + "'"));
        ASSERT_EQ(0, HostRun("/sbin/debugfs -w -R 'feature needs_recovery' '" + image + "'"));
    }

    applsim::ApplianceDesc desc;
    desc.diskImages["vexaboot2"] = image;
    Appliance appl(desc);
    if (tc.checker == UncleanCase::kNoChecker) appl.Remove("/usr/sbin/e2fsck");
    if (tc.checker == UncleanCase::kCheckerFails)
        appl.SetProgram("/usr/sbin/e2fsck", 4, CheckerFailing());
    const int count0 = appl.InstallFlagCount();
    const bool blElsewhere = tc.checker == UncleanCase::kMountedElsewhere;
    int status = appl.RunInside([blElsewhere]() -> int {
        // The same partition through a node of another name, mounted
        // elsewhere (and marked not clean by that mount).
        struct stat st;
        if (blElsewhere && (stat(VEXA_BOOT_DEVICE, &st) != 0 ||
                            mknod("/dev/boot-alias", S_IFBLK | 0600, st.st_rdev) != 0 ||
                            mkdir("/mnt/alias", 0755) != 0 ||
                            mount("/dev/boot-alias", "/mnt/alias", "ext2", 0, nullptr) != 0))
            return 90;
        int rc = VEXABootPartitionUnlock();
        bool blKernel = access("/tmp/bootmnt/zImage", F_OK) == 0;
        if (rc == 0) (void)VEXABootPartitionLock();
        if (blElsewhere && umount("/mnt/alias") != 0) return 91;
        WriteReport("unlock=" + std::to_string(rc) + " zImage=" + (blKernel ? "yes" : "no"));
        return 0;
    });
    ASSERT_EQ(0, status);
    EXPECT_EQ("unlock=" + std::to_string(tc.unlock) + " zImage=" + (tc.unlock == 0 ? "yes" : "no"),
              appl.ReadFile(kReport));
    // Whatever the unlock's result, it holds nothing afterwards.
    EXPECT_EQ(1, appl.SemaphoreValue());
    EXPECT_EQ(count0, appl.InstallFlagCount());
    const std::string logs = SyslogText(appl);
    for (const char *szLine : tc.lines) EXPECT_THAT(logs, HasSubstr(szLine));
    if (*tc.szNotLogged) {
        EXPECT_THAT(logs, Not(HasSubstr(tc.szNotLogged)));
    }
    for (const applsim::SyslogLine &line : appl.Syslog())
        if (line.text.rfind("boot_mount.cpp(", 0) == 0) {
            EXPECT_EQ(LOG_ERR, line.priority) << line.text;
        }
    (void)appl.PartitionHasFile("vexaboot2", "zImage");  // what was written reaches the image
    EXPECT_EQ(tc.blCleanAfter,
              HostRun("/sbin/e2fsck -fn '" + appl.PartitionImage("vexaboot2") + "'") == 0);
    (void)system((std::string("rm -rf '") + dir + "'").c_str());
}

INSTANTIATE_TEST_SUITE_P(
    PowerLost, BootLockUncleanPartition,
    ::testing::Values(
        UncleanCase{"Checked",
                    UncleanCase::kBlockFreed,
                    UncleanCase::kChecker,
                    0,
                    {"/dev/vexaboot2 was not unmounted cleanly; checking it",
                     "/sbin/e2fsck: /dev/vexaboot2: "},
                    "check of",
                    true},
        UncleanCase{"NoCheckerMountedUnchecked",
                    UncleanCase::kBlockFreed,
                    UncleanCase::kNoChecker,
                    0,
                    {"/dev/vexaboot2 was not unmounted cleanly and /sbin/e2fsck is missing; "
                     "mounting it unchecked"},
                    "",
                    false},
        // Its first 20 lines of each run are logged; the rest is counted.
        UncleanCase{"FullCheckFailsNotMounted",
                    UncleanCase::kBlockFreed,
                    UncleanCase::kCheckerFails,
                    -1,
                    {"/sbin/e2fsck: /dev/vexaboot2: UNEXPECTED INCONSISTENCY; RUN fsck MANUALLY.",
                     "/sbin/e2fsck: line 20\n", "/sbin/e2fsck: 5 more lines not logged",
                     "check of /dev/vexaboot2 failed (4); not mounting it"},
                    "/sbin/e2fsck: line 21",
                    false},
        UncleanCase{"MountedUnderAnotherNameNotChecked",
                    UncleanCase::kBlockFreed,
                    UncleanCase::kMountedElsewhere,
                    0,
                    {},
                    "checking it",
                    false},
        UncleanCase{"ErrorStateChecked",
                    UncleanCase::kBlockFreedErrorState,
                    UncleanCase::kChecker,
                    0,
                    {"/dev/vexaboot2 was not unmounted cleanly; checking it",
                     "/sbin/e2fsck: /dev/vexaboot2: "},
                    "check of",
                    true},
        UncleanCase{"JournalNeedingRecoveryChecked",
                    UncleanCase::kJournalNeedsRecovery,
                    UncleanCase::kChecker,
                    0,
                    {"/dev/vexaboot2 was not unmounted cleanly; checking it"},
                    "check of",
                    true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BootLockFailedUnlock, MissingInstallFlagFailsTheWaitAndGivesTheLockBack)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.kernel["vexa_install_flag"] = kAbsent;
    Appliance appl(desc);

    int status = appl.RunInside([]() -> int {
        bool waited = VEXABootSemWait();
        WriteReport(std::string("wait=") + (waited ? "true" : "false") +
                    " sem=" + std::to_string(SemValueInside()));
        return 0;
    });
    ASSERT_EQ(0, status);
    EXPECT_EQ("wait=false sem=1", appl.ReadFile(kReport));
}

// ---------------------------------------------------------------------------
// The system partition's device name.
// ---------------------------------------------------------------------------

// Rewrites the factory-default "supportraid" key inside the appliance; a
// null value removes it.
void SetSupportRaid(Appliance &appl, const char *szValue)
{
    std::istringstream in(appl.ReadFile("/etc.defaults/vexainfo.conf"));
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind("supportraid=", 0) != 0) out += line + "\n";
    if (szValue) out += std::string("supportraid=\"") + szValue + "\"\n";
    appl.WriteFile("/etc.defaults/vexainfo.conf", out);
}

struct DevicePathCase {
    const char *name;
    const char *supportRaid;  // value of the key, null when absent
    bool nullBuffer;
    int length;
    int expectedRc;
    const char *expectedPath;
};
void PrintTo(const DevicePathCase &c, std::ostream *os)
{
    *os << c.name;
}

class DiskSysDevicePath : public ::testing::TestWithParam<DevicePathCase> {};

TEST_P(DiskSysDevicePath, NamesTheSystemPartition)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const DevicePathCase &tc = GetParam();
    Appliance appl;
    SetSupportRaid(appl, tc.supportRaid);
    appl.ClearSyslog();

    int status = appl.RunInside([&tc]() -> int {
        char szBuf[64];
        memset(szBuf, '#', sizeof(szBuf));
        szBuf[sizeof(szBuf) - 1] = '\0';
        int rc = VEXADiskSysDevicePathGet(tc.nullBuffer ? nullptr : szBuf, tc.length);
        WriteReport("rc=" + std::to_string(rc) + " path=" + (rc == 0 ? szBuf : ""));
        return 0;
    });
    ASSERT_EQ(0, status);
    EXPECT_EQ("rc=" + std::to_string(tc.expectedRc) + " path=" + tc.expectedPath,
              appl.ReadFile(kReport));
    std::string log = SyslogText(appl);
    if (tc.expectedRc != 0)
        EXPECT_THAT(log, HasSubstr("out put szDevPath can not be NULL and path length can't be "
                                   "zero"));
    else
        EXPECT_THAT(log, Not(HasSubstr("szDevPath")));
}

INSTANTIATE_TEST_SUITE_P(
    Models, DiskSysDevicePath,
    ::testing::Values(DevicePathCase{"SingleDisk", nullptr, false, 32, 0, "/dev/sda1"},
                      DevicePathCase{"RaidNo", "no", false, 32, 0, "/dev/sda1"},
                      DevicePathCase{"Raid", "yes", false, 32, 0, "/dev/md0"},
                      DevicePathCase{"RaidUpperCase", "YES", false, 32, 0, "/dev/md0"},
                      DevicePathCase{"ShortBufferIsCut", nullptr, false, 5, 0, "/dev"},
                      DevicePathCase{"ZeroLength", "yes", false, 0, -1, ""},
                      DevicePathCase{"NegativeLength", nullptr, false, -1, -1, ""},
                      DevicePathCase{"NullBuffer", nullptr, true, 32, -1, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DiskSysDevicePathOnce, AnswerIsKeptForTheProcess)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl;
    SetSupportRaid(appl, "yes");

    int status = appl.RunInside([]() -> int {
        char szFirst[32] = "", szSecond[32] = "";
        int rc1 = VEXADiskSysDevicePathGet(szFirst, sizeof(szFirst));
        std::ofstream("/etc.defaults/vexainfo.conf") << "supportraid=\"no\"\n";
        int rc2 = VEXADiskSysDevicePathGet(szSecond, sizeof(szSecond));
        WriteReport(std::to_string(rc1) + szFirst + " " + std::to_string(rc2) + szSecond);
        return 0;
    });
    ASSERT_EQ(0, status);
    EXPECT_EQ("0/dev/md0 0/dev/md0", appl.ReadFile(kReport));
}

TEST(DiskSysDevicePathOnce, SharesTheSystemFactsAnswer)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl;
    SetSupportRaid(appl, "yes");

    // One answer per process for the model: the device follows the RAID fact
    // even when the fact was asked before the file changed.
    int status = appl.RunInside([]() -> int {
        int raid = VLIBCConfSupportRaid();
        std::ofstream("/etc.defaults/vexainfo.conf") << "supportraid=\"no\"\n";
        char szDev[32] = "";
        int rc = VEXADiskSysDevicePathGet(szDev, sizeof(szDev));
        WriteReport(std::to_string(raid) + " " + std::to_string(rc) + szDev);
        return 0;
    });
    ASSERT_EQ(0, status);
    EXPECT_EQ("1 0/dev/md0", appl.ReadFile(kReport));
}

// ---------------------------------------------------------------------------
// Mounting the system partition at "/tmpRoot".
// ---------------------------------------------------------------------------

enum class Before { Nothing, SameDevice, OtherDevice };

struct RootMountCase {
    const char *name;
    Before before;
    const char *device;
    bool mountKilled;  // the shell running /bin/mount dies from a signal
    bool expectSuccess;
    const char *expectedMounts;  // on /tmpRoot afterwards, bottom first
    const char *expectedLog;     // must appear in syslog ("" for none)
};
void PrintTo(const RootMountCase &c, std::ostream *os)
{
    *os << c.name;
}

class RootPartitionMount : public ::testing::TestWithParam<RootMountCase> {};

TEST_P(RootPartitionMount, MountsOrReportsWhy)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const RootMountCase &tc = GetParam();
    Appliance appl;
    // Kills the shell that runs it: the command line then has no exit code.
    if (tc.mountKilled) appl.WriteFile("/bin/mount", "#!/bin/sh\nkill -KILL $PPID\n", 0755);

    int status = appl.RunInside([&tc]() -> int {
        (void)mkdir("/tmpRoot", 0755);
        if (tc.before == Before::SameDevice &&
            mount("/dev/sda1", "/tmpRoot", "ext4", MS_SILENT, nullptr) != 0)
            return 30;
        if (tc.before == Before::OtherDevice &&
            mount(VEXA_FACTORY_DEVICE, "/tmpRoot", "ext2", MS_SILENT, nullptr) != 0)
            return 31;
        int rc = UPDTMountRootPartition(tc.device);
        WriteReport(std::string(rc == 0 ? "ok" : "failed") + " mounts=" + MountsOn("/tmpRoot"));
        return 0;
    });
    ASSERT_EQ(0, status);
    EXPECT_EQ(std::string(tc.expectSuccess ? "ok" : "failed") + " mounts=" + tc.expectedMounts,
              appl.ReadFile(kReport));

    std::string log = SyslogText(appl);
    if (*tc.expectedLog) {
        EXPECT_THAT(log, HasSubstr(tc.expectedLog));
    }
    if (tc.before != Before::SameDevice) {
        EXPECT_THAT(log, Not(HasSubstr("already mounted")));
    }
    EXPECT_FALSE(appl.Exists("/tmp/injected")) << "the device name reached the shell unquoted";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RootPartitionMount,
    ::testing::Values(
        RootMountCase{"NotMountedYet", Before::Nothing, "/dev/sda1", false, true, "/dev/sda1:ext4",
                      ""},
        RootMountCase{"SameDeviceAlreadyThere", Before::SameDevice, "/dev/sda1", false, true,
                      "/dev/sda1:ext4", "already mounted. dev=/dev/sda1, path=/tmpRoot"},
        RootMountCase{"OtherDeviceThere", Before::OtherDevice, "/dev/sda1", false, true,
                      "/dev/vexaboot1:ext2,/dev/sda1:ext4", ""},
        RootMountCase{"NoSuchDevice", Before::Nothing, "/dev/sdz1", false, false, "",
                      "mount root partition failed. devPath=/dev/sdz1, path=/tmpRoot"},
        RootMountCase{"MountKilledBySignal", Before::Nothing, "/dev/sda1", true, false, "",
                      "mount root partition failed. devPath=/dev/sda1, path=/tmpRoot"},
        RootMountCase{"ShellCharactersInDeviceName", Before::Nothing,
                      "/dev/sda1; touch /tmp/injected", false, false, "",
                      "mount root partition failed. devPath=/dev/sda1; touch /tmp/injected"}),
    [](const auto &info) { return std::string(info.param.name); });

// "/tmpRoot" is given back when the scope of its mount ends, also when the
// mount was never asked for (a mount an earlier run left there goes too).
TEST(SystemRootMount, UnmountsWhenTheScopeEnds)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl;
    int status = appl.RunInside([]() -> int {
        std::string report;
        {
            UPDTSystemRootMount root;
            if (root.Mount() != 0) return 10;
            report = MountsOn(UPDT_SYSTEM_ROOT);
        }
        report += " after=" + MountsOn(UPDT_SYSTEM_ROOT);
        if (mount("/dev/sda1", UPDT_SYSTEM_ROOT, "ext4", MS_SILENT, nullptr) != 0) return 11;
        {
            UPDTSystemRootMount leftover;
        }
        report += " leftover=" + MountsOn(UPDT_SYSTEM_ROOT);
        WriteReport(report);
        return 0;
    });
    ASSERT_EQ(0, status);
    EXPECT_EQ("/dev/sda1:ext4 after= leftover=", appl.ReadFile(kReport));
}

}  // namespace
