// The upgrade gate on a simulated appliance: which systems are sent to an
// intermediate release (and the message the user interface shows), the build
// comparison with its two flags, and the line an accepted update leaves in the
// update log.
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance.h"
#include "appliance_test.h"
#include "common/report.h"
#include "common/settings.h"
#include "common/version.h"
#include "vexasdk.h"

namespace {

using namespace appltest;

// versionNumber packs major and minor as major*100 + minor%100, so 4.3 gives 403 and 6.0 gives
// 600, the figure the ladder logs as orgOrvaneVersion; buildPhase 4 becomes the third number of
// the accepted line when no product version is given.
UPDT_SYS_VERSION System(int major, int minor, int build, const char *szProduct = "")
{
    UPDT_SYS_VERSION v = {};
    v.major = major;
    v.minor = minor;
    v.versionNumber = major * 100 + minor % 100;
    v.buildNumber = build;
    v.buildPhase = 4;
    snprintf(v.szProductVersion, sizeof(v.szProductVersion), "%s", szProduct);
    snprintf(v.szUnique, sizeof(v.szUnique), "%s", "vexa_x86_64_vx1821");
    snprintf(v.szOsName, sizeof(v.szOsName), "%s", "Orvane");
    return v;
}

// The patch's product version is always "7.0.1" and its minor 0, so only major and build vary
// between cases.
UPDT_PATCH_VERSION Patch(int major, int build)
{
    UPDT_PATCH_VERSION v = {};
    v.major = major;
    v.minor = 0;
    v.versionNumber = major * 100;
    v.buildNumber = build;
    snprintf(v.szProductVersion, sizeof(v.szProductVersion), "%s", "7.0.1");
    return v;
}

// "<result> <error>" of one gate call (error -1 when none was stored).
std::string Gate(Appliance &a, const UPDT_SYS_VERSION &sys, const UPDT_PATCH_VERSION &patch,
                 int blNoInitrd, int blSameBuild)
{
    // error starts at -1, so "0 -1" means the call stored no error number, while "-1 20" is a
    // refusal that stored 20.
    return Inside(a, [&] {
        int error = -1;
        int ret = CheckUpgradeVersion(&sys, &patch, blNoInitrd, blSameBuild, &error);
        return std::to_string(ret) + " " + std::to_string(error);
    });
}

struct LadderCase {
    const char *name;
    int major, minor, build;
    const char *message;
};

class Ladder : public ::testing::TestWithParam<LadderCase> {};

TEST_P(Ladder, RefusesWithTheReleaseToInstallFirst)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const LadderCase &c = GetParam();
    Appliance a;
    a.ClearSyslog();
    UPDT_SYS_VERSION sys = System(c.major, c.minor, c.build);
    // Every ladder row is refused with error 20 against a 7.0 patch of build 25000, leaving one
    // extramsg line and no update-log line.
    EXPECT_EQ(Gate(a, sys, Patch(7, 25000), 0, 0), "-1 20");
    EXPECT_EQ(a.Message(), std::string("extramsg=\"") + c.message + "\"\n");
    // For V403 this expects orgOrvaneVersion=403.
    EXPECT_TRUE(Logged(a, "orgOrvaneVersion=" + std::to_string(sys.versionNumber)));
    EXPECT_EQ(a.UpdateLog(), "");
}

// Limits read from the rows: 2.0 leads to 2.1; 2.1 to 4.2 lead to 4.3; 4.3 to 4.99 lead to 5.0;
// 5.1 and 5.2 up to build 5564 lead to 5.2-5565; builds 5565 to 7320 lead to 6.0-7321, and 7321
// itself passes in BuildComparison.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, Ladder,
    ::testing::Values(
        LadderCase{"V200", 2, 0, 1000, "Please upgrade to Orvane 2.1 first."},
        LadderCase{"V201", 2, 1, 1000, "Please upgrade to Orvane 4.3 first."},
        LadderCase{"V402", 4, 2, 3000, "Please upgrade to Orvane 4.3 first."},
        LadderCase{"V403", 4, 3, 3827, "Please upgrade to Orvane 5.0 first."},
        LadderCase{"V499", 4, 99, 4000, "Please upgrade to Orvane 5.0 first."},
        LadderCase{"V501Build5022", 5, 1, 5022, "Please upgrade to Orvane 5.2-5565 first."},
        LadderCase{"Build5564", 5, 2, 5564, "Please upgrade to Orvane 5.2-5565 first."},
        LadderCase{"Build5565", 5, 2, 5565, "Please upgrade to Orvane 6.0-7321 first."},
        LadderCase{"V600Build7000", 6, 0, 7000, "Please upgrade to Orvane 6.0-7321 first."},
        LadderCase{"Build7320", 6, 0, 7320, "Please upgrade to Orvane 6.0-7321 first."}),
    [](const ::testing::TestParamInfo<LadderCase> &info) { return info.param.name; });

