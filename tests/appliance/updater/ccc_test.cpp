// Cluster compatibility on a simulated appliance: the version comparison
// with its override file, the three checks' answers to the cluster tool's
// exit statuses, the prepare programs and the final clean-up, the rollback,
// and the root critical section's authorization log lines.
#include <syslog.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance.h"
#include "appliance_test.h"
#include "hooks/hooks.h"
#include "precheck/precheck.h"
#include "vexasdk.h"

namespace {

using namespace appltest;

using Argvs = std::vector<std::vector<std::string>>;

// LOG_AUTH from <syslog.h> is the facility number already shifted left by three, as syslog takes
// it; shifting it back gives the plain number that SyslogLine::facility holds, for example 32 >> 3
// = 4.
constexpr int kAuthFacility = LOG_AUTH >> 3;

// Runs fn inside the simulated appliance and hands back its integer result as decimal text, so
// each EXPECT_EQ below compares strings such as "-1" or "2" with std::to_string of the expected
// value.
std::string Call(Appliance &a, const std::function<int()> &fn)
{
    return Inside(a, [&] { return std::to_string(fn()); });
}

// Only the build and small-fix numbers vary between tests; major and minor stay at 7 and 1, and
// every value is written quoted, one key=value per line.
void SetLocalVersion(Appliance &a, const std::string &build, const std::string &smallFix)
{
    a.WriteFile("/etc.defaults/VERSION", "majorversion=\"7\"\nminorversion=\"1\"\nbuildnumber=\"" +
                                             build + "\"\nsmallfixnumber=\"" + smallFix + "\"\n");
}

// Arguments (argv[1..]) of every call of one program.
Argvs Args(const Appliance &a, const std::string &path)
{
    // Drops argv[0], the program path, from each recorded call, so expectations list only the
    // options, in call order, over every call the appliance has seen so far.
    Argvs out;
    for (const std::vector<std::string> &argv : a.Calls(path))
        out.emplace_back(argv.begin() + 1, argv.end());
    return out;
}

// The cluster tool answering the two questions; every other call exits 0.
void SetClusterTool(Appliance &a, int clusterSize, int allVmStop)
{
    // The default status 0 covers every call without its own rule, such as
    // "--bootup-init-flag-remove" and "--orvane-upgrade-prepare"; the two rules below give the
    // size and VM questions their own exit statuses.
    a.SetProgram(CCC_TOOL, 0);
    a.SetProgramCall(CCC_TOOL, {"--cluster-size"}, clusterSize);
    a.SetProgramCall(CCC_TOOL, {"--is-all-vm-stop-in-cluster"}, allVmStop);
}

// One row of the comparison table: a null build removes VERSION, and expected is
// CCCCompareVersion's result, which the rows show as 0 for a build at or above 23527, 2 below it,
// and 1 when VERSION is missing.
struct CompareCase {
    const char *szName;
    const char *szBuild;
    const char *szSmallFix;
    const char *szOverride;  // content of the override file, null: none
    int expected;
    const char *szOverrideLine;  // the override's log line, null: none logged
};

class CompareVersion : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareVersion, BuiltInNumbersOrBothOverrideValues)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const CompareCase &c = GetParam();
    Appliance a;
    if (c.szBuild) {
        SetLocalVersion(a, c.szBuild, c.szSmallFix);
    } else {
        a.Remove("/etc.defaults/VERSION");
    }
    if (c.szOverride) a.WriteFile(CCC_COMPATIBILITY_OVERRIDE_FILE, c.szOverride);
    // The negative check below must see only what this comparison logged, not lines left from
    // setting up the appliance.
    a.ClearSyslog();

    EXPECT_EQ(Call(a, [] { return CCCCompareVersion(); }), std::to_string(c.expected));
    if (c.szOverrideLine) {
        EXPECT_TRUE(Logged(a, c.szOverrideLine));
    } else {
        // With no override line expected, the override's log prefix must not appear at all, which
        // shows the file was not used.
        EXPECT_FALSE(Logged(a, "use compatibility.record.overwrite.qc"));
    }
}

