// The whole update with commands failing at steps whose failure is only
// logged: the patch's own scripts, the removal of old tool archives, the
// boot partition's check before the backup, the copy of a missing boot
// loader version file, the BIOS driver's unloading, the clearing and
// unmounting around the migration backup, the moves of the extras and the
// removal of the backup folder. Each run still completes: status 0, the new images on the boot
// partition verifying against its checksum list, the root archive staged, the boot lock free, and
// the failure in syslog.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update_failure_support.h"

namespace {

using applsim::PatchDesc;
using namespace appltest;

const char kBackup[] = "/volume1/vexab@ckup";

struct LoggedCase {
    const char *szName;
    std::function<void(ApplianceDesc &)> describe = nullptr;
    std::function<void(PatchDesc &)> patch = nullptr;
    std::function<void(Appliance &)> arrange = nullptr;
    std::vector<std::string> lines = {};  // syslog lines the failure logs
    std::function<void(Appliance &)> check = nullptr;
    // A failed unmount of the system partition leaves it mounted; nothing
    // else may stay mounted.
    bool blRootStaysMounted = false;
};

std::ostream &operator<<(std::ostream &os, const LoggedCase &c)
{
    return os << c.szName;
}

void RunLoggedCase(const LoggedCase &c)
{
    ApplianceDesc desc;
    if (c.describe) c.describe(desc);
    Appliance a(desc);
    PatchDesc patch;
    if (c.patch) c.patch(patch);
    a.InstallPatchDesc(kDefaultPatchDir, patch);
    if (c.arrange) c.arrange(a);

    applsim::RunResult r = a.RunUpdater({});

    EXPECT_EQ(0, r.exitStatus) << r.err << Join(SyslogMessages(a), "\n");
    EXPECT_TRUE(Logged(a, "Congratulations!! The update has been completed!!"))
        << Join(SyslogMessages(a), "\n");
    EXPECT_FALSE(Logged(a, "Failed to accomplish the update!"));
    EXPECT_EQ("R0", RecordName(a.Progress())) << a.Progress();
    for (const std::string &line : c.lines)
        EXPECT_TRUE(Logged(a, line)) << line << "\n" << Join(SyslogMessages(a), "\n");

    const auto after = BootImages(a);
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.vexa"})
        EXPECT_SAME_BYTES(a.ReadFile(std::string(kDefaultPatchDir) + "/" + name), after.at(name),
                          name);
    EXPECT_EQ(0, CheckDirInside(a, "/tmp/bootmnt"));
    ExpectNoTemporaryBootFiles(a);
    EXPECT_TRUE(a.Exists("/volume1/VexaUpgrade.tar"));

    if (c.blRootStaysMounted) {
        int sem = a.SemaphoreValue();
        EXPECT_TRUE(sem == 1 || sem == -1) << "semaphore " << sem;
        EXPECT_EQ(0, a.InstallFlagCount()) << a.InstallFlagWrites();
        EXPECT_FALSE(appltest::MountedOn(a, "/tmp/bootmnt"));
    } else {
        ExpectBootLockFree(a);
    }
    if (c.check) c.check(a);
}

class UpdateLogsFailure : public ::testing::TestWithParam<LoggedCase> {};

TEST_P(UpdateLogsFailure, AndCompletes)
{
    APPLTEST_REQUIRE_APPLIANCE();
    RunLoggedCase(GetParam());
}

void DriverPresent(Appliance &a)
{
    a.WriteFile("/lib/modules/phy_alloc_0803_x64.ko", "driver module\n");
}

// The steps of one phase whose failures are independent fail together in
// one run; each still shows its own line and leaves what it must.
const LoggedCase kCases[] = {
    {.szName = "FlashStartStepsFail",
     // The patch's own scripts (the boot loader script's exit code says
     // nothing), the removal of an old tool archive, and the check of the
     // boot partition before the backup (which only decides whether an
     // earlier backup is kept; with none, the backup is made).
     .describe = [](ApplianceDesc &d) { d.bootFiles["i211Tools.tgz"] = "old tool archive\n"; },
     .patch =
         [](PatchDesc &p) {
             p.manutil = true;
             p.ubootScript = true;
         },
     .arrange =
         [](Appliance &a) {
             a.SetProgram(std::string(kDefaultPatchDir) + "/updater_manutil", 1);
             a.SetProgram(std::string(kDefaultPatchDir) + "/uboot_do_upd.sh", 1);
             a.AddProgramRule("/bin/rm", FailingExactly({"-f", "/tmp/bootmnt/i211Tools.tgz"}));
             applsim::ProgramRule check = FailingExactly({"-o", "3", "/tmp/bootmnt/zImage"});
             check.times = 1;
             a.AddProgramRule("/usr/bin/cksum", check);
         },
     .lines = {"Fail to execute /volume1/upd@te/updater_manutil",
               "Failed to remove file:/tmp/bootmnt/i211Tools.tgz, Err[1]"},
     .check =
         [](Appliance &a) {
             EXPECT_EQ(1u, a.Calls(std::string(kDefaultPatchDir) + "/uboot_do_upd.sh").size());
             EXPECT_FALSE(Logged(a, "fail to check if the uboot update is needed"));
             EXPECT_EQ("old tool archive\n", a.PartitionFile("vexaboot2", "i211Tools.tgz"));
             EXPECT_EQ(1, CountCalls(a, "/bin/cp", {"-f", "/tmp/bootmnt/zImage", kBackup}));
         }},
    {.szName = "FactoryVersionCopyAndBiosDriverUnloadFail",
     // Without a readable installed version the factory partition counts as
     // current: its boot loader configuration stays. The flash utility's 4
     // asks for a reboot: a flash that worked.
     .describe = [](ApplianceDesc &d) { d.factoryFiles["GRUB_VER"] = kAbsent; },
     .patch = [](PatchDesc &p) { p.bios = true; },
     .arrange =
         [](Appliance &a) {
             a.AddProgramRule("/bin/cp",
                              FailingExactly({"-af", "GRUB_VER", "/tmp/bootmnt/.GRUB_VER.new"}));
             DriverPresent(a);
             a.SetProgram(std::string(kDefaultPatchDir) + "/H2OFFT-Lx64", 4);
             a.SetProgram("/sbin/rmmod", 1);
         },
     .lines = {"GRUB version file /tmp/bootmnt/GRUB_VER does not exist",
               "Failed to get old GRUB version"},
     .check =
         [](Appliance &a) {
             EXPECT_FALSE(a.PartitionHasFile("vexaboot1", "GRUB_VER"));
             EXPECT_NE(a.ReadFile(std::string(kDefaultPatchDir) + "/VexaBootLoader.conf"),
                       a.PartitionFile("vexaboot1", "EFI/boot/VexaBootLoader.conf"));
             EXPECT_FALSE(Logged(a, "fail to upgrade factory partition"));
             EXPECT_EQ(1u, a.Calls(std::string(kDefaultPatchDir) + "/H2OFFT-Lx64").size());
             EXPECT_EQ(1, CountCalls(a, "/sbin/rmmod", {"phy_alloc"}));
             EXPECT_FALSE(Logged(a, "fail to upgrade BIOS"));
         }},
    {.szName = "RecoverPatchClearingAndUnmountFail",
     // On a dual-head model, where a failed migration backup would end the
     // update: clearing the folder and unmounting are not part of that. The
     // system partition then stays mounted.
     .describe = [](ApplianceDesc &d) { d.defaultsConf["support_dual_head"] = "yes"; },
     .arrange =
         [](Appliance &a) {
             a.AddProgramRule("/bin/rm", FailingExactly({"-rf", "/tmpRoot/.vexa/patch"}));
             a.AddProgramRule("/bin/umount", FailingExactly({"-R", "/tmpRoot"}));
         },
     .lines = {"fail to clear vexa boot folder (/tmpRoot/.vexa/patch). WEXITSTATUS()=1",
               "successfully backup image for System Migration in path (/tmpRoot/.vexa/patch)."},
     .blRootStaysMounted = true},
    {.szName = "ExtrasMovesAndBackupRemovalFail",
     .patch =
         [](PatchDesc &p) {
             p.packages = true;
             p.indexdb = true;
             p.hdpack = true;
             p.sasTool = true;
         },
     .arrange =
         [](Appliance &a) {
             a.WriteFile("/volume1/sas_fw_upgrade_tool", "tool of an earlier update\n", 0755);
             a.AddProgramRule("/bin/rm", FailingExactly({"-rf", "/volume1/sas_fw_upgrade_tool"}));
             for (const char *name :
                  {"/packages", "/indexdb.txz", "/vexahdpack_img.txz", "/sas_fw_upgrade_tool"})
                 a.AddProgramRule("/bin/mv",
                                  Failing({std::string(kDefaultPatchDir) + name, "/volume1/"}));
             a.AddProgramRule("/bin/rm", FailingExactly({"-rf", kBackup}));
         },
     .lines =
         {"mv packages to /volume1/VexaUpgradePackages fail.",
          "mv indexdb.txz to /volume1/VexaUpgradeIndexdb.txz fail.",
          "mv vexahdpack_img.txz to /volume1/VexaUpgradeVexahdpackImg.txz fail.",
          "remove /volume1/sas_fw_upgrade_tool fail",
          "/bin/mv -f '/volume1/upd@te/sas_fw_upgrade_tool' '/volume1/sas_fw_upgrade_tool' fail.",
          "fail to remove /volume1/vexab@ckup"},
     .check =
         [](Appliance &a) {
             EXPECT_EQ((std::vector<std::string>{"VexaUpgrade.tar", "sas_fw_upgrade_tool"}),
                       StagedNames(a));
             EXPECT_EQ("tool of an earlier update\n", a.ReadFile("/volume1/sas_fw_upgrade_tool"));
             EXPECT_TRUE(a.Exists(std::string(kBackup) + "/zImage"));
         }},
};

INSTANTIATE_TEST_SUITE_P(Table, UpdateLogsFailure, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LoggedCase> &info) {
                             return std::string(info.param.szName);
                         });

}  // namespace
