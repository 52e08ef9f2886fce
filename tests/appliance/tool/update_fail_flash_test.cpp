// The whole update failing once the flash update has begun (phases "P" and
// "C"): each cause ends with its status and record, and where the images
// were already replaced the old ones are back byte for byte with nothing
// staged, except where the run may not roll back (a group update, a boot
// partition that cannot be unlocked again).
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/boot.h"
#include "update_failure_support.h"

namespace {

using applsim::PatchDesc;
using namespace appltest;

int Installs(const Appliance &a)
{
    // Each install attempt copies the new kernel to its hidden staging name on the mounted boot
    // partition once, so this count is the number of tries: 5 means the first try plus the retries
    // 0 to 4.
    return CountCalls(a, "/bin/cp", {"-f", "zImage", "/tmp/bootmnt/.zImage.new"});
}

class UpdateFailsInFlash : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UpdateFailsInFlash, EndsWithItsStatus)
{
    APPLTEST_REQUIRE_APPLIANCE();
    RunFailureCase(GetParam());
}

// Only a call whose arguments equal these exactly is answered, with exit status 1, so one chosen
// step fails while the same program's other calls are not matched by this rule.
applsim::ProgramRule Exactly(const std::vector<std::string> &args)
{
    applsim::ProgramRule rule;
    rule.match = applsim::ProgramRule::kArgs;
    rule.args = args;
    rule.answer.exitCode = 1;
    return rule;
}