// Worked rows: OverrideSmallFixAbove has build 23527 and small fix 0 against an override of
// 23527:3, so 0 falls short of 3 and the answer is 2; with small fix 3 it is 0.
// OverrideWithOnlyVernumIgnored names 99999, which would make 23527 older, yet the answer stays 0
// because a lone vernum is not taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareVersion,
    ::testing::Values(CompareCase{"OlderBuildAnySmallFix", "23526", "99", nullptr, 2, nullptr},
                      CompareCase{"OlderBuildNoSmallFix", "23526", "0", nullptr, 2, nullptr},
                      CompareCase{"SameBuildSmallFixZero", "23527", "0", nullptr, 0, nullptr},
                      CompareCase{"NewerBuild", "23528", "0", nullptr, 0, nullptr},
                      CompareCase{"OverrideSmallFixAbove", "23527", "0",
                                  "vernum_compatible=23527\ncritnum_compatible=3\n", 2,
                                  "use compatibility.record.overwrite.qc 23527:3"},
                      CompareCase{"OverrideSmallFixReached", "23527", "3",
                                  "vernum_compatible=23527\ncritnum_compatible=3\n", 0,
                                  "use compatibility.record.overwrite.qc 23527:3"},
                      CompareCase{"OverrideWithOnlyVernumIgnored", "23527", "0",
                                  "vernum_compatible=99999\n", 0, nullptr},
                      CompareCase{"VersionFileMissing", nullptr, nullptr, nullptr, 1, nullptr}),
    [](const ::testing::TestParamInfo<CompareCase> &info) {
        // Each row's szName becomes its test name suffix, so a failure names the row.
        return std::string(info.param.szName);
    });

TEST(CompareVersionLocal, MissingSmallFixCountsAsZero)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    // VERSION carries no smallfixnumber; the expected "0 23527 0 2" shows the read succeeding with
    // small fix 0, and the override's critnum 1 then leaves 0 short, giving 2.
    a.WriteFile("/etc.defaults/VERSION", "buildnumber=\"23527\"\n");
    a.WriteFile(CCC_COMPATIBILITY_OVERRIDE_FILE, "vernum_compatible=23527\ncritnum_compatible=1\n");
    EXPECT_EQ(Inside(a,
                     [] {
                         // Both start at -1 so that a value the call left untouched would show as
                         // -1 in the joined string.
                         int build = -1, smallFix = -1;
                         int ret = CCCGetLocalVersion(&build, &smallFix);
                         return std::to_string(ret) + " " + std::to_string(build) + " " +
                                std::to_string(smallFix) + " " +
                                std::to_string(CCCCompareVersion());
                     }),
              "0 23527 0 2");
}

// What "--cluster-size" makes of the three checks on an incompatible build,
// with the virtual machines still running and every prepare step succeeding.
struct ClusterSizeCase {
    const char *szName;
    int clusterSize;
    // The expected results of CCCHostUpgradeHardCheck, CCCHostUpgradeSoftCheck and
    // CCCHostUpgradePrepare, in that order.
    int hard, soft, prepare;
    Argvs hardCalls;     // the cluster tool's calls during the hard check
    Argvs prepareCalls;  // and during the prepare step
};

class ClusterSize : public ::testing::TestWithParam<ClusterSizeCase> {};

