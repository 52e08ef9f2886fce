// A whole update killed (SIGKILL) at every external command and every
// progress record it goes through, then run again. After the kill:
//   - every boot file is byte for byte either the old one or the new one;
//     when the set is not wholly one or the other, the backup folder holds
//     the whole old set, from which the next run can restore it;
//   - the boot lock is free again once the tool's processes are gone;
//   - a staged archive is never claimed by a checksum line unless it is
//     whole.
// The run after it completes, or fails with its status and the old images.
//
// Each kill point prints one "KILL |" line: the point, what the kill left
// (image set, leftover mount, install-flag count), what the next run did.
// With UPDATER_KILL_BOOT=1 (make sweep) the boot partition is also booted in
// a virtual machine after the kill and after the next run. The two sets then
// have kernels of their own and each ramdisk loads a module built for its
// kernel: a whole set answers with its line, and a kernel beside the other
// set's ramdisk does not come up, as on the appliance.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "image_set_check.h"
#include "update_support.h"

namespace {

using applsim::Appliance;
using applsim::ApplianceDesc;
using applsim::PatchDesc;
using applsim::WaitUntil;
using namespace updtest;

const char kOldLine[] = "old set build 25556";
const char kNewLine[] = "new set build 25557";

bool BootProofWanted()
{
    const char *sz = getenv("UPDATER_KILL_BOOT");
    return sz && strcmp(sz, "1") == 0;
}

struct KillPoint {
    const char *szName;
    enum At { kCall, kRecord, kPause } at = kCall;
    // kCall: the matching call of `program` (every text in `contains`
    // appears in some argument), the `occurrence`-th one.
    const char *szProgram = "";
    std::vector<std::string> contains = {};
    int occurrence = 1;
    // How the call meets the kill: before it does anything, after it has
    // done its work, or cut short having written `partial` to `partialPath`
    // (a path inside, or "-" for its standard output).
    enum How { kBefore, kAfterWork, kCutShort } how = kBefore;
    const char *szPartialPath = "";
    // kRecord: the kill comes as the tool opens the progress file to write
    // the record after this one.
    const char *szAfterRecord = "";
    // A complete update runs first, so the killed one meets what it left.
    bool blPrelude = false;
};

std::ostream &operator<<(std::ostream &os, const KillPoint &p) { return os << p.szName; }

// Inside the appliance: SIGKILL to every process of the tool.
int KillToolInside()
{
    int n = 0;
    DIR *d = opendir("/proc");
    if (!d) return -1;
    while (struct dirent *e = readdir(d)) {
        pid_t pid = (pid_t)atoi(e->d_name);
        if (pid <= 1) continue;
        std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "updater" && kill(pid, SIGKILL) == 0) ++n;
    }
    closedir(d);
    return n;
}

// Processes inside besides init and the asking child itself: what a killed
// tool left running (a shell, the command it ran).
bool OnlyInitLeft(Appliance &a)
{
    return a.RunInside([]() -> int {
        int others = 0;
        DIR *d = opendir("/proc");
        if (!d) return 1;
        while (struct dirent *e = readdir(d)) {
            pid_t pid = (pid_t)atoi(e->d_name);
            if (pid > 1 && pid != getpid()) ++others;
        }
        closedir(d);
        return others == 0 ? 0 : 1;
    }) == 0;
}

applsim::ProgramRule KillRule(const KillPoint &p, const std::string &patchFile)
{
    applsim::ProgramRule rule;
    rule.match = applsim::ProgramRule::kContains;
    rule.args = p.contains;
    rule.times = 1;
    rule.answer.killSignal = SIGKILL;
    switch (p.how) {
    case KillPoint::kBefore:
        break;
    case KillPoint::kAfterWork:
        rule.answer.runReal = true;
        rule.answer.killAfter = true;
        break;
    case KillPoint::kCutShort: {
        // Half of what the whole write would have been.
        const std::string half = patchFile.substr(0, patchFile.size() / 2);
        if (strcmp(p.szPartialPath, "-") == 0) {
            rule.answer.out = half;
        } else {
            rule.answer.writePath = p.szPartialPath;
            rule.answer.writeData = half;
        }
        break;
    }
    }
    return rule;
}

