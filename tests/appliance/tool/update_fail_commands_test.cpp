// The whole update with one of its commands failing, or a disk running full,
// during the flash update, at a step that ends the run: each ends with its
// status, record and failure tail, the boot lock free, and the boot
// partition as the status says: old images untouched (backup), put back byte
// for byte (install, factory, BIOS), or, where putting back itself fails,
// the backup folder kept with the old images for repair. The post-action's
// commands are in update_fail_commands_post_test.cpp, the failures that are
// only logged in update_fail_commands_logged_test.cpp.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk_record.h"
#include "update_failure_support.h"

namespace {

using applsim::PatchDesc;
using applsim::ProgramRule;
using applsim::VolumeDesc;
using namespace appltest;

const char kBackup[] = "/volume1/vexab@ckup";

// The factory partition update fails on every attempt: a failure after the
// images were replaced, which the rollback answers.
void FactoryFails(Appliance &a)
{
    a.AddProgramRule("/bin/cp", FailingExactly({"-af", "VexaBootLoader.conf",
                                                "/tmp/bootmnt/EFI/boot/.VexaBootLoader.conf.new"}));
}

// A patch with a BIOS image on a model that has the flash driver.
void WithBios(PatchDesc &p)
{
    p.bios = true;
}
void DriverPresent(Appliance &a)
{
    a.WriteFile("/lib/modules/phy_alloc_0803_x64.ko", "driver module\n");
}

std::string PatchFile(const Appliance &a, const std::string &name)
{
    return a.ReadFile(std::string(kDefaultPatchDir) + "/" + name);
}

// A restore that could not put the kernel back: the kernel is one whole
// image (old or new, never cut), every other file is old again, and the
// backup folder still holds the old kernel for whoever repairs it.
void KernelNotPutBack(Appliance &a, const std::map<std::string, std::string> &before)
{
    const auto after = BootImages(a);
    for (const auto &file : before) {
        if (file.first == "zImage") continue;
        EXPECT_TRUE(file.second == after.at(file.first)) << file.first << " differs";
    }
    const std::string kernel = after.at("zImage");
    EXPECT_TRUE(kernel == before.at("zImage") || kernel == PatchFile(a, "zImage"))
        << "zImage is neither the old nor the new kernel (" << kernel.size() << " bytes)";
    EXPECT_SAME_BYTES(before.at("zImage"), a.ReadFile(std::string(kBackup) + "/zImage"),
                      "zImage kept in the backup folder");
    EXPECT_TRUE(Logged(a, "Restore [zImage] fail")) << Join(SyslogMessages(a), "\n");
    EXPECT_TRUE(StagedNames(a).empty()) << Join(StagedNames(a));
}

class UpdateFailsOnCommand : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UpdateFailsOnCommand, EndsWithItsStatus)
{
    APPLTEST_REQUIRE_APPLIANCE();
    RunFailureCase(GetParam());
}