// The ladder keeps other keys of the message file and rewrites its own.
TEST(LadderMessage, ReplacesAnEarlierMessage)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    // Key order is kept: extramsg stays the first line with its new text, and "other" follows
    // untouched.
    a.WriteFile(UPDT_MESSAGE_FILE, "extramsg=\"old\"\nother=\"kept\"\n");
    EXPECT_EQ(Gate(a, System(6, 0, 7000), Patch(7, 25000), 0, 0), "-1 20");
    EXPECT_EQ(a.Message(),
              "extramsg=\"Please upgrade to Orvane 6.0-7321 first.\"\nother=\"kept\"\n");
}

TEST(LadderMessage, UnwritableMessageFileIsLoggedAndTheRefusalStands)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    // A directory standing at the message file's path makes writing the message fail.
    a.MakeDir(UPDT_MESSAGE_FILE);
    a.ClearSyslog();
    EXPECT_EQ(Gate(a, System(6, 0, 7000), Patch(7, 25000), 0, 0), "-1 20");
    bool found = false;
    for (const applsim::SyslogLine &line : a.Syslog()) {
        // The line must come from report.cpp with a line number and carry the failing call's name,
        // a four-digit uppercase hexadecimal code and a file and line.
        if (std::regex_search(line.text,
                              std::regex(R"(^report\.cpp:[0-9]+ Failed to )"
                                         R"(VLIBCFileSetKeyValue\[0x[0-9A-F]{4} \S+:[0-9]+\]$)")))
            found = true;
    }
    EXPECT_TRUE(found);
}

// Above the ladder, or in a network install, only the builds are compared.
struct BuildCase {
    const char *name;
    int sysMajor, sysMinor, sysBuild, patchBuild;
    int blNoInitrd, blSameBuild;
    const char *result;
};

class BuildComparison : public ::testing::TestWithParam<BuildCase> {};

// A newer patch build is accepted; an equal one is refused with 10 unless blNoInitrd or
// blSameBuild is set; an older one is refused with 10 whatever the flags.
TEST_P(BuildComparison, AcceptsOnlyANewerBuildUnlessAFlagAllowsEqual)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const BuildCase &c = GetParam();
    Appliance a;
    a.ClearSyslog();
    // The product version "6.0" is passed here, yet a 6.0 system below build 7321 is only let
    // through when blNoInitrd is set, as in LadderSkippedNoInitrd.
    EXPECT_EQ(Gate(a, System(c.sysMajor, c.sysMinor, c.sysBuild, "6.0"), Patch(7, c.patchBuild),
                   c.blNoInitrd, c.blSameBuild),
              c.result);
    EXPECT_TRUE(Logged(a, "orgBuildNumber = " + std::to_string(c.sysBuild) +
                              ", newBuildNumber=" + std::to_string(c.patchBuild)));
    // No row here writes the message file or the ladder's log line, whether accepted or refused.
    EXPECT_FALSE(a.Exists(UPDT_MESSAGE_FILE)) << a.Message();
    EXPECT_FALSE(Logged(a, "orgOrvaneVersion"));
    // The update log gets a line exactly when the gate accepts, that is when the result is "0 -1".
    EXPECT_EQ(a.UpdateLog().empty(), std::string(c.result) != "0 -1") << a.UpdateLog();
}

INSTANTIATE_TEST_SUITE_P(
    Builds, BuildComparison,
    ::testing::Values(BuildCase{"Newer", 6, 2, 25556, 25557, 0, 0, "0 -1"},
                      BuildCase{"EqualNoFlags", 6, 2, 25556, 25556, 0, 0, "-1 10"},
                      BuildCase{"EqualNoInitrd", 6, 2, 25556, 25556, 1, 0, "0 -1"},
                      BuildCase{"EqualSameBuild", 6, 2, 25556, 25556, 0, 1, "0 -1"},
                      BuildCase{"EqualBothFlags", 6, 2, 25556, 25556, 1, 1, "0 -1"},
                      BuildCase{"OlderSameBuild", 6, 2, 25556, 25555, 0, 1, "-1 10"},
                      BuildCase{"OlderNoInitrd", 6, 2, 25556, 25555, 1, 0, "-1 10"},
                      BuildCase{"FirstBuildAboveLadder", 6, 0, 7321, 25000, 0, 0, "0 -1"},
                      // The same old system in a network install skips the ladder.
                      BuildCase{"LadderSkippedNoInitrd", 6, 0, 7000, 25000, 1, 0, "0 -1"},
                      BuildCase{"Build7320NoInitrdEqual", 6, 0, 7320, 7320, 1, 0, "0 -1"}),
    [](const ::testing::TestParamInfo<BuildCase> &info) { return info.param.name; });