TEST_P(ClusterSize, DecidesEachCheck)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const ClusterSizeCase &c = GetParam();
    Appliance a;
    // Build 23526 is below 23527, so every row runs on an incompatible build, and the VM answer 2
    // leaves virtual machines running.
    SetLocalVersion(a, "23526", "0");
    SetClusterTool(a, c.clusterSize, 2);

    EXPECT_EQ(Call(a, [] { return CCCHostUpgradeHardCheck(); }), std::to_string(c.hard));
    EXPECT_EQ(Args(a, CCC_TOOL), c.hardCalls);

    // The appliance keeps every call since it was made, so the count taken before each step marks
    // where that step's calls begin.
    size_t before = a.Calls(CCC_TOOL).size();
    EXPECT_EQ(Call(a, [] { return CCCHostUpgradeSoftCheck(); }), std::to_string(c.soft));
    EXPECT_EQ(a.Calls(CCC_TOOL).size(), before + 1) << "the soft check asks the size only";

    before = a.Calls(CCC_TOOL).size();
    EXPECT_EQ(Call(a, [] { return CCCHostUpgradePrepare(); }), std::to_string(c.prepare));
    Argvs prepare = Args(a, CCC_TOOL);
    // Erases the hard and soft checks' calls, leaving only the prepare step's; the cast gives the
    // iterator offset its signed type.
    prepare.erase(prepare.begin(), prepare.begin() + (long)before);
    EXPECT_EQ(prepare, c.prepareCalls);
}

// Rows: size 1 is a lone host that passes everything, with prepare only cleaning up; 255 passes
// the hard check, the soft check says 1 and prepare runs the tool's prepare; 0 fails the hard
// check and prepare with -1 and no clean-up; 3 goes on to the VM question, whose answer 2 makes
// the hard check 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClusterSize,
    ::testing::Values(
        ClusterSizeCase{"AloneHost",
                        1,
                        0,
                        0,
                        0,
                        {{"--cluster-size"}},
                        {{"--cluster-size"}, {"--bootup-init-flag-remove"}}},
        ClusterSizeCase{
            "ToolTooOld",
            255,
            0,
            1,
            0,
            {{"--cluster-size"}},
            {{"--cluster-size"}, {"--orvane-upgrade-prepare"}, {"--bootup-init-flag-remove"}}},
        ClusterSizeCase{
            "SizeQueryFailed", 0, -1, 1, -1, {{"--cluster-size"}}, {{"--cluster-size"}}},
        ClusterSizeCase{
            "ThreeMembers",
            3,
            2,
            1,
            0,
            {{"--cluster-size"}, {"--is-all-vm-stop-in-cluster"}},
            {{"--cluster-size"}, {"--orvane-upgrade-prepare"}, {"--bootup-init-flag-remove"}}}),
    [](const ::testing::TestParamInfo<ClusterSizeCase> &info) {
        return std::string(info.param.szName);
    });

// With a compatible build every soft check ends in 0, so only the log lines tell the size answers
// 255, 0 and 4 apart, and none of them stops the check.
TEST(ClusterSizeLog, SoftCheckGoesOnAfterOldToolAndFailedQuery)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    SetLocalVersion(a, "23527", "0");  // compatible: the soft check ends in 0
    SetClusterTool(a, 255, 0);
    EXPECT_EQ(Call(a, [] { return CCCHostUpgradeSoftCheck(); }), "0");
    EXPECT_TRUE(Logged(a, "Old package version, skip softcheck cluster size"));
    // The rules are replaced on the same appliance and the syslog is not cleared, so each Logged
    // shows only that its own line appeared somewhere in the run.
    SetClusterTool(a, 0, 0);
    EXPECT_EQ(Call(a, [] { return CCCHostUpgradeSoftCheck(); }), "0");
    EXPECT_TRUE(Logged(a, "Failed to softcheck cluster size"));
    SetClusterTool(a, 4, 0);
    EXPECT_EQ(Call(a, [] { return CCCHostUpgradeSoftCheck(); }), "0");
    EXPECT_TRUE(Logged(a, "Cluster has 4 member, need to softcheck incompatible version"));
}

// answer is the exit status of "--is-all-vm-stop-in-cluster", expected the hard check's result and
// szLine a line it must log (null: none checked); rows map 0, 1 and 2 to themselves, 255 to 0 and
// any other status, such as 7, to -1.
struct VmStopCase {
    const char *szName;
    int answer;
    int expected;
    const char *szLine;
};

class AllVmStop : public ::testing::TestWithParam<VmStopCase> {};