const FailureCase kCommandCases[] = {
    // ---- backup: nothing replaced yet ----
    {.szName = "BackupFolderCannotBeCreated",
     .status = 15,
     .phase = 'P',
     .boot = FailureCase::kUntouched,
     .arrange = [](Appliance &a) { a.AddProgramRule("/bin/mkdir", Failing({"vexab@ckup"})); },
     .lines = {"fail to create vexab@ckup.", "failed to backup images"},
     .check = [](Appliance &a) { EXPECT_TRUE(a.Calls("/bin/sync").empty()); }},
    {.szName = "BackupOfTheBootChecksumListFails",
     // The partition holds its checksum list: a backup without it could not
     // put the old list back, so the update must not go on.
     .status = 15,
     .phase = 'P',
     .boot = FailureCase::kUntouched,
     .arrange =
         [](Appliance &a) {
             a.AddProgramRule("/bin/cp",
                              FailingExactly({"-f", "/tmp/bootmnt/checksum.vexa", kBackup}));
             // Were the update to go on, a later failure makes it roll back.
             FactoryFails(a);
         },
     .lines = {"failed to backup images"}},

    // ---- install: restored at once ----
    {.szName = "InstallCannotCollectAChecksumLine",
     .status = 16,
     .phase = 'P',
     .boot = FailureCase::kRestored,
     .arrange =
         [](Appliance &a) {
             a.AddProgramRule("/bin/grep",
                              FailingExactly({"-i", "grub_cksum.vexa", "checksum.vexa"}, 2));
         },
     .lines = {"Fail to get checksum. [/bin/grep -i 'grub_cksum.vexa'", "failed to install images"},
     .check = ExpectNoTemporaryBootFiles},
    {.szName = "InstallCannotRemoveTheRootArchive",
     .status = 16,
     .phase = 'P',
     .boot = FailureCase::kRestored,
     .describe =
         [](ApplianceDesc &d) { d.bootFiles["hda1.tgz"] = "root archive of an earlier update\n"; },
     .arrange =
         [](Appliance &a) {
             a.AddProgramRule("/bin/rm", FailingExactly({"-f", "/tmp/bootmnt/hda1.tgz"}));
         },
     .lines = {"file [/tmp/bootmnt/hda1.tgz] is being removed", "fail to install patch.",
               "failed to install images"},
     .check =
         [](Appliance &a) {
             EXPECT_EQ("root archive of an earlier update\n",
                       a.PartitionFile("vexaboot2", "hda1.tgz"));
             ExpectNoTemporaryBootFiles(a);
         }},
    {.szName = "InstallCannotWriteTheChecksumList",
     .status = 16,
     .phase = 'P',
     .boot = FailureCase::kRestored,
     .arrange =
         [](Appliance &a) {
             a.AddProgramRule("/bin/cp", Failing({"/tmp/checksum.vexa.tmp", "/tmp/bootmnt/"}));
         },
     .lines = {"failed to install images"},
     .check = ExpectNoTemporaryBootFiles},
    {.szName = "InstallSyncFails",
     .status = 16,
     .phase = 'P',
     .boot = FailureCase::kRestored,
     .arrange = [](Appliance &a) { a.SetProgram("/bin/sync", 1); },
     .lines = {"Cmd [/bin/sync] fail, ret = 1", "failed to install images"},
     .check = ExpectNoTemporaryBootFiles},
    {.szName = "RestoreAfterInstallCannotCopyTheKernel",
     .status = 16,
     .phase = 'P',
     .boot = FailureCase::kAsChecked,
     .arrange =
         [](Appliance &a) {
             a.SetProgram("/bin/sync", 1);
             a.AddProgramRule("/bin/cp", Failing({"vexab@ckup/zImage", "/tmp/bootmnt/"}));
         },
     .lines = {"failed to install images", "Restoring [rd.gz]"},
     .check = ExpectNoTemporaryBootFiles,
     .checkBefore = KernelNotPutBack},

    // ---- after the verification: rolled back ----
    {.szName = "RollbackCannotCopyTheKernelKeepsBackup",
     .status = 21,
     .phase = 'P',
     .boot = FailureCase::kAsChecked,
     .arrange =
         [](Appliance &a) {
             FactoryFails(a);
             a.AddProgramRule("/bin/cp", Failing({"vexab@ckup/zImage", "/tmp/bootmnt/"}));
         },
     .lines = {"fail to upgrade factory partition", "fail to rollback flash (restore)"},
     .check = ExpectNoTemporaryBootFiles,
     .checkBefore = KernelNotPutBack},
    {.szName = "FactoryChecksumLineMissingRollsBack",
     .status = 21,
     .phase = 'P',
     .boot = FailureCase::kRestored,
     .arrange =
         [](Appliance &a) {
             a.AddProgramRule("/bin/grep",
                              FailingExactly({"-i", "VexaBootLoader.conf", "checksum.vexa"}));
         },
     .lines = {"Failed to get checksum of VexaBootLoader.conf, Error[1]",
               "failed to update factory partition, retry 4", "fail to upgrade factory partition"},
     .check = [](Appliance &a) { EXPECT_FALSE(a.Exists(kBackup)); }},
    {.szName = "BiosDriverCannotBeLoadedRollsBack",
     .status = 21,
     .phase = 'P',
     .boot = FailureCase::kRestored,
     .patch = WithBios,
     .arrange =
         [](Appliance &a) {
             DriverPresent(a);
             a.SetProgram("/sbin/insmod", 1);
         },
     .lines = {"insert module failed!", "fail to upgrade BIOS"},
     .check =
         [](Appliance &a) {
             EXPECT_TRUE(a.Calls(std::string(kDefaultPatchDir) + "/H2OFFT-Lx64").empty());
             EXPECT_EQ(1, CountCalls(a, "/sbin/rmmod", {"phy_alloc"}));
         }},
    {.szName = "BiosFlashFailsRollsBack",
     .status = 21,
     .phase = 'P',
     .boot = FailureCase::kRestored,
     .patch = WithBios,
     .arrange =
         [](Appliance &a) {
             DriverPresent(a);
             a.SetProgram(std::string(kDefaultPatchDir) + "/H2OFFT-Lx64", 1);
         },
     .lines = {"'./H2OFFT-Lx64' 'bios.ROM' -BIOS -ALL -N failed! 1", "fail to upgrade BIOS"},
     .check = [](Appliance &a) { EXPECT_EQ(1, CountCalls(a, "/sbin/rmmod", {"phy_alloc"})); }},
    {.szName = "RollbackCannotRemoveTheBackupFolder",
     .status = 21,
     .phase = 'P',
     .boot = FailureCase::kRestored,
     .arrange =
         [](Appliance &a) {
             FactoryFails(a);
             a.AddProgramRule("/bin/rm", FailingExactly({"-rf", kBackup}));
         },
     .lines = {"fail to upgrade factory partition", "fail to remove /volume1/vexab@ckup"}},

};