std::map<std::string, std::string> BootSet(const Appliance &a)
{
    std::map<std::string, std::string> files;
    for (const char *name : kBootSet)
        files[name] = a.PartitionHasFile("vexaboot2", name) ? a.PartitionFile("vexaboot2", name) : kAbsentFile;
    return files;
}

std::map<std::string, std::string> BackupSet(const Appliance &a)
{
    std::map<std::string, std::string> files;
    for (const char *name : kBootSet) {
        const std::string path = std::string("/volume1/vexab@ckup/") + name;
        files[name] = a.Exists(path) ? a.ReadFile(path) : kAbsentFile;
    }
    return files;
}

std::string BootLine(const Appliance &a)
{
    applsim::BootResult b = a.BootPartition();
    if (b.booted) return b.line;
    return b.moduleRefused ? kMixedBoot : "no boot: " + b.why;
}

class UpdateKilled : public ::testing::TestWithParam<KillPoint> {};

TEST_P(UpdateKilled, LeavesABootableSetAndTheNextRunFinishes)
{
    APPLSIM_REQUIRE_APPLIANCE();
    const KillPoint &p = GetParam();
    const bool blBoot = BootProofWanted() && Appliance::BootUnsupported().empty();

    ApplianceDesc desc;
    PatchDesc patchDesc;
    if (blBoot) {
        desc.bootable = true;
        patchDesc.bootable = true;
        desc.volumes[0].sizeMiB = 192;
    }
    Appliance a(desc);
    a.InstallPatchDesc(kPatch, patchDesc);
    const std::string patch = kPatch;

    // The two sets: what the partition has now (and its list verifies), and
    // what a complete update leaves.
    const auto oldSet = BootSet(a);
    ASSERT_EQ(0, CheckDirInside(a, VEXA_BOOT_MOUNT_POINT));
    std::map<std::string, std::string> newSet;
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.vexa"}) newSet[name] = a.ReadFile(patch + "/" + name);
    newSet["checksum.vexa"] = applsim::LinesFor(a.ReadFile(patch + "/checksum.vexa"), {"zImage", "rd.gz", "grub_cksum.vexa"});
    // Each file names its set only if the two sets share none (they have a
    // kernel and ramdisk of their own each).
    for (const char *name : kBootSet)
        ASSERT_NE(oldSet.at(name), newSet.at(name)) << name << " is the same in both sets and cannot tell them apart";

    if (p.blPrelude) {
        ASSERT_EQ(0, a.RunUpdater({}).exitStatus) << Join(SyslogMessages(a), "\n");
        ASSERT_EQ("new", Classify(BootSet(a), oldSet, newSet).name);
    }

    // The killed run.
    applsim::RunResult killed;
    if (p.at == KillPoint::kCall) {
        std::string patchFile;
        if (p.how == KillPoint::kCutShort) {
            for (const std::string &arg : p.contains)
                if (a.Exists(patch + "/" + arg)) patchFile = a.ReadFile(patch + "/" + arg);
            if (patchFile.empty()) patchFile = std::string(64 * 1024, 'x');
        }
        // Both rules are spent by the killed run: the next run meets the
        // program as it was.
        a.AddProgramRule(p.szProgram, KillRule(p, patchFile));
        if (p.occurrence > 1) {
            applsim::ProgramRule pass;
            pass.match = applsim::ProgramRule::kContains;
            pass.args = p.contains;
            pass.times = p.occurrence - 1;
            pass.answer.runReal = true;
            a.AddProgramRule(p.szProgram, pass);
        }
        killed = a.RunUpdater({});
    } else if (p.at == KillPoint::kRecord) {
        const std::string after = p.szAfterRecord;
        ProgressWatcher watcher(a, [after](const std::string &raw) {
            if (RecordName(raw) == after) (void)KillToolInside();
        });
        killed = a.RunUpdater({});
        (void)watcher.Stop();
    } else {
        // The relock pause: the images are written and the lock given back
        // while the tool sleeps before verifying them.
        std::thread run([&] { killed = a.RunUpdater({}); });
        bool blInPause = WaitUntil(
            [&] { return RecordName(a.Progress()) == "P60" && !MountedOn(a, VEXA_BOOT_MOUNT_POINT); }, 60000);
        if (blInPause) {
            sleep(1);
            (void)a.RunInside([] { return KillToolInside() > 0 ? 0 : 1; });
        }
        run.join();
        ASSERT_TRUE(blInPause) << "the update never reached its relock pause";
    }
    ASSERT_EQ(128 + SIGKILL, killed.exitStatus) << "not killed at " << p.szName << "\n" << Join(SyslogMessages(a), "\n");
    ASSERT_TRUE(WaitUntil([&] { return OnlyInitLeft(a); }, 60000)) << "processes of the killed run stay";

    // After the kill: the invariants a power cut must leave too.
    const auto afterKill = BootSet(a);
    const SetState state = Classify(afterKill, oldSet, newSet);
    EXPECT_TRUE(state.neither.empty()) << "neither old nor new: " << Join(state.neither);
    bool blBackupWhole = false;
    EXPECT_EQ("", BootPartitionProblem(state, [&] { return BackupSet(a); }, oldSet, &blBackupWhole));
    EXPECT_EQ(1, a.SemaphoreValue()) << "the boot lock stays taken";
    const bool blMountLeft = MountedOn(a, VEXA_BOOT_MOUNT_POINT);
    const int countAfterKill = a.InstallFlagCount();
    EXPECT_TRUE(countAfterKill == 0 || countAfterKill == 1) << countAfterKill;
    const std::string stagedList = a.Exists("/volume1/checksum.vexa") ? a.ReadFile("/volume1/checksum.vexa") : "";
    EXPECT_EQ("", StagedListProblem(stagedList, [&](const std::string &name) {
                  const std::string path = "/volume1/" + name;
                  return a.Exists(path) ? a.ReadFile(path) : std::string(kAbsentFile);
              }));
    const std::string bootAfterKill = blBoot ? BootLine(a) : "-";
    if (blBoot) {
        // A mixed set passes above only with the whole old set in the backup
        // folder; booted, its kernel and ramdisk of different sets say
        // truthfully that it would not come up.
        const std::string expected = ExpectedBoot(afterKill, oldSet, newSet, kOldLine, kNewLine);
        if (!expected.empty()) {
            EXPECT_EQ(expected, bootAfterKill);
        }
    }

    // The next run of the same update.
    applsim::RunResult again = a.RunUpdater({});
    const SetState after = Classify(BootSet(a), oldSet, newSet);
    if (again.exitStatus == 0) {
        EXPECT_EQ("new", after.name);
        EXPECT_EQ(0, CheckDirInside(a, VEXA_BOOT_MOUNT_POINT));
        EXPECT_FALSE(a.Exists("/volume1/vexab@ckup"));
        EXPECT_EQ(0, CheckDirInside(a, "/volume1"));
        EXPECT_TRUE(a.Exists("/volume1/VexaUpgrade.tar"));
    } else {
        ADD_FAILURE() << "the next run failed with " << again.exitStatus << "\n" << Join(SyslogMessages(a), "\n");
        EXPECT_EQ("old", after.name);
    }
    EXPECT_EQ(1, a.SemaphoreValue());
    EXPECT_FALSE(MountedOn(a, VEXA_BOOT_MOUNT_POINT));
    EXPECT_FALSE(MountedOn(a, "/tmpRoot"));
    // The count a killed holder raised is not lowered by anyone; a run
    // after it raises and lowers it once, balanced.
    EXPECT_EQ(countAfterKill, a.InstallFlagCount());
    const std::string bootAfterRun = blBoot ? BootLine(a) : "-";
    if (blBoot) {
        EXPECT_EQ(again.exitStatus == 0 ? kNewLine : kOldLine, bootAfterRun);
    }

    printf("KILL | %s | %s%s | mount %s | count %d | boot %s | next run %d: %s | boot %s\n", p.szName,
           state.name.c_str(), blBackupWhole ? ", backup whole" : "", blMountLeft ? "left" : "none",
           countAfterKill, bootAfterKill.c_str(), again.exitStatus, after.name.c_str(), bootAfterRun.c_str());
}

