// Boot images on the simulated appliance: init, backup, install, verify and
// restore of the boot files on a real ext2 boot partition mounted at
// "/tmp/bootmnt", with a patch made by the simulator's patch builder, and the
// removal of a single file from the boot partition.
//
// Bodies run inside the appliance as the flash update runs them: from the
// patch directory, between an unlock and a lock of the boot partition. What
// they leave is read from the partition image afterwards.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appliance.h"
#include "appliance_test.h"
#include "boot/boot.h"
#include "common/settings.h"
#include "syscall_fault.h"
#include "vexasdk.h"

namespace {

using namespace appltest;

using ::testing::HasSubstr;
using ::testing::Not;

struct FlashOptions {
    bool backup = true;
    bool install = true;
    bool verify = true;
    bool restore = false;
    int smallUpdate = 0;
    bool emmc = false;
    std::string volume = "/volume1";
};

// Runs the boot image steps inside the appliance and reports each result as
// "init=0 backup=0 ...". A step is skipped once one before it failed.
std::string FlashSteps(Appliance &appl, const FlashOptions &opt)
{
    return Inside(appl, [&]() -> std::string {
        if (chdir(kDefaultPatchDir) != 0) return "no patch directory";
        blEmmcBoot = opt.emmc;
        snprintf(szUpgradeVolume, sizeof(szUpgradeVolume), "%s", opt.volume.c_str());
        snprintf(szPatchDir, sizeof(szPatchDir), "%s", kDefaultPatchDir);
        // The volume may not exist yet on the appliance (a name with quotes).
        for (size_t at = opt.volume.find('/', 1); at != std::string::npos;
             at = opt.volume.find('/', at + 1))
            (void)mkdir(opt.volume.substr(0, at).c_str(), 0755);
        if (mkdir(opt.volume.c_str(), 0755) != 0 && errno != EEXIST) return "no volume";

        VEXA_BOOT_IMAGE table[UPDT_BOOT_IMAGE_COUNT];
        memcpy(table, gBootImageTemplate, sizeof(table));
        if (VEXABootPartitionUnlock() != 0) return "unlock failed";
        std::string report;
        int ret = VEXABootInitPatch(table, UPDT_BOOT_IMAGE_COUNT);
        report += "init=" + std::to_string(ret);
        if (ret == 0 && opt.backup) {
            ret = VEXABootBackupPatch(table, UPDT_BOOT_IMAGE_COUNT);
            report += " backup=" + std::to_string(ret);
        }
        if (ret == 0 && opt.install) {
            ret = VEXABootInstallPatch(table, UPDT_BOOT_IMAGE_COUNT, opt.smallUpdate);
            report += " install=" + std::to_string(ret);
        }
        if (ret == 0 && opt.verify) {
            ret = VEXABootVerifyPatch(VEXA_BOOT_MOUNT_POINT);
            report += " verify=" + std::to_string(ret);
        }
        if (opt.restore)
            report +=
                " restore=" + std::to_string(VEXABootRestorePatch(table, UPDT_BOOT_IMAGE_COUNT));
        (void)VEXABootPartitionLock();
        return report;
    });
}

// The boot partition's files that a boot image step may touch.
const std::vector<std::string> kBootNames = {"zImage",  "rd.gz",         "grub_cksum.vexa",
                                             "vendor",  "checksum.vexa", "hda1.tgz",
                                             "updater", "VERSION"};

std::map<std::string, std::string> BootContents(const Appliance &appl)
{
    std::map<std::string, std::string> files;
    for (const std::string &name : kBootNames)
        if (appl.PartitionHasFile("vexaboot2", name))
            files[name] = appl.PartitionFile("vexaboot2", name);
    return files;
}

// Names whose contents differ between two sets of boot files ("" when the
// same), so that a failure does not print kernel images.
std::string Differences(const std::map<std::string, std::string> &want,
                        const std::map<std::string, std::string> &got)
{
    std::string diff;
    for (const std::string &name : kBootNames) {
        auto w = want.find(name), g = got.find(name);
        if (w == want.end() && g == got.end()) continue;
        if (w == want.end())
            diff += " +" + name;
        else if (g == got.end())
            diff += " -" + name;
        else if (w->second != g->second)
            diff += " ~" + name;
    }
    return diff;
}

// Whether a file of the partition holds exactly `want`, without printing it.
::testing::AssertionResult SameBytes(const std::string &want, const std::string &got)
{
    if (want == got) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "contents differ (" << want.size() << " bytes wanted, " << got.size() << " found)";
}

ApplianceDesc WithOldCompanions()
{
    // A boot partition that an older update left the archive, the tool and
    // the version file on.
    ApplianceDesc desc;
    desc.bootFiles = {
        {"hda1.tgz", "old archive\n"}, {"updater", "old tool\n"}, {"VERSION", "old version\n"}};
    return desc;
}

// ---------------------------------------------------------------------------

TEST(BootPatchInit, MissingRequiredFileStopsBeforeAnythingChanges)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl;
    appl.InstallPatch(kDefaultPatchDir);
    const auto before = BootContents(appl);