TEST_P(AllVmStop, HardCheckOnIncompatibleBuild)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const VmStopCase &c = GetParam();
    Appliance a;
    SetLocalVersion(a, "23526", "0");
    // Two members are enough for the hard check to go on to the VM question.
    SetClusterTool(a, 2, c.answer);
    EXPECT_EQ(Call(a, [] { return CCCHostUpgradeHardCheck(); }), std::to_string(c.expected));
    EXPECT_TRUE(Logged(a, "Cluster has 2 member, need to check incompatible version"));
    EXPECT_TRUE(Logged(a, "New version Orvane is INCOMPATIBLE"));
    if (c.szLine) {
        EXPECT_TRUE(Logged(a, c.szLine));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AllVmStop,
    ::testing::Values(VmStopCase{"AllStopped", 0, 0, nullptr},
                      VmStopCase{"NotHealthy", 1, 1, "Cluster is not health during precheck"},
                      VmStopCase{"VmRunning", 2, 2, "Some vm are still running during precheck"},
                      VmStopCase{"ToolTooOld", 255, 0,
                                 "Old package version, skip check all vm stop"},
                      VmStopCase{"Unknown", 7, -1, "Unknown error 7 during precheck vm stop"}),
    [](const ::testing::TestParamInfo<VmStopCase> &info) {
        return std::string(info.param.szName);
    });

// A compatible build ends the hard check after the size question: the VM question is never asked,
// although its answer 2 would fail the check.
TEST(HardCheck, CompatibleBuildSkipsTheVmQuestion)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    SetLocalVersion(a, "23527", "0");
    SetClusterTool(a, 2, 2);
    EXPECT_EQ(Call(a, [] { return CCCHostUpgradeHardCheck(); }), "0");
    EXPECT_EQ(Args(a, CCC_TOOL), (Argvs{{"--cluster-size"}}));
    EXPECT_FALSE(Logged(a, "INCOMPATIBLE"));
}

// With the marker present both checks pass with 0 and prepare returns 1, and none of them calls
// the cluster tool, although size 3 and VM answer 2 would otherwise fail the hard check.
TEST(AlreadyIncompatibleUpgrading, EveryCheckStopsAtTheMarker)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    SetLocalVersion(a, "23526", "0");
    SetClusterTool(a, 3, 2);
    a.WriteFile(CCC_INCOMPATIBLE_UPGRADING_MARKER, "");
    EXPECT_EQ(Call(a, [] { return CCCIsIncompatibleUpgrading(); }), "1");
    EXPECT_EQ(Call(a, [] { return CCCHostUpgradeHardCheck(); }), "0");
    EXPECT_EQ(Call(a, [] { return CCCHostUpgradeSoftCheck(); }), "0");
    EXPECT_EQ(Call(a, [] { return CCCHostUpgradePrepare(); }), "1");
    EXPECT_TRUE(a.Calls(CCC_TOOL).empty());
    EXPECT_TRUE(Logged(a, "Cluster is already under incompatible upgrading during pre-hardcheck"));
    EXPECT_TRUE(Logged(a, "Cluster is already under incompatible upgrading during pre-softcheck"));
    EXPECT_TRUE(Logged(a, "Cluster is already under incompatible upgrading..."));
}

// The force marker makes build 23600 count as incompatible; with no cluster tool installed the
// hard check gives -1 and the soft check 1, while prepare still runs the system prepare program
// and succeeds.
TEST(ForceMarker, WithoutClusterTool)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    SetLocalVersion(a, "23600", "0");  // compatible by the numbers
    a.WriteFile(CCC_FORCE_INCOMPATIBLE_MARKER, "");
    a.SetProgram(CCC_UPGRADE_PREPARE_SYSTEM, 0);

    EXPECT_EQ(Call(a, [] { return CCCHostUpgradeHardCheck(); }), "-1");
    EXPECT_TRUE(Logged(a, "New version Orvane is INCOMPATIBLE"));
    EXPECT_EQ(Call(a, [] { return CCCHostUpgradeSoftCheck(); }), "1");
    EXPECT_EQ(Call(a, [] { return CCCHostUpgradePrepare(); }), "0");
    // One call with an empty argument list: the system prepare program gets no options.
    EXPECT_EQ(Args(a, CCC_UPGRADE_PREPARE_SYSTEM), (Argvs{{}}));
    EXPECT_TRUE(Logged(a, "CCC upgrade prepare success"));
    EXPECT_TRUE(a.Calls(CCC_TOOL).empty());
}