// A run killed half-way through its install leaves the new kernel beside the
// old ramdisk, and the whole old set in the backup folder only. The next run
// must not back the half-new partition up over that folder: when it then
// fails its verification five times, the rollback brings back the old set,
// not the mix.
TEST(UpdateKilledInInstall, NextRunThatFailsRollsBackToTheOldSet)
{
    APPLSIM_REQUIRE_APPLIANCE();
    Appliance a;
    a.InstallPatchDesc(kPatch, PatchDesc{});
    const auto oldSet = BootSet(a);

    KillPoint p{.szName = "InstallRamdisk", .szProgram = "/bin/cp", .contains = {"rd.gz", "/tmp/bootmnt/.rd.gz.new"}};
    a.AddProgramRule(p.szProgram, KillRule(p, ""));
    ASSERT_EQ(128 + SIGKILL, a.RunUpdater({}).exitStatus);
    ASSERT_TRUE(WaitUntil([&] { return OnlyInitLeft(a); }, 60000));
    ASSERT_NE(oldSet.at("zImage"), a.PartitionFile("vexaboot2", "zImage")) << "the kernel should be new";
    ASSERT_EQ(oldSet.at("rd.gz"), a.PartitionFile("vexaboot2", "rd.gz"));

    // Every read of the kernel's sum is wrong from now on.
    applsim::ProgramRule wrong;
    wrong.match = applsim::ProgramRule::kArgs;
    wrong.args = {"-o", "3", "/tmp/bootmnt/zImage"};
    wrong.answer.out = "12345 196608 /tmp/bootmnt/zImage\n";
    a.AddProgramRule("/usr/bin/cksum", wrong);
    applsim::RunResult r = a.RunUpdater({});

    EXPECT_EQ(21, r.exitStatus) << Join(SyslogMessages(a), "\n");
    EXPECT_TRUE(Logged(a, "boot partition fails its checksum list; keeping the backup in /volume1/vexab@ckup"));
    EXPECT_TRUE(Logged(a, "failed to verify images, retry 4"));
    EXPECT_TRUE(BootSet(a) == oldSet) << "rolled back to " << Classify(BootSet(a), oldSet, oldSet).name;
    EXPECT_FALSE(a.Exists("/volume1/vexab@ckup"));
    EXPECT_EQ(1, a.SemaphoreValue());
    EXPECT_FALSE(MountedOn(a, VEXA_BOOT_MOUNT_POINT));
}