INSTANTIATE_TEST_SUITE_P(Table, UpdateFailsOnCommand, ::testing::ValuesIn(kCommandCases),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                             return std::string(info.param.szName);
                         });

// ---- a disk runs full ----

class UpdateFailsOnFullDisk : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UpdateFailsOnFullDisk, EndsWithNothingLost)
{
    APPLTEST_REQUIRE_APPLIANCE();
    RunFailureCase(GetParam());
}

// /tmp as the appliance has it: a small memory file system.
void SmallTmp(ApplianceDesc &d)
{
    VolumeDesc tmp;
    tmp.path = "/tmp";
    tmp.fsType = "tmpfs";
    tmp.sizeMiB = 4;
    tmp.mountOptions = "mode=1777";
    d.volumes.push_back(tmp);
}

const FailureCase kFullCases[] = {
    {.szName = "UpgradeVolumeFullDuringBackup",
     .status = 15,
     .phase = 'P',
     .boot = FailureCase::kUntouched,
     .arrange =
         [](Appliance &a) {
             a.AddProgramRule("/bin/cp",
                              FillingFirst({"/tmp/bootmnt/rd.gz", "vexab@ckup"}, "/volume1"));
         },
     .lines = {"fail to backup images.", "failed to backup images"}},
    {.szName = "BootPartitionFullBeforeTheKernelIsWritten",
     .status = 16,
     .phase = 'P',
     .boot = FailureCase::kRestored,
     .arrange =
         [](Appliance &a) {
             a.AddProgramRule("/bin/cp",
                              FillingFirst({"zImage", "/tmp/bootmnt/."}, "/tmp/bootmnt"));
         },
     .lines = {"fail to install patch.", "failed to install images"},
     .check = ExpectNoTemporaryBootFiles},
    {.szName = "BootPartitionFullAfterTheKernelIsWritten",
     .status = 16,
     .phase = 'P',
     .boot = FailureCase::kRestored,
     .arrange =
         [](Appliance &a) {
             a.AddProgramRule("/bin/cp", FillingFirst({"rd.gz", "/tmp/bootmnt/."}, "/tmp/bootmnt"));
         },
     .lines = {"fail to install patch.", "failed to install images"},
     .check = ExpectNoTemporaryBootFiles},
    {.szName = "TmpFullWhileTheChecksumListIsAssembled",
     .status = 16,
     .phase = 'P',
     .boot = FailureCase::kRestored,
     .describe = SmallTmp,
     .arrange =
         [](Appliance &a) {
             applsim::ProgramRule fill = FillingFirst({}, "/tmp");
             fill.match = applsim::ProgramRule::kArgs;
             fill.args = {"-i", "zImage", "checksum.vexa"};
             a.AddProgramRule("/bin/grep", fill);
         },
     .lines = {"Fail to get checksum. [/bin/grep -i 'zImage'", "failed to install images"},
     .check = ExpectNoTemporaryBootFiles},
};