    for (const char *szName : {"zImage", "rd.gz", "grub_cksum.vexa"}) {
        SCOPED_TRACE(szName);
        const std::string path = std::string(kDefaultPatchDir) + "/" + szName;
        const std::string content = appl.ReadFile(path);
        appl.Remove(path);
        appl.ClearSyslog();

        FlashOptions opt;
        EXPECT_EQ("init=-1", FlashSteps(appl, opt));
        EXPECT_THAT(SyslogText(appl), HasSubstr(std::string("Lake of ") + szName + " for upgrade"));
        appl.WriteFile(path, content);
    }
    EXPECT_EQ("", Differences(before, BootContents(appl)));
    EXPECT_FALSE(appl.Exists("/volume1/vexab@ckup"));
}

TEST(BootPatchInit, PatchFileThatCannotBeStatedStopsWithItsFunctionNamed)
{
    // The patch file is there but its size cannot be read: the line names
    // the function after the prefix every line starts with.
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl;
    appl.InstallPatch(kDefaultPatchDir);
    std::string got = Inside(appl, []() -> std::string {
        if (chdir(kDefaultPatchDir) != 0 || VEXABootPartitionUnlock() != 0)
            return "no patch or no boot partition";
        int failed = appltest::WithFailingSystemCall(SYS_newfstatat, EIO, -1, 0, [] {
            VEXA_BOOT_IMAGE table[UPDT_BOOT_IMAGE_COUNT];
            memcpy(table, gBootImageTemplate, sizeof(table));
            return VEXABootInitPatch(table, UPDT_BOOT_IMAGE_COUNT) == -1 ? 1 : 0;
        });
        (void)VEXABootPartitionLock();
        return "init failed=" + std::to_string(failed);
    });
    EXPECT_EQ("init failed=1", got);
    EXPECT_THAT(
        SyslogText(appl),
        ::testing::ContainsRegex("(^|\n)boot_patch_init\\.cpp:[0-9]+ "
                                 "VEXABootInitPatch\\([0-9]+\\): failed to stat file zImage\n"));
}

TEST(BootPatchInstall, BackupInstallVerifyWritesThePatchImagesAndTheirLines)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl;
    appl.InstallPatch(kDefaultPatchDir);
    const auto before = BootContents(appl);
    const std::string patchList = appl.ReadFile(std::string(kDefaultPatchDir) + "/checksum.vexa");
    // Whatever waits at the temporary list's name in /tmp must not receive
    // the lines.
    appl.WriteFile("/etc/victim", "keep me\n");
    ASSERT_EQ(0, appl.RunInside([] { return symlink("/etc/victim", "/tmp/checksum.vexa.tmp"); }));

    EXPECT_EQ("init=0 backup=0 install=0 verify=0", FlashSteps(appl, FlashOptions{}));
    EXPECT_EQ("keep me\n", appl.ReadFile("/etc/victim"));

    for (const char *szName : {"zImage", "rd.gz", "grub_cksum.vexa"}) {
        EXPECT_TRUE(SameBytes(appl.ReadFile(std::string(kDefaultPatchDir) + "/" + szName),
                              appl.PartitionFile("vexaboot2", szName)))
            << szName;
        // The backup holds what the partition had.
        EXPECT_TRUE(SameBytes(before.at(szName),
                              appl.ReadFile(std::string("/volume1/vexab@ckup/") + szName)))
            << szName;
    }
    EXPECT_EQ(before.at("checksum.vexa"), appl.ReadFile("/volume1/vexab@ckup/checksum.vexa"));
    // Only the lines of the files copied, in table order; the patch's list
    // itself is never copied.
    const std::string list = appl.PartitionFile("vexaboot2", "checksum.vexa");
    EXPECT_EQ(LinesFor(patchList, {"zImage", "rd.gz", "grub_cksum.vexa"}), list);
    EXPECT_NE(patchList, list);
    EXPECT_THAT(list, Not(HasSubstr("hda1.tgz")));
    EXPECT_THAT(SyslogText(appl), HasSubstr("checksum file updated by ["));
    // One grep per copied file collected those lines.
    EXPECT_EQ(3u, appl.Calls("/bin/grep").size());
}

