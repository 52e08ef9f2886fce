// The -d check on the simulated appliance: in a network install the tool
// mounts the disk's system partition at "/tmpRoot", compares the system found
// there with the patch in the given directory, and always leaves "/tmpRoot"
// unmounted. The on-disk system is given a build that differs from the
// running system's, so a check that read the wrong system shows.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appliance.h"
#include "appliance_test.h"

namespace {

using namespace appltest;

using ::testing::HasSubstr;
using ::testing::Not;

// Rewrites the on-disk system's VERSION through a mount of the system
// partition inside the appliance; a null build removes the file. The running
// system (kDefaultBuild unless described otherwise) is left alone.
void SetDiskSystemBuild(Appliance &appl, const char *szBuild)
{
    std::string device = appl.PartitionDevice("system");
    int status = appl.RunInside([&]() -> int {
        (void)mkdir("/mnt/disk", 0755);
        if (mount(device.c_str(), "/mnt/disk", "ext4", 0, nullptr) != 0) return 1;
        const char *szPath = "/mnt/disk/etc.defaults/VERSION";
        bool ok = true;
        if (szBuild) {
            std::ofstream out(szPath, std::ios::trunc);
            out << "majorversion=\"6\"\nminorversion=\"2\"\nproductversion=\"6.2.4\"\n"
                << "buildphase=\"GM\"\nbuildnumber=\"" << szBuild << "\"\n";
            ok = static_cast<bool>(out.flush());
        } else {
            ok = unlink(szPath) == 0;
        }
        return (umount("/mnt/disk") == 0 && ok) ? 0 : 2;
    });
    ASSERT_EQ(0, status) << "cannot prepare the on-disk system";
}

struct CheckDiskCase {
    const char *name;
    bool initrd;             // /initrd present: not a network install
    bool systemPartition;    // the disk has a system partition
    bool raid;               // system partition on /dev/md0
    const char *diskBuild;   // on-disk system build; null: no VERSION on the disk
    const char *patchBuild;  // patch build; null: no VERSION in the patch
    int expectedExit;
    const char *expectedLog;  // in syslog or the update log ("" for none)
};
void PrintTo(const CheckDiskCase &c, std::ostream *os)
{
    *os << c.name;
}

class CheckSystemOnDisk : public ::testing::TestWithParam<CheckDiskCase> {};

TEST_P(CheckSystemOnDisk, ExitsWithTheVerdictAndUnmounts)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const CheckDiskCase &tc = GetParam();

    ApplianceDesc desc;
    desc.initrd = tc.initrd;
    desc.systemPartition = tc.systemPartition;
    desc.raid = tc.raid;
    Appliance appl(desc);
    if (tc.systemPartition) SetDiskSystemBuild(appl, tc.diskBuild);
    if (tc.patchBuild)
        appl.InstallPatch(kDefaultPatchDir, {{"buildnumber", tc.patchBuild}});
    else
        appl.MakeDir(kDefaultPatchDir);
    appl.ClearSyslog();

    applsim::RunResult run = appl.RunUpdater({"-d", kDefaultPatchDir});

    EXPECT_EQ(tc.expectedExit, run.exitStatus) << run.err;
    std::string logs = SyslogText(appl) + appl.UpdateLog();
    if (*tc.expectedLog) {
        EXPECT_THAT(logs, HasSubstr(tc.expectedLog));
    }
    EXPECT_FALSE(MountedOn(appl, "/tmpRoot")) << "/tmpRoot left mounted";
    // The check never reports progress: that belongs to a whole update.
    EXPECT_EQ("", appl.Progress());
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, CheckSystemOnDisk,
    ::testing::Values(
        CheckDiskCase{"NewerPatch", false, true, false, "25000", "25100", 0,
                      "Upgrade from version 6.2.4.25000 to version "},
        CheckDiskCase{"EqualBuildAccepted", false, true, false, "25000", "25000", 0,
                      "orgBuildNumber = 25000, newBuildNumber=25000"},
        CheckDiskCase{"OlderPatch", false, true, false, "25000", "24900", 10,
                      "orgBuildNumber = 25000, newBuildNumber=24900"},
        // Newer than the running system (kDefaultBuild) but older than the disk's.
        CheckDiskCase{"JudgedAgainstTheDiskNotTheRunningSystem", false, true, false, "26000",
                      "25600", 10, "orgBuildNumber = 26000, newBuildNumber=25600"},
        CheckDiskCase{"NoSystemOnDisk", false, true, false, nullptr, "25100", 0, ""},
        CheckDiskCase{"RaidModel", false, true, true, "25000", "25100", 0,
                      "Upgrade from version 6.2.4.25000 to version "},
        CheckDiskCase{"PatchWithoutVersion", false, true, false, "25000", nullptr, 7, ""},
        CheckDiskCase{"SystemPartitionCannotBeMounted", false, false, false, nullptr, "25100", 5,
                      "fail to mount root partition at /tmpRoot"},
        CheckDiskCase{"NotANetworkInstall", true, true, false, "25000", "25100", 255,
                      "Bad parameters: is network install: 0"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CheckSystemOnDiskLadder, OldDiskSystemIsJudgedOnBuildsOnly)
{
    // A network install skips the minimum-version ladder, so even a very old
    // disk system is judged on build numbers alone and the message file,
    // which explains ladder refusals to the user, stays untouched.
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.initrd = false;
    Appliance appl(desc);
    SetDiskSystemBuild(appl, "7000");
    appl.InstallPatch(kDefaultPatchDir, {{"buildnumber", "6900"}});

    applsim::RunResult run = appl.RunUpdater({"-d", kDefaultPatchDir});

    EXPECT_EQ(10, run.exitStatus) << run.err;
    EXPECT_EQ("", appl.Message());
    EXPECT_THAT(SyslogText(appl), Not(HasSubstr("orgOrvaneVersion")));
    EXPECT_FALSE(MountedOn(appl, "/tmpRoot"));
}

}  // namespace