INSTANTIATE_TEST_SUITE_P(Table, UpdateFailsOnFullDisk, ::testing::ValuesIn(kFullCases),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                             return std::string(info.param.szName);
                         });

}  // namespace

namespace {

// A patch whose images have the old ones' sizes and other bytes.
void InstallImagesOfTheSameSizes(Appliance &a)
{
    PatchDesc patch;
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.vexa"}) {
        std::string content = a.PartitionFile("vexaboot2", name);
        for (char &c : content) c = (char)~c;
        patch.files[name] = content;
    }
    a.InstallPatchDesc(kDefaultPatchDir, patch);
}

// The update completed, its kernel written in place, with the whole new set
// verifying and nothing left behind.
void ExpectKernelWrittenInPlace(Appliance &a, const applsim::RunResult &r)
{
    EXPECT_EQ(0, r.exitStatus) << Join(SyslogMessages(a), "\n");
    EXPECT_TRUE(
        Logged(a, "no room for a second copy of zImage on /tmp/bootmnt; writing it in place"));
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.vexa"})
        EXPECT_SAME_BYTES(PatchFile(a, name), a.PartitionFile("vexaboot2", name), name);
    EXPECT_EQ(0, CheckDirInside(a, VEXA_BOOT_MOUNT_POINT));
    ExpectNoTemporaryBootFiles(a);
    ExpectBootLockFree(a);
}

// A kernel of 1 MiB that does not compress to nothing.
std::string OneMiBKernel()
{
    std::string kernel(1 << 20, '\0');
    for (size_t i = 0; i < kernel.size(); ++i) kernel[i] = (char)(i * 2654435761u >> 24);
    return kernel;
}

// Fills the boot partition (a partition without reserved blocks) with one
// file, szName, until exactly cbLeaveFree bytes are free: "ok", or what failed.
std::string FillBootPartition(Appliance &a, const char *szName, long long cbLeaveFree)
{
    const std::string path = std::string(VEXA_BOOT_MOUNT_POINT) + "/" + szName;
    return appltest::Inside(a, [&]() -> std::string {
        if (VEXABootPartitionUnlock() != 0) return "unlock failed";
        // The filler's own indirect blocks take room too: its size is set
        // again until exactly that much is free.
        std::string result = "fill failed";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        long long cbFill = 0;
        for (int i = 0; fd >= 0 && i < 8; ++i) {
            struct statvfs vfs;
            if (fsync(fd) != 0 || statvfs(VEXA_BOOT_MOUNT_POINT, &vfs) != 0) break;
            const long long cbMore =
                (long long)vfs.f_bavail * (long long)vfs.f_frsize - cbLeaveFree;
            if (cbMore == 0) {
                result = "ok";
                break;
            }
            cbFill = std::max(0LL, cbFill + cbMore);
            std::string zeros((size_t)cbFill, '\0');
            if (ftruncate(fd, 0) != 0 ||
                pwrite(fd, zeros.data(), zeros.size(), 0) != (ssize_t)zeros.size())
                break;
        }
        if (fd >= 0) (void)close(fd);
        (void)VEXABootPartitionLock();
        return result;
    });
}