TEST(BootPatchInstall, PatchWithoutVenderLeavesVendorAlone)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl;
    appl.InstallPatch(kDefaultPatchDir);
    ASSERT_FALSE(appl.Exists(std::string(kDefaultPatchDir) + "/vender"));
    const std::string vendor = appl.PartitionFile("vexaboot2", "vendor");
    ASSERT_FALSE(vendor.empty());

    FlashOptions opt;
    opt.restore = true;
    EXPECT_EQ("init=0 backup=0 install=0 verify=0 restore=0", FlashSteps(appl, opt));

    EXPECT_EQ(vendor, appl.PartitionFile("vexaboot2", "vendor"));
    EXPECT_FALSE(appl.Exists("/volume1/vexab@ckup/vendor"));
    EXPECT_FALSE(appl.PartitionHasFile("vexaboot2", "vender"));
    EXPECT_THAT(SyslogText(appl), HasSubstr("Skip restoring [vendor]"));
}

TEST(BootPatchInstall, WithoutEmmcBootTheUpdateOnlyFilesLeaveThePartitionAndComeBackOnRestore)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl(WithOldCompanions());
    appl.InstallPatch(kDefaultPatchDir);
    appl.WriteFile(std::string(kDefaultPatchDir) + "/updater", "new tool\n", 0755);
    const auto before = BootContents(appl);
    ASSERT_EQ(1u, before.count("hda1.tgz"));

    FlashOptions opt;
    EXPECT_EQ("init=0 backup=0 install=0 verify=0", FlashSteps(appl, opt));
    for (const char *szName : {"hda1.tgz", "updater", "VERSION"}) {
        EXPECT_FALSE(appl.PartitionHasFile("vexaboot2", szName)) << szName;
        EXPECT_EQ(before.at(szName), appl.ReadFile(std::string("/volume1/vexab@ckup/") + szName))
            << szName;
    }
    EXPECT_THAT(appl.PartitionFile("vexaboot2", "checksum.vexa"), Not(HasSubstr("hda1.tgz")));
    EXPECT_THAT(SyslogText(appl), HasSubstr("file [/tmp/bootmnt/hda1.tgz] is being removed"));
    EXPECT_THAT(SyslogText(appl), Not(HasSubstr("file [hda1.tgz] is being copied")));

    // Rollback: every old file back byte for byte.
    opt.backup = opt.install = opt.verify = false;
    opt.restore = true;
    EXPECT_EQ("init=0 restore=0", FlashSteps(appl, opt));
    EXPECT_EQ("", Differences(before, BootContents(appl)));
}

TEST(BootPatchInstall, EmmcBootCopiesTheArchiveWithItsLineAndRestoreRemovesIt)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl;
    appl.InstallPatch(kDefaultPatchDir);
    const auto before = BootContents(appl);
    ASSERT_EQ(0u, before.count("hda1.tgz"));
    const std::string patchList = appl.ReadFile(std::string(kDefaultPatchDir) + "/checksum.vexa");

    FlashOptions opt;
    opt.emmc = true;
    EXPECT_EQ("init=0 backup=0 install=0 verify=0", FlashSteps(appl, opt));
    EXPECT_TRUE(SameBytes(appl.ReadFile(std::string(kDefaultPatchDir) + "/hda1.tgz"),
                          appl.PartitionFile("vexaboot2", "hda1.tgz")));
    EXPECT_EQ(LinesFor(patchList, {"zImage", "rd.gz", "grub_cksum.vexa", "hda1.tgz"}),
              appl.PartitionFile("vexaboot2", "checksum.vexa"));
    EXPECT_FALSE(appl.PartitionHasFile("vexaboot2", "VERSION"));

    // The partition never had the archive: no backup, so restore deletes it.
    appl.ClearSyslog();
    opt.backup = opt.install = opt.verify = false;
    opt.restore = true;
    EXPECT_EQ("init=0 restore=0", FlashSteps(appl, opt));
    EXPECT_EQ("", Differences(before, BootContents(appl)));
    EXPECT_THAT(SyslogText(appl), HasSubstr("Removing file [/tmp/bootmnt/hda1.tgz], result[0]"));
}

TEST(BootPatchRestore, FileThePartitionNeverHadIsAlreadyRestored)
{
    // Without eMMC boot the archive is removed, not copied, so at rollback it
    // is neither backed up nor on the partition: that is its old state.
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl;
    appl.InstallPatch(kDefaultPatchDir);
    const auto before = BootContents(appl);

    FlashOptions opt;
    opt.restore = true;
    EXPECT_EQ("init=0 backup=0 install=0 verify=0 restore=0", FlashSteps(appl, opt));
    EXPECT_EQ("", Differences(before, BootContents(appl)));
    const std::string logs = SyslogText(appl);
    EXPECT_THAT(logs, HasSubstr("Removing file [/tmp/bootmnt/hda1.tgz], result[0]"));
    EXPECT_THAT(logs, Not(HasSubstr("fail, remove it from vexaboot")));
}

