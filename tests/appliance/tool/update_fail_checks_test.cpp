// The whole update refused or failed before the boot partition changes
// (phase "A"): each cause ends with its exit status, the record "A" with the
// status negated, the failure tail, and old images untouched.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update_failure_support.h"

namespace {

using applsim::PatchDesc;
using applsim::UpdaterStart;
using namespace appltest;

void ClusterPreparing(Appliance &a, int prepareExit)
{
    a.WriteFile("/usr/vexa/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n");
    a.WriteFile("/tmp/.ccc.force.incompatible.upgrade", "");
    a.SetProgram("/usr/vexa/bin/vexacccupgradeprepare", prepareExit);
}

// Status files writable by an unprivileged effective user, so that the tail
// of a run started so can still be seen.
void StatusFilesOpen(Appliance &a)
{
    a.WriteFile("/var/log/vexaupdate.log", "", 0666);
    a.WriteFile("/tmp/update.progress", "", 0666);
}

// The whole test body is RunFailureCase on the row, so a new cause is added as one more entry in
// kCases and needs no test code of its own.
class UpdateFailsInChecks : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UpdateFailsInChecks, EndsWithItsStatus)
{
    APPLTEST_REQUIRE_APPLIANCE();
    RunFailureCase(GetParam());
}

// Designated initializers must follow FailureCase's member order, and fields a row leaves out keep
// their defaults. Every row here has phase 'A'. Rows that share a status (12, 16) differ only in
// what they arrange, and their log lines tell them apart.
const FailureCase kCases[] = {
    {.szName = "StartingDirectoryCannotBeOpened",
     .status = 1,
     .phase = 'A',
     .arrange =
         [](Appliance &a) {
             StatusFilesOpen(a);
             // With 0700 and the run's effective uid 1000, opening /start is refused, which is the
             // errno=13 (EACCES) in the expected line.
             a.MakeDir("/start", 0700);
         },
     .start =
         [](UpdaterStart &s) {
             // The tool starts inside /start, so that directory is the one it tries to hold.
             s.cwd = "/start";
             s.effectiveUid = 1000;
         },
     .lines = {"fail to open current directory. errno=13"}},
    {.szName = "ReturnToStartingDirectoryFailsReplacesTheStatus",
     .status = 2,
     .phase = 'A',
     .arrange =
         [](Appliance &a) {
             StatusFilesOpen(a);
             // Here 0755 lets the first open succeed; access is only taken away later by the
             // watcher.
             a.MakeDir("/start", 0755);
         },
     .start =
         [](UpdaterStart &s) {
             s.cwd = "/start";
             s.effectiveUid = 1000;
         },
     // Once the tool holds its starting directory and reads the patch, the
     // directory is closed to it: it can no longer go back there.
     .watch =
         [](Appliance &a) {
             // The callback is given each path touched under kDefaultPatchDir. On VERSION it
             // narrows /start to 0700, after the tool already holds the directory but before it
             // goes back there. The return is then refused, and the row expects status 2 for that.
             return std::make_unique<ProgressWatcher>(
                 a, nullptr, std::vector<std::string>{kDefaultPatchDir},
                 [](const std::string &path) {
                     if (path == std::string(kDefaultPatchDir) + "/VERSION")
                         (void)chmod("/start", 0700);
                 });
         }},
    {.szName = "PatchDirectoryMissing",
     .status = 3,
     .phase = 'A',
     .args = {"-v", "/volume9"},
     .start = [](UpdaterStart &s) { s.how = UpdaterStart::kBareName; },
     .lines = {"fail to chdir, errno = 2"}},
    {.szName = "NetworkInstallCannotMountSystemOnDisk",
     .status = 5,
     .phase = 'A',
     .describe = [](ApplianceDesc &d) { d.initrd = false; },
     .arrange = [](Appliance &a) { a.AddProgramRule("/bin/mount", Failing({"/tmpRoot"}, 32)); },
     .lines = {"fail to mount root partition at /tmpRoot", "fail to analyze, error = 5"}},
    {.szName = "SystemVersionUnreadable",
     .status = 6,
     .phase = 'A',
     .describe = [](ApplianceDesc &d) { d.version["majorversion"] = kAbsent; },
     .patch = [](PatchDesc &p) { p.version["majorversion"] = "6"; },
     .lines = {"fail to read major version in"}},
    {.szName = "PatchVersionIncomplete",
     .status = 7,
     .phase = 'A',
     .patch = [](PatchDesc &p) { p.version["vexahdpackimgextractsize"] = kAbsent; },
     .lines = {"Fail to get vexahdpack size"}},
    {.szName = "SystemUniqueMissing",
     .status = 8,
     .phase = 'A',
     .describe = [](ApplianceDesc &d) { d.defaultsConf["unique"] = kAbsent; },
     .patch = [](PatchDesc &p) { p.version["unique"] = UniqueForModel(kDefaultModel); },
     .lines = {"fail to read company in"}},
    {.szName = "PatchUniqueMissing",
     .status = 9,
     .phase = 'A',
     .patch = [](PatchDesc &p) { p.version["unique"] = kAbsent; }},
    {.szName = "PatchBuildNotNewer",
     .status = 10,
     .phase = 'A',
     .patch = [](PatchDesc &p) { p.version["buildnumber"] = kDefaultBuildNumber; },
     .lines = {std::string("orgBuildNumber = ") + kDefaultBuildNumber +
               ", newBuildNumber=" + kDefaultBuildNumber}},
    {.szName = "PatchForAnotherModel",
     .status = 12,
     .phase = 'A',
     .patch = [](PatchDesc &p) { p.version["unique"] = "vexa_x86_64_vx9999"; },
     .lines = {"Org Unique = [" + UniqueForModel(kDefaultModel) +
               "], New Unique=[vexa_x86_64_vx9999]"}},
    {.szName = "SmallUpdateForAnotherModel",
     .status = 12,
     .phase = 'A',
     .patch = [](PatchDesc &p) { p.version["unique"] = "vexa_x86_64_vx9999"; },
     .args = {"-r", "/volume1"},
     .lines = {"fail to analyze smallupdate Unique"}},
    {.szName = "SystemMajorVersionTooOld",
     .status = 13,
     .phase = 'A',
     .describe = [](ApplianceDesc &d) { d.version["majorversion"] = "1"; },
     .patch = [](PatchDesc &p) { p.version["majorversion"] = "6"; },
     .lines = {"orgMajorVersion=1, patch version: 6"}},
    {.szName = "SystemPartitionTooSmall",
     .status = 16,
     .phase = 'A',
     .patch = [](PatchDesc &p) { p.version["extractsize"] = "60000"; },
     .lines = {"System Partition is not sufficient. (65536 < 70240)"},
     .check =
         [](Appliance &a) {
             // Besides the log line, this refusal must leave this exact text as the message's
             // value. Any change in wording breaks the row.
             EXPECT_EQ(
                 "System volume is insufficient to extract upgrade patch, please backup all "
                 "files and restore to factory default.",
                 appltest::MessageValue(a.Message()));
         }},
    {.szName = "PatchAskingForMoreThanAnyRaidDeviceHoldsIsRefused",
     .status = 16,
     .phase = 'A',
     .describe = [](ApplianceDesc &d) { d.raid = true; },
     // Beyond the largest number: read as that number, which the margin
     // must not carry around to a size that fits.
     .patch = [](PatchDesc &p) { p.version["extractsize"] = "99999999999999999999"; },
     .lines = {"System Partition is not sufficient. (65536 < 9223372036854775807)"}},
    {.szName = "IntermediateReleaseNeeded",
     .status = 20,
     .phase = 'A',
     .describe =
         [](ApplianceDesc &d) {
             // Together, major 6, minor 0 and build 7000 place the system before the release that
             // the expected message names. The patch's build 25000 then asks for a step too far,
             // which gives status 20.
             d.version["majorversion"] = "6";
             d.version["minorversion"] = "0";
             d.version["buildnumber"] = "7000";
         },
     .patch = [](PatchDesc &p) { p.version["buildnumber"] = "25000"; },
     .check =
         [](Appliance &a) {
             // The message names the release to install first. This row has no log lines, so the
             // message is its only content check besides the status.
             EXPECT_EQ("Please upgrade to Orvane 6.0-7321 first.",
                       appltest::MessageValue(a.Message()));
         }},
    {.szName = "OldNicToolsCannotBeRemoved",
     .status = 21,
     .phase = 'A',
     .arrange = [](Appliance &a) { a.AddProgramRule("/bin/mkdir", Failing({"/tmp/bootmnt"})); },
     .lines = {"Failed to mount boot partition", "==== Start flash update ===="},
     .check = [](Appliance &a) { EXPECT_FALSE(Logged(a, "The VexaBoot partitions exist.")); }},
    {.szName = "ClusterNotHealthy",
     .status = 56,
     .phase = 'A',
     .arrange = [](Appliance &a) { ClusterPreparing(a, 2); },
     .lines = {"fail to analyze ccc, error = 56"}},
    {.szName = "ClusterPrepareFails",
     .status = 57,
     .phase = 'A',
     .arrange = [](Appliance &a) { ClusterPreparing(a, 5); },
     .lines = {"fail to analyze ccc, error = 57"}},
    {.szName = "ClusterVirtualMachinesRunning",
     .status = 58,
     .phase = 'A',
     .arrange = [](Appliance &a) { ClusterPreparing(a, 3); },
     .lines = {"fail to analyze ccc, error = 58"}},
};