// A boot partition with no room for a second copy of an image beside the old
// one still takes an update whose images fit where the old ones are: each is
// written in place (the backup folder holds the old set meanwhile).
TEST(UpdateOnTightBootPartition, ImagesWithoutRoomBesideAreWrittenInPlace)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    InstallImagesOfTheSameSizes(a);
    a.AddProgramRule("/bin/cp", FillingFirst({"zImage", "/tmp/bootmnt/."}, "/tmp/bootmnt"));

    applsim::RunResult r = a.RunUpdater({});

    ExpectKernelWrittenInPlace(a, r);
}

// Free blocks alone cannot say whether a copy fits beside the old file (a
// new file also needs its indirect blocks): on a partition without reserved
// blocks left with 2 KiB more room than a 1 MiB kernel, the copy beside
// fails for want of room, and the kernel is written in place. The copy's
// failure is read the same whatever language the update service's
// environment gives the copy program, and its own message is logged.
struct ServiceLocale {
    const char *name;
    std::vector<std::string> environment;
};
void PrintTo(const ServiceLocale &c, std::ostream *os)
{
    *os << c.name;
}

class UpdateOnTightBootPartitionIn : public ::testing::TestWithParam<ServiceLocale> {};

TEST_P(UpdateOnTightBootPartitionIn, CopyBesideThatRunsOutOfRoomIsWrittenInPlace)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.bootPartitionReserved = false;
    desc.bootFiles["zImage"] = OneMiBKernel();
    Appliance a(desc);
    InstallImagesOfTheSameSizes(a);
    const long long cbKernel = (long long)PatchFile(a, "zImage").size();
    // A filler leaves the kernel's size and 2 KiB free.
    ASSERT_EQ("ok", FillBootPartition(a, "filler", cbKernel + 2048));
    applsim::UpdaterStart start;
    start.environment = GetParam().environment;

    applsim::RunResult r = a.RunUpdater({}, start);

    ExpectKernelWrittenInPlace(a, r);
    EXPECT_TRUE(
        Logged(a, "Cmd [/bin/cp -f 'zImage' '/tmp/bootmnt/.zImage.new'] fail, ret = 1 [/bin/cp: "))
        << Join(SyslogMessages(a), "\n");
    EXPECT_TRUE(Logged(a, "No space left on device]")) << Join(SyslogMessages(a), "\n");
}

INSTANTIATE_TEST_SUITE_P(ServiceEnvironment, UpdateOnTightBootPartitionIn,
                         ::testing::Values(ServiceLocale{"PathOnly", {}},
                                           // No German locale here, but with these two the copy
                                           // program's messages are German.
                                           ServiceLocale{"GermanMessages",
                                                         {"LANGUAGE=de", "LC_ALL=C.UTF-8"}}),
                         [](const auto &info) { return std::string(info.param.name); });

// A run stopped by a power cut during its install leaves its copy beside an
// image behind (".rd.gz.new" here: all the room but half the kernel). The next
// update removes such copies first, so that its own fit beside the old
// images; a file that merely looks alike is kept.
TEST(UpdateOnTightBootPartition, LeftoverCopiesOfAStoppedRunAreRemovedFirst)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.bootPartitionReserved = false;
    desc.bootFiles["zImage"] = OneMiBKernel();
    desc.bootFiles[".zImage.new"] = "a kernel copy cut short";
    desc.bootFiles["rd.gz.new"] = "not a copy of the tool's\n";
    Appliance a(desc);
    InstallImagesOfTheSameSizes(a);
    const long long cbKernel = (long long)PatchFile(a, "zImage").size();
    ASSERT_EQ("ok", FillBootPartition(a, ".rd.gz.new", cbKernel / 2));

    applsim::RunResult r = a.RunUpdater({});

    EXPECT_EQ(0, r.exitStatus) << Join(SyslogMessages(a), "\n");
    EXPECT_TRUE(Logged(a, "removed a leftover /tmp/bootmnt/.rd.gz.new"));
    EXPECT_TRUE(Logged(a, "removed a leftover /tmp/bootmnt/.zImage.new"));
    EXPECT_FALSE(Logged(a, "no room for a second copy"));
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.vexa"})
        EXPECT_SAME_BYTES(PatchFile(a, name), a.PartitionFile("vexaboot2", name), name);
    EXPECT_EQ("not a copy of the tool's\n", a.PartitionFile("vexaboot2", "rd.gz.new"));
    EXPECT_EQ(0, CheckDirInside(a, VEXA_BOOT_MOUNT_POINT));
    ExpectNoTemporaryBootFiles(a);
    ExpectBootLockFree(a);
}