using P = KillPoint;

const KillPoint kPoints[] = {
    // Checks.
    {.szName = "CheckSpaceListsPartitions", .szProgram = "/sbin/sfdisk", .contains = {"-N1"}},
    {.szName = "AfterChecks", .at = P::kRecord, .szAfterRecord = "A10"},
    // Flash update: unlocks, backup, install.
    {.szName = "FlashUnlocked", .at = P::kRecord, .szAfterRecord = "P0"},
    {.szName = "FirstUnlockHoldsTheLock", .szProgram = "/bin/mkdir", .contains = {"/tmp/bootmnt"}},
    {.szName = "ImageTableRead", .at = P::kRecord, .szAfterRecord = "P10"},
    {.szName = "BackupChecksTheOldSet", .szProgram = "/usr/bin/cksum", .contains = {"/tmp/bootmnt/zImage"}},
    {.szName = "BackupCopyCutShort",
     .szProgram = "/bin/cp",
     .contains = {"/tmp/bootmnt/zImage", "vexab@ckup"},
     .how = P::kCutShort,
     .szPartialPath = "/volume1/vexab@ckup/zImage"},
    {.szName = "BackupOfTheList", .szProgram = "/bin/cp", .contains = {"/tmp/bootmnt/checksum.vexa", "vexab@ckup"}},
    {.szName = "BackupDone", .at = P::kRecord, .szAfterRecord = "P30"},
    {.szName = "InstallCollectsLines", .szProgram = "/bin/grep", .contains = {"zImage", "checksum.vexa"}},
    {.szName = "InstallKernelCutShort",
     .szProgram = "/bin/cp",
     .contains = {"zImage", "/tmp/bootmnt/.zImage.new"},
     .how = P::kCutShort,
     .szPartialPath = "/tmp/bootmnt/.zImage.new"},
    {.szName = "InstallRamdiskAfterNewKernel", .szProgram = "/bin/cp", .contains = {"rd.gz", "/tmp/bootmnt/.rd.gz.new"}},
    {.szName = "InstallBootLoaderSumsCopiedNotRenamed",
     .szProgram = "/bin/cp",
     .contains = {"grub_cksum.vexa", "/tmp/bootmnt/.grub_cksum.vexa.new"},
     .how = P::kAfterWork},
    {.szName = "InstallRemovesUpdateOnlyFiles", .szProgram = "/bin/rm", .contains = {"/tmp/bootmnt/hda1.tgz"}},
    {.szName = "InstallListCutShort",
     .szProgram = "/bin/cp",
     .contains = {"/tmp/checksum.vexa.tmp", "/tmp/bootmnt/.checksum.vexa.new"},
     .how = P::kCutShort,
     .szPartialPath = "/tmp/bootmnt/.checksum.vexa.new"},
    {.szName = "InstallSync", .szProgram = "/bin/sync", .contains = {}},
    {.szName = "Installed", .at = P::kRecord, .szAfterRecord = "P40"},
    {.szName = "RelockPause", .at = P::kPause},
    {.szName = "VerifyUnlock", .szProgram = "/bin/mkdir", .contains = {"/tmp/bootmnt"}, .occurrence = 5},
    {.szName = "VerifyReadsRamdisk", .szProgram = "/usr/bin/cksum", .contains = {"/tmp/bootmnt/rd.gz"}, .occurrence = 2},
    {.szName = "VerifiedStillMounted", .at = P::kRecord, .szAfterRecord = "P60"},
    {.szName = "VerifiedAndLocked", .at = P::kRecord, .szAfterRecord = "P70"},
    // Factory partition and BIOS.
    {.szName = "FactoryCopy", .szProgram = "/bin/cp", .contains = {"VexaBootLoader.conf", "/tmp/bootmnt/EFI/boot/"}},
    {.szName = "BiosDriverUnload", .szProgram = "/sbin/rmmod", .contains = {}},
    {.szName = "FactoryAndBiosDone", .at = P::kRecord, .szAfterRecord = "P80"},
    {.szName = "FlashDone", .at = P::kRecord, .szAfterRecord = "P100"},
    // Post-action: migration backup, staging, finish.
    {.szName = "MigrationMountsSystem", .szProgram = "/bin/mount", .contains = {"/tmpRoot"}},
    {.szName = "MigrationCopiesKernel", .szProgram = "/bin/cp", .contains = {"zImage", "/tmpRoot/.vexa/patch"}},
    {.szName = "MigrationUnmounts", .szProgram = "/bin/umount", .contains = {"/tmpRoot"}},
    {.szName = "DecompressionCutShort", .szProgram = "/usr/bin/xz", .contains = {"-cd"}, .how = P::kCutShort, .szPartialPath = "-"},
    {.szName = "RestagingCutShort",
     .szProgram = "/usr/bin/xz",
     .contains = {"-cd"},
     .how = P::kCutShort,
     .szPartialPath = "-",
     .blPrelude = true},
    {.szName = "StagedArchiveSummed", .szProgram = "/usr/bin/cksum", .contains = {"VexaUpgrade.tar"}},
    {.szName = "Staged", .at = P::kRecord, .szAfterRecord = "C70"},
    {.szName = "BackupFolderRemoved", .szProgram = "/bin/rm", .contains = {"-rf", "vexab@ckup"}},
    {.szName = "PostActionDone", .at = P::kRecord, .szAfterRecord = "C100"},
};

// The sanitizer build runs the tool's memory checks on every fourth point
// (one from each stretch of the update); the plain build and `make sweep` run
// them all.
std::vector<KillPoint> PointsForThisBuild()
{
    std::vector<KillPoint> points;
    const size_t n = sizeof(kPoints) / sizeof(kPoints[0]);
#if defined(__SANITIZE_ADDRESS__)
    const char *szAll = getenv("UPDATER_KILL_BOOT");
    const size_t step = szAll && strcmp(szAll, "1") == 0 ? 1 : 4;
#else
    const size_t step = 1;
#endif
    for (size_t i = 0; i < n; i += step) points.push_back(kPoints[i]);
    return points;
}

INSTANTIATE_TEST_SUITE_P(Sweep, UpdateKilled, ::testing::ValuesIn(PointsForThisBuild()),
                         [](const ::testing::TestParamInfo<KillPoint> &info) { return std::string(info.param.szName); });

}  // namespace