// The test names come from szName, so each name must be unique and use only letters, digits and
// underscores, as gtest requires for parameterized names.
INSTANTIATE_TEST_SUITE_P(Table, UpdateFailsInChecks, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                             return std::string(info.param.szName);
                         });

// The cluster is on, as in the ClusterPreparing rows. Here, though, the incompatible-upgrade flag
// lies under /usr/vexa/etc/ccc rather than in /tmp, and no prepare program is arranged.
TEST(UpdateCluster, CompatibleClusterGoesOn)
{
    // The prepare step answering 1 (already preparing) lets the update go on;
    // the patch's own script runs with the patch directory and the volume.
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    PatchDesc patch;
    // With manutil set, the patch carries updater_manutil, as the log lines checked below show.
    patch.manutil = true;
    patch.noFlashUpdate = true;
    a.InstallPatchDesc(kDefaultPatchDir, patch);
    a.WriteFile("/usr/vexa/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n");
    // Written empty: only the existence of this name is arranged.
    a.WriteFile("/usr/vexa/etc/ccc/incompatible.upgrading", "");
    std::string manutil = std::string(kDefaultPatchDir) + "/updater_manutil";
    // The script exits with 3. The update must still end with 0, while the failure is logged as
    // "Fail to execute".
    a.SetProgram(manutil, 3);

    applsim::RunResult r = a.RunUpdater({});

    // On a wrong status, the whole syslog is printed so the step where the run stopped can be
    // seen.
    EXPECT_EQ(0, r.exitStatus) << Join(SyslogMessages(a), "\n");
    EXPECT_TRUE(Logged(a, "Cluster is already under incompatible upgrading..."));
    const auto calls = a.Calls(manutil);
    // The script runs exactly once. ASSERT stops the test here, so calls[0] below is never read
    // from an empty list.
    ASSERT_EQ(1u, calls.size());
    // calls[0][0] is the program itself. The remaining arguments must be exactly the patch
    // directory and /volume1, in that order.
    EXPECT_EQ((std::vector<std::string>{kDefaultPatchDir, "/volume1"}),
              std::vector<std::string>(calls[0].begin() + 1, calls[0].end()));
    EXPECT_TRUE(Logged(a, "updater_manutil exist, execute updater_manutil"));
    // Both lines are expected together: the tool announces the script and then reports its nonzero
    // exit, without changing the run's status.
    EXPECT_TRUE(Logged(a, "Fail to execute " + manutil));
}

}  // namespace