// Which prepare program an incompatible upgrade runs, and what its exit
// status makes of the prepare step.
struct PrepareCase {
    // The three flags choose which prepare programs exist; the rows show the lookup order system
    // program, package program, cluster tool, that a nonzero exit status becomes the step's result
    // and skips clean-up, and that with none present the step returns 4.
    const char *szName;
    bool blSystemProgram, blPackageProgram, blTool;
    int exitCode;  // of every prepare program
    int expected;
    const char *szRan;  // the program that ran, null: none
    bool blCleanUp;     // "--bootup-init-flag-remove" asked
    const char *szLine;
};

class Prepare : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(Prepare, RunsTheFirstProgramThatExists)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const PrepareCase &c = GetParam();
    Appliance a;
    SetLocalVersion(a, "23526", "0");
    if (c.blSystemProgram) a.SetProgram(CCC_UPGRADE_PREPARE_SYSTEM, c.exitCode);
    if (c.blPackageProgram) a.SetProgram(CCC_UPGRADE_PREPARE_PACKAGE, c.exitCode);
    if (c.blTool) {
        // Three members with every VM stopped; the added rule gives the tool's one prepare call
        // the row's exit status.
        SetClusterTool(a, 3, 0);
        a.SetProgramCall(CCC_TOOL, {"--orvane-upgrade-prepare"}, c.exitCode);
    }

    EXPECT_EQ(Call(a, [] { return CCCHostUpgradePrepare(); }), std::to_string(c.expected));

    std::vector<std::string> ran;
    bool blCleanUp = false;
    // A tool call counts as a run program only when its single argument is
    // "--orvane-upgrade-prepare", so the size question and clean-up are left out; any other
    // program counts, and a second prepare program running would break the one-element
    // expectation.
    for (const applsim::ProgramCall &call : a.CallLog()) {
        if (call.program == CCC_TOOL && call.argv.size() == 2) {
            if (call.argv[1] == "--orvane-upgrade-prepare") ran.push_back(call.program);
            if (call.argv[1] == "--bootup-init-flag-remove") blCleanUp = true;
        } else if (call.program != CCC_TOOL) {
            ran.push_back(call.program);
        }
    }
    // A null szRan expects no program at all.
    EXPECT_EQ(ran, c.szRan ? std::vector<std::string>{c.szRan} : std::vector<std::string>{});
    EXPECT_EQ(blCleanUp, c.blCleanUp);
    EXPECT_TRUE(Logged(a, c.szLine));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Prepare,
    ::testing::Values(PrepareCase{"SystemProgramFirst", true, true, true, 0, 0,
                                  CCC_UPGRADE_PREPARE_SYSTEM, true, "CCC upgrade prepare success"},
                      PrepareCase{"PackageProgramSecond", false, true, true, 0, 0,
                                  CCC_UPGRADE_PREPARE_PACKAGE, true, "CCC upgrade prepare success"},
                      PrepareCase{"ClusterToolLast", false, false, true, 0, 0, CCC_TOOL, true,
                                  "CCC upgrade prepare success"},
                      PrepareCase{"ExitThreeWithoutCleanUp", true, false, true, 3, 3,
                                  CCC_UPGRADE_PREPARE_SYSTEM, false,
                                  "CCC upgrade prepare result[3]"},
                      PrepareCase{"ToolExitTwoWithoutCleanUp", false, false, true, 2, 2, CCC_TOOL,
                                  false, "CCC upgrade prepare result[2]"},
                      PrepareCase{"NoProgram", false, false, false, 0, 4, nullptr, false,
                                  "Failed to find upgrade prepare binary"}),
    [](const ::testing::TestParamInfo<PrepareCase> &info) {
        return std::string(info.param.szName);
    });