// Runs a program on this machine; its exit status.
int HostRun(const std::string &cmd)
{
    return WEXITSTATUS(system((cmd + " >/dev/null 2>&1").c_str()));
}

// A power cut after a copy beside the kernel was flushed but before its
// directory was, under an ext2 driver that does not write a new file's name
// with its bytes, leaves a whole copy that no name points to on a partition
// marked not clean (built here with debugfs: the copy written, then its name
// taken away). The next update's check reconnects it into lost+found, where
// it would keep a kernel's worth of room for good on a tight partition; it
// is removed, and the new set fits beside the old one again.
TEST(UpdateOnTightBootPartition, NamelessCopyThatTheCheckReconnectsIsRemoved)
{
    APPLTEST_REQUIRE_APPLIANCE();
    char dir[] = "/tmp/nameless-copy-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir) != nullptr);
    const std::string image = std::string(dir) + "/vexaboot2.img";
    const std::string copy = std::string(dir) + "/copy";
    {
        ApplianceDesc desc;
        desc.bootPartitionReserved = false;
        desc.bootFiles["zImage"] = OneMiBKernel();
        Appliance first(desc);
        const long long cbKernel = (long long)first.PartitionFile("vexaboot2", "zImage").size();
        // Room for the nameless copy and half a kernel more.
        ASSERT_EQ("ok", FillBootPartition(first, "filler", cbKernel + cbKernel / 2));
        applsim::CopySparseFile(first.PartitionImage("vexaboot2"), image);
        std::ofstream(copy, std::ios::binary) << first.PartitionFile("vexaboot2", "zImage");
    }
    ASSERT_EQ(0, HostRun("/sbin/debugfs -w -R 'write " + copy + " .zImage.new' '" + image + "'"));
    ASSERT_EQ(0, HostRun("/sbin/debugfs -w -R 'unlink .zImage.new' '" + image + "'"));
    ASSERT_EQ(0, HostRun("/sbin/debugfs -w -R 'ssv state 0' '" + image + "'"));
    ASSERT_NE(0, HostRun("/sbin/e2fsck -fn '" + image + "'")) << "the copy should have no name";

    ApplianceDesc desc;
    desc.diskImages["vexaboot2"] = image;
    Appliance a(desc);
    InstallImagesOfTheSameSizes(a);

    applsim::RunResult r = a.RunUpdater({});

    EXPECT_EQ(0, r.exitStatus) << Join(SyslogMessages(a), "\n");
    EXPECT_TRUE(Logged(a, "/dev/vexaboot2 was not unmounted cleanly; checking it"));
    EXPECT_TRUE(Logged(a, "removed /tmp/bootmnt/lost+found/#")) << Join(SyslogMessages(a), "\n");
    EXPECT_FALSE(Logged(a, "writing it in place"));
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.vexa"})
        EXPECT_SAME_BYTES(PatchFile(a, name), a.PartitionFile("vexaboot2", name), name);
    EXPECT_EQ(std::vector<std::string>{}, a.PartitionDir("vexaboot2", "/lost+found"));
    EXPECT_EQ(0, CheckDirInside(a, VEXA_BOOT_MOUNT_POINT));
    ExpectNoTemporaryBootFiles(a);
    ExpectBootLockFree(a);
    EXPECT_EQ(0, HostRun("/sbin/e2fsck -fn '" + a.PartitionImage("vexaboot2") + "'"));
    (void)system((std::string("rm -rf '") + dir + "'").c_str());
}

}  // namespace