// Each case gives the exit status and the phase letter of the last record it must end with, and
// what the boot images must look like afterwards. Its hooks shape the appliance, the patch or the
// command line, the log lines must appear, and check adds what is particular to the case.
const FailureCase kCases[] = {
    {.szName = "BackupOfCurrentImagesFails",
     .status = 15,
     .phase = 'P',
     .boot = FailureCase::kUntouched,
     .arrange =
         [](Appliance &a) {
             // The copy of the current kernel into the backup folder fails before anything is
             // installed, so the zero installs checked below show the flash was never touched.
             a.AddProgramRule("/bin/cp", Failing({"/tmp/bootmnt/zImage", "vexab@ckup"}));
         },
     .lines = {"failed to backup images"},
     .check = [](Appliance &a) { EXPECT_EQ(0, Installs(a)); }},
    {.szName = "InstallFailsRestoresAtOnce",
     .status = 16,
     .phase = 'P',
     .boot = FailureCase::kRestored,
     .arrange =
         [](Appliance &a) {
             // The kernel is already copied when the checksum list's copy fails, so the old images
             // must be put back at once rather than after any retries.
             a.AddProgramRule("/bin/cp", Exactly({"-f", "grub_cksum.vexa",
                                                  "/tmp/bootmnt/.grub_cksum.vexa.new"}));
         },
     .lines = {"fail to install patch.", "failed to install images"}},
    {.szName = "BootImageTableMissesRequiredFile",
     .status = 19,
     .phase = 'P',
     .boot = FailureCase::kUntouched,
     .patch = [](PatchDesc &p) { p.files["rd.gz"] = kAbsent; },
     .lines = {"Lake of rd.gz for upgrade", "fail to initialize patch info"}},
    {.szName = "BootPartitionCannotBeUnlocked",
     .status = 21,
     .phase = 'P',
     .boot = FailureCase::kUntouched,
     .arrange =
         [](Appliance &a) {
             // The first three "-p" calls pass and the fourth, the one before the flash update,
             // does not; Installs then stays at 0.
             a.AddProgramRule("/bin/mkdir", Failing({"/tmp/bootmnt"}));
             // The three removals of old tool archives still get through.
             a.AddProgramRule("/bin/mkdir", PassingFirst({"-p", "/tmp/bootmnt"}, 3));
         },
     .lines = {"fail to unlock boot partition"},
     .check = [](Appliance &a) { EXPECT_EQ(0, Installs(a)); }},
    {.szName = "BootPartitionCannotBeUnlockedForVerification",
     .status = 21,
     .phase = 'P',
     .boot = FailureCase::kNewImages,
     .arrange =
         [](Appliance &a) {
             a.AddProgramRule("/bin/mkdir", Failing({"/tmp/bootmnt"}));
             // With four passing, the flash update gets the partition and only the verification's
             // mount fails. The new images stay, and no restore is logged.
             a.AddProgramRule("/bin/mkdir", PassingFirst({"-p", "/tmp/bootmnt"}, 4));
         },
     .lines = {"fail to unlock boot partition"},
     .check = [](Appliance &a) { EXPECT_FALSE(Logged(a, "Restoring [")); }},
    {.szName = "VerificationFailsFiveTimesRollsBack",
     .status = 21,
     .phase = 'P',
     .boot = FailureCase::kRestored,
     .patch = [](PatchDesc &p) { p.corruptAfterChecksum = {"zImage"}; },
     .lines = {"failed to verify images, retry 4"},
     .check =
         [](Appliance &a) {
             // One install plus four retries, matching "retry 4". The backup folder is removed
             // once the old images are back.
             EXPECT_EQ(5, Installs(a));
             EXPECT_FALSE(a.Exists("/volume1/vexab@ckup"));
         }},
    {.szName = "RollbackCannotUnlockKeepsBackupForRepair",
     .status = 21,
     .phase = 'P',
     .boot = FailureCase::kNewImages,
     .patch = [](PatchDesc &p) { p.corruptAfterChecksum = {"zImage"}; },
     .arrange =
         [](Appliance &a) {
             // Three removals, the flash update and five verifications get
             // the partition; the rollback does not.
             a.AddProgramRule("/bin/mkdir", Failing({"/tmp/bootmnt"}));
             // The nine passing calls are 3 removals, 1 flash update and 5 verifications, so the
             // tenth, the rollback's, fails. Nothing is restored and the backup keeps the old
             // kernel.
             a.AddProgramRule("/bin/mkdir", PassingFirst({"-p", "/tmp/bootmnt"}, 9));
         },
     .lines = {"failed to verify images, retry 4", "fail to rollback flash (mount)"},
     .check =
         [](Appliance &a) {
             EXPECT_FALSE(Logged(a, "Restoring ["));
             EXPECT_TRUE(a.Exists("/volume1/vexab@ckup/zImage"));
         }},
    {.szName = "GroupUpdateVerificationFailsAtOnceWithoutRollback",
     .status = 21,
     .phase = 'P',
     .boot = FailureCase::kNewImages,
     .patch = [](PatchDesc &p) { p.corruptAfterChecksum = {"zImage"}; },
     .args = {"-g"},
     .lines = {"failed to verify images, retry 0"},
     .check =
         [](Appliance &a) {
             // A group update tries once: no "retry 1", and no rollback after the failure.
             EXPECT_EQ(1, Installs(a));
             EXPECT_FALSE(Logged(a, "retry 1"));
             EXPECT_FALSE(Logged(a, "Restoring ["));
             // A group update keeps no backup.
             EXPECT_EQ(
                 0, CountCalls(a, "/bin/cp", {"-f", "/tmp/bootmnt/zImage", "/volume1/vexab@ckup"}));
             // The verification's own line names its function after the
             // prefix every line starts with.
             EXPECT_TRUE(std::regex_search(
                 appltest::SyslogText(a),
                 std::regex("(^|\n)boot_patch_verify\\.cpp:[0-9]+ "
                            "VEXABootVerifyPatch\\([0-9]+\\): fail to copy checksum file\\.\n")))
                 << appltest::SyslogText(a);
         }},
    {.szName = "FactoryPartitionUpdateFailsRollsBack",
     .status = 21,
     .phase = 'P',
     .boot = FailureCase::kRestored,
     .arrange =
         [](Appliance &a) {
             // Only the boot loader configuration's copy onto the EFI path fails. That failure is
             // retried up to "retry 4" before the rollback.
             a.AddProgramRule("/bin/cp",
                              Exactly({"-af", "VexaBootLoader.conf",
                                       "/tmp/bootmnt/EFI/boot/.VexaBootLoader.conf.new"}));
         },
     .lines = {"fail to upgrade factory partition", "failed to update factory partition, retry 4"}},
    {.szName = "GroupSpecialFactoryUpdateFailsWithoutRollback",
     .status = 21,
     .phase = 'P',
     .boot = FailureCase::kNewImages,
     .patch = [](PatchDesc &p) { p.updateFactory = true; },
     .arrange =
         [](Appliance &a) {
             // The ramdisk's copy fails while the factory partition is being refreshed in a group
             // update, so the new images are kept and nothing is rolled back.
             a.AddProgramRule("/bin/cp", Exactly({"-af", "rd.gz", "/tmp/bootmnt/.rd.gz.new"}));
         },
     .args = {"-g"},
     .lines = {"Failed to update rd.gz on vexaboot1", "fail to specially upgrade factory partition",
               "failed to specially update factory partition, retry 4"},
     .check =
         [](Appliance &a) {
             // The retries 0 to 4 each log one line.
             EXPECT_EQ(5, CountLogged(a, "failed to specially update factory partition, retry"));
             // Every one of those lines is logged at info priority, not as an error.
             for (const applsim::SyslogLine &line : a.Syslog())
                 if (line.text.find("failed to specially update factory partition") !=
                     std::string::npos) {
                     EXPECT_EQ(LOG_INFO, line.priority);
                 }
         }},
    {.szName = "BiosUpdateFailsRollsBack",
     .status = 21,
     .phase = 'P',
     .boot = FailureCase::kRestored,
     // No driver module on this model: the BIOS cannot be flashed.
     .patch = [](PatchDesc &p) { p.bios = true; },
     .lines = {"Bios upgrade needed file not exist, skip BIOS updating", "fail to upgrade BIOS"}},
    {.szName = "DecompressionFailsOnFullVolumeRollsBack",
     .status = 26,
     .phase = 'C',
     .boot = FailureCase::kRestored,
     .arrange =
         [](Appliance &a) {
             // The real xz runs, but the volume is filled, so decompression runs out of room in
             // phase "C" and ends with status 26.
             applsim::ProgramRule fill;
             fill.answer.fillDir = "/volume1";
             fill.answer.runReal = true;
             a.AddProgramRule("/usr/bin/xz", fill);
         },
     .args = {"-x"},
     .lines = {"Decompress hda1.tgz to VexaUpgrade.tar",
               "Fail to move/extract hda1 and packages!!"},
     .check =
         [](Appliance &a) {
             // Neither the partial archive nor the backup folder is left behind after the
             // rollback.
             EXPECT_FALSE(a.Exists("/volume1/VexaUpgrade.tar"));
             EXPECT_FALSE(a.Exists("/volume1/vexab@ckup"));
         }},
    {.szName = "MigrationBackupFailsOnDualHeadRollsBack",
     .status = 61,
     .phase = 'C',
     .boot = FailureCase::kRestored,
     .describe = [](ApplianceDesc &d) { d.defaultsConf["support_dual_head"] = "yes"; },
     .patch = [](PatchDesc &p) { p.notInChecksum = {"grub.conf"}; },
     .lines = {"failed to get checksum, file(grub.conf)", "Failed to backup image"},
     .check = [](Appliance &a) { EXPECT_TRUE(a.Calls("/usr/bin/xz").empty()); }},
};