TEST(PrepareSingleHost, RemovesBootFlagWithoutComparing)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    // Without a VERSION a comparison would fail the step: it is not made.
    a.Remove("/etc.defaults/VERSION");
    SetClusterTool(a, 1, 0);
    // The absence check below must cover only this step's lines.
    a.ClearSyslog();
    EXPECT_EQ(Call(a, [] { return CCCHostUpgradePrepare(); }), "0");
    EXPECT_EQ(Args(a, CCC_TOOL), (Argvs{{"--cluster-size"}, {"--bootup-init-flag-remove"}}));
    // The lone host answers size 1, so the step goes straight to clean-up, and no build-number
    // error shows VERSION was never read.
    EXPECT_FALSE(Logged(a, "Get buildnumber fail"));
}

TEST(PrepareCompatible, ShutsGuestsDownThenCleansUp)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    SetLocalVersion(a, "23527", "0");
    // Compatible build with three members: prepare shuts the guests down with "-S" before the
    // clean-up and succeeds.
    SetClusterTool(a, 3, 0);
    a.SetProgram(CCC_GUEST_TOOL, 0);
    EXPECT_EQ(Call(a, [] { return CCCHostUpgradePrepare(); }), "0");
    EXPECT_EQ(Args(a, CCC_GUEST_TOOL), (Argvs{{"-S"}}));
    EXPECT_EQ(Args(a, CCC_TOOL), (Argvs{{"--cluster-size"}, {"--bootup-init-flag-remove"}}));
    EXPECT_TRUE(Logged(a, "New version Orvane is compatible with current cluster"));
    EXPECT_TRUE(Logged(a, "Start to shutdown guests before upgrading"));

    // Without the guest tool the step says so and still cleans up.
    Appliance b;
    SetLocalVersion(b, "23527", "0");
    SetClusterTool(b, 3, 0);
    EXPECT_EQ(Call(b, [] { return CCCHostUpgradePrepare(); }), "0");
    // The missing guest tool is only logged: the step still returns 0.
    EXPECT_TRUE(Logged(b, std::string("Failed to exec ") + CCC_GUEST_TOOL + ", file not exist"));
    EXPECT_EQ(Args(b, CCC_TOOL), (Argvs{{"--cluster-size"}, {"--bootup-init-flag-remove"}}));
}

// Without the tool the rollback returns -1; with it, the tool's exit status 5 is only logged and
// the step returns 0.
TEST(Rollback, NeedsTheToolAndTakesAnyStatus)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    EXPECT_EQ(Call(a, [] { return CCCUpgradePrepareRollback(); }), "-1");
    EXPECT_TRUE(Logged(a, std::string("Failed to exec ") + CCC_TOOL + ", file not exist"));

    a.SetProgram(CCC_TOOL, 5);
    EXPECT_EQ(Call(a, [] { return CCCUpgradePrepareRollback(); }), "0");
    EXPECT_EQ(Args(a, CCC_TOOL), (Argvs{{"--orvane-upgrade-prepare-rollback"}}));
    EXPECT_TRUE(Logged(a, "CCC upgrade prepare rollback result[5]"));
}

// No info file, "no" and "YES" give 0, 0 and 1, and the lower-case "yes" used below also gives 1.
TEST(IsRunning, RuncccYesInAnyCase)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    EXPECT_EQ(Call(a, [] { return CCCIsRunning(); }), "0");
    a.WriteFile(CCC_INFO_FILE, "runccc=\"no\"\n");
    EXPECT_EQ(Call(a, [] { return CCCIsRunning(); }), "0");
    a.WriteFile(CCC_INFO_FILE, "runccc=\"YES\"\n");
    EXPECT_EQ(Call(a, [] { return CCCIsRunning(); }), "1");
}