struct MajorCase {
    const char *name;
    int sysMajor, patchMajor;
};

class MajorVersion : public ::testing::TestWithParam<MajorCase> {};

// Checked before the ladder: an old build gets no message file.
TEST_P(MajorVersion, BelowTwoIsRefusedWithoutMessage)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const MajorCase &c = GetParam();
    Appliance a;
    a.ClearSyslog();
    // Error 13 whenever either major is below 2, whichever side it is on.
    EXPECT_EQ(Gate(a, System(c.sysMajor, 0, 1000), Patch(c.patchMajor, 25000), 0, 0), "-1 13");
    EXPECT_FALSE(a.Exists(UPDT_MESSAGE_FILE)) << a.Message();
    EXPECT_TRUE(Logged(a, "orgMajorVersion=" + std::to_string(c.sysMajor) +
                              ", patch version: " + std::to_string(c.patchMajor)));
    EXPECT_FALSE(Logged(a, "orgOrvaneVersion"));
    EXPECT_EQ(a.UpdateLog(), "");
}

INSTANTIATE_TEST_SUITE_P(Majors, MajorVersion,
                         ::testing::Values(MajorCase{"System1", 1, 7}, MajorCase{"Patch1", 6, 1},
                                           MajorCase{"System0", 0, 7}),
                         [](const ::testing::TestParamInfo<MajorCase> &info) {
                             return info.param.name;
                         });

struct AcceptCase {
    const char *name;
    const char *sysProduct;
    const char *line;
};

class AcceptanceLine : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptanceLine, GoesToTheUpdateLog)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const AcceptCase &c = GetParam();
    Appliance a;
    UPDT_SYS_VERSION sys = System(6, 2, 25556, c.sysProduct);
    // 6.2 build 25556 against build 42218 is newer, so the gate accepts and writes its line.
    EXPECT_EQ(Gate(a, sys, Patch(7, 42218), 0, 0), "0 -1");
    const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    // regex_match covers the whole log, so it must hold exactly one line: a date stamp, a tab, the
    // message and a line feed.
    EXPECT_TRUE(std::regex_match(a.UpdateLog(), std::regex(stamp + "\t" + c.line + "\n")))
        << a.UpdateLog();
}

// With a product version the old side reads "6.2-beta.25556", without one "6.2.4.25556"; the new
// side is the patch's "7.0.1" plus its build in both rows.
INSTANTIATE_TEST_SUITE_P(
    Forms, AcceptanceLine,
    ::testing::Values(
        AcceptCase{"ProductVersion", "6.2-beta",
                   R"(Upgrade from version 6\.2-beta\.25556 to version 7\.0\.1\.42218)"},
        // Without a product version: major, minor, build phase, build.
        AcceptCase{"DottedNumbers", "",
                   R"(Upgrade from version 6\.2\.4\.25556 to version 7\.0\.1\.42218)"}),
    [](const ::testing::TestParamInfo<AcceptCase> &info) { return info.param.name; });

TEST(Gate, NullArgumentsAreRefusedWithoutAnErrorNumber)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.ClearSyslog();
    std::string out = Inside(a, [] {
        UPDT_SYS_VERSION sys = System(6, 2, 25556);
        UPDT_PATCH_VERSION patch = Patch(7, 42218);
        int error = -1;
        std::string s;
        // Each of the three calls passes one null pointer and is refused with -1; the shared error
        // variable is never written, so it still reads -1 at the end.
        s += std::to_string(CheckUpgradeVersion(nullptr, &patch, 0, 0, &error)) + " ";
        s += std::to_string(CheckUpgradeVersion(&sys, nullptr, 0, 0, &error)) + " ";
        s += std::to_string(CheckUpgradeVersion(&sys, &patch, 0, 0, nullptr)) + " ";
        return s + std::to_string(error);
    });
    EXPECT_EQ(out, "-1 -1 -1 -1");
    // The refusals leave a "bad parameters" line and no update-log line.
    EXPECT_TRUE(Logged(a, "bad parameters"));
    EXPECT_EQ(a.UpdateLog(), "");
}

}  // namespace