// Each instance is named by its case's szName, so those names must be unique and valid test names.
INSTANTIATE_TEST_SUITE_P(Table, UpdateFailsInFlash, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                             return std::string(info.param.szName);
                         });

// A checksum list missing grub.conf without dual head support logs the recover-patch backup
// failure, yet the update still completes with status 0 and stages the archive.
TEST(UpdateMigration, BackupFailureWithoutDualHeadOnlyLogs)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    PatchDesc patch;
    patch.notInChecksum = {"grub.conf"};
    a.InstallPatchDesc(kDefaultPatchDir, patch);

    applsim::RunResult r = a.RunUpdater({});

    EXPECT_EQ(0, r.exitStatus) << Join(SyslogMessages(a), "\n");
    EXPECT_TRUE(Logged(a, "fail to back up image to /tmpRoot/.vexa/patch"));
    EXPECT_FALSE(Logged(a, "Failed to backup image"));
    EXPECT_EQ(std::vector<std::string>{"VexaUpgrade.tar"}, StagedNames(a));
    ExpectBootLockFree(a);
}

}  // namespace

// A rollback that cannot put every old image back keeps the backup folder:
// it may hold the only whole copy of the old kernel left.
TEST(UpdateRollback, RestoreThatFailsKeepsTheBackupFolder)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    PatchDesc patch;
    patch.corruptAfterChecksum = {"zImage"};
    a.InstallPatchDesc(kDefaultPatchDir, patch);
    // The boot images as they were before the run, compared below with what is left after it.
    const auto before = BootImages(a);
    // Only the rollback's copy of the backed-up kernel back onto the partition fails. The other
    // restores go ahead.
    a.AddProgramRule("/bin/cp", Failing({"vexab@ckup/zImage", "/tmp/bootmnt/.zImage.new"}));

    applsim::RunResult r = a.RunUpdater({});

    EXPECT_EQ(21, r.exitStatus) << Join(SyslogMessages(a), "\n");
    ExpectFailureTail(a, 21, 'P');
    EXPECT_TRUE(Logged(a, "fail to rollback flash (restore)"));
    // The backup still holds the old kernel byte for byte, while rd.gz was put back on the
    // partition.
    EXPECT_EQ(before.at("zImage"), a.ReadFile("/volume1/vexab@ckup/zImage"));
    EXPECT_EQ(before.at("rd.gz"), a.PartitionFile("vexaboot2", "rd.gz"));
    // Nothing may stay staged on the volume after the failed run.
    EXPECT_TRUE(StagedNames(a).empty());
    ExpectBootLockFree(a);
}