TEST(BootPatchInstall, SmallUpdateKeepsTheOldListAndRunsNoGrep)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl(WithOldCompanions());
    appl.InstallPatch(kDefaultPatchDir);
    const std::string oldList = appl.PartitionFile("vexaboot2", "checksum.vexa");

    FlashOptions opt;
    opt.smallUpdate = 1;
    opt.verify = false;
    EXPECT_EQ("init=0 backup=0 install=0", FlashSteps(appl, opt));

    EXPECT_EQ(oldList, appl.PartitionFile("vexaboot2", "checksum.vexa"));
    EXPECT_TRUE(SameBytes(appl.ReadFile(std::string(kDefaultPatchDir) + "/zImage"),
                          appl.PartitionFile("vexaboot2", "zImage")));
    EXPECT_FALSE(appl.PartitionHasFile("vexaboot2", "hda1.tgz"));
    EXPECT_TRUE(appl.Calls("/bin/grep").empty());
    EXPECT_THAT(SyslogText(appl), Not(HasSubstr("checksum generated by")));
}

TEST(BootPatchInstall, FailingCopyFailsTheInstall)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl;
    appl.InstallPatch(kDefaultPatchDir);
    appl.SetProgramCall("/bin/cp", {"-f", "rd.gz", "/tmp/bootmnt/.rd.gz.new"}, 1);

    FlashOptions opt;
    EXPECT_EQ("init=0 backup=0 install=-1", FlashSteps(appl, opt));
    EXPECT_THAT(SyslogText(appl), HasSubstr("fail to install patch."));
    // The install stops at the failing file.
    EXPECT_THAT(SyslogText(appl), Not(HasSubstr("file [grub_cksum.vexa] is being copied")));
}

// ---------------------------------------------------------------------------
// Names from outside in command lines: a volume path that carries quotes,
// blanks, a command substitution or a command separator is only ever a path.
// ---------------------------------------------------------------------------

class BootPatchVolumeQuoting : public ::testing::TestWithParam<const char *> {};

TEST_P(BootPatchVolumeQuoting, BackupInstallRestoreWorkAndRunNothingElse)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const std::string volume = GetParam();
    ASSERT_LT(volume.size(), sizeof(szUpgradeVolume)) << "must fit the setting";
    Appliance appl;
    appl.InstallPatch(kDefaultPatchDir);
    const auto before = BootContents(appl);

    FlashOptions opt;
    opt.volume = volume;
    opt.restore = true;
    EXPECT_EQ("init=0 backup=0 install=0 verify=0 restore=0", FlashSteps(appl, opt));
    EXPECT_TRUE(SameBytes(before.at("zImage"), appl.ReadFile(volume + "/vexab@ckup/zImage")));
    EXPECT_EQ("", Differences(before, BootContents(appl)));
    EXPECT_FALSE(appl.Exists("/tmp/pwned"));
}

INSTANTIATE_TEST_SUITE_P(Volumes, BootPatchVolumeQuoting,
                         ::testing::Values("/vq/it's a $(touch /tmp/pwned)",
                                           "/vq/\"; touch /tmp/pwned; \"",
                                           "/vq/`touch /tmp/pwned`\\"));

// ---------------------------------------------------------------------------
// UPDTBootRemoveFile
// ---------------------------------------------------------------------------

struct RemoveCase {
    const char *name;
    bool present;
};
void PrintTo(const RemoveCase &c, std::ostream *os)
{
    *os << c.name;
}

class BootRemoveFile : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(BootRemoveFile, UnlocksRemovesWhatIsThereAndLocks)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const RemoveCase &tc = GetParam();
    ApplianceDesc desc;
    if (tc.present) desc.bootFiles = {{"old.tgz", "obsolete\n"}};
    Appliance appl(desc);
    const int count0 = appl.InstallFlagCount();

    std::string got =
        Inside(appl, []() -> std::string { return std::to_string(UPDTBootRemoveFile("old.tgz")); });

    EXPECT_EQ("0", got);
    EXPECT_FALSE(appl.PartitionHasFile("vexaboot2", "old.tgz"));
    EXPECT_TRUE(appl.PartitionHasFile("vexaboot2", "zImage"));
    size_t nRm = 0;
    for (const auto &argv : appl.Calls("/bin/rm"))
        for (const auto &arg : argv)
            if (arg.find("old.tgz") != std::string::npos) ++nRm;
    // Nothing to remove: no command at all.
    EXPECT_EQ(tc.present ? 1u : 0u, nRm);
    // Locked again: lock free, count back, nothing mounted.
    EXPECT_EQ(1, appl.SemaphoreValue());
    EXPECT_EQ(count0, appl.InstallFlagCount());
    for (const auto &line : appl.Mounts()) EXPECT_THAT(line, Not(HasSubstr(" /tmp/bootmnt ")));
}

INSTANTIATE_TEST_SUITE_P(Files, BootRemoveFile,
                         ::testing::Values(RemoveCase{"Absent", false},
                                           RemoveCase{"Present", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