// Keeps only the authorization facility's lines, in logged order.
std::vector<applsim::SyslogLine> AuthLines(const Appliance &a)
{
    std::vector<applsim::SyslogLine> out;
    for (const applsim::SyslogLine &l : a.Syslog())
        if (l.facility == kAuthFacility) out.push_back(l);
    return out;
}

// Run by root, the critical section changes nothing and logs nothing.
TEST(CriticalSection, SilentForRoot)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    // Mode 0600 makes the file root-only; in the result 10 the tens digit is CCCIsRunning's 1 and
    // the units digit CCCIsIncompatibleUpgrading's 0.
    a.WriteFile(CCC_INFO_FILE, "runccc=yes\n", 0600);
    EXPECT_EQ(Call(a, [] { return CCCIsRunning() * 10 + CCCIsIncompatibleUpgrading(); }), "10");
    EXPECT_TRUE(AuthLines(a).empty());
}

// The tool started with a non-root effective user id (real id root), as a
// service may start it: the cluster's root-only files are read with root's
// ids, each change to root is logged to the authorization facility, and the
// caller's id is given back.
TEST(CriticalSection, TakesRootAndLogsToAuthForAnotherEffectiveUser)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.InstallPatch(kDefaultPatchDir);
    a.WriteFile(CCC_INFO_FILE, "runccc=yes\n", 0600);  // readable by root only
    applsim::UpdaterStart start;
    // RunUpdater with "-p" runs the whole tool under these ids rather than a single function
    // inside the appliance.
    start.effectiveUid = 1000;
    applsim::RunResult r = a.RunUpdater({"-p"}, start);
    // The leak check at exit of a sanitizer build cannot inspect a process
    // whose real and effective ids differ and fails it; the reason file
    // below shows how the precheck itself ended.
    if (!ToolSanitized()) EXPECT_EQ(r.exitStatus, 0) << r.err;
    // can_continue=yes with an empty reason means the precheck passed.
    EXPECT_EQ(a.ReadFile(UPDT_REASON_FILE), "can_continue=yes\nreason=\n");

    // runccc was read: the cluster checks ran.
    EXPECT_TRUE(Logged(a, "CCC host upgrade pre-hardchecking..."));
    EXPECT_TRUE(Logged(a, "CCC host upgrade pre-softchecking..."));

    // Entry and exit of every section: CCCIsRunning twice and
    // CCCIsIncompatibleUpgrading in each check.
    std::vector<applsim::SyslogLine> auth = AuthLines(a);
    ASSERT_EQ(auth.size(), 8u);
    std::string enterLine, leaveLine;
    for (size_t i = 0; i < auth.size(); ++i) {
        // Each line is logged at LOG_INFO although its text says WARNING.
        EXPECT_EQ(auth[i].priority, LOG_INFO) << auth[i].text;
        // The text is a source position, a space, then the message; the first space splits the
        // two.
        size_t colon = auth[i].text.find(' ');
        ASSERT_NE(colon, std::string::npos);
        EXPECT_EQ(auth[i].text.substr(colon + 1), "WARNING: setresuid(-1, 0, -1)");
        // rfind from position 0 tests that the text starts with "ccc.cpp:".
        EXPECT_EQ(auth[i].text.rfind("ccc.cpp:", 0), 0u) << auth[i].text;
    }
    // A section's two lines carry its start's and its end's line numbers.
    EXPECT_NE(auth[0].text, auth[1].text);
    // No other line of the run went to the authorization facility, and none
    // of the section's lines went elsewhere.
    EXPECT_TRUE(appltest::SyslogMatching(a.Syslog(), "ERROR: ").empty());
    // Matching "WARNING: setres" in every facility means such a line logged anywhere but the
    // authorization facility fails here.
    for (const applsim::SyslogLine &l : appltest::SyslogMatching(a.Syslog(), "WARNING: setres"))
        EXPECT_EQ(l.facility, kAuthFacility);
}

}  // namespace
