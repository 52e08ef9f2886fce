// The tool's entry, run as the update service runs it: the real binary on a
// simulated appliance. Command lines, start-up log lines, refused options and
// the choice of the run mode.
#include <syslog.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance_test.h"

namespace {

using namespace appltest;

constexpr const char kNcqScript[] = "/usr/vexa/etc/rc.d/J30DisableNCQ.sh";

std::string Join(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v) s += "[" + x + "]\n";
    return s;
}

const char *const kUsage =
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
    " -g: for group update\n"
    " -v: specify an avaible volume for upgrade task.\n"
    " -x: decompress hda1.tgz to VexaUpgrade.tar, default to mv hda1.tgz to VexaUpgrade.tar.gz\n"
    " -d: specify an upd@ter path and check version of system on disk.\n"
    " -a: check the recover patch is available or not.\n"
    " -k: execute pre/post hook\n"
    " -f: update factory partition.\n"
    " -b: update bios.\n";

// -h wins over everything after it, including options that would fail.
class Help : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(Help, PrintsBannerAndUsageAndExitsZero)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    applsim::RunResult r = a.RunUpdater(GetParam(), "/");
    EXPECT_EQ(r.exitStatus, 0);

    size_t eol = r.out.find('\n');
    ASSERT_NE(eol, std::string::npos) << r.out;
    std::string banner = r.out.substr(0, eol);
    // 19 fixed characters, the four-digit build year, 36 fixed characters.
    ASSERT_EQ(banner.size(), 19u + 4u + 36u) << banner;
    EXPECT_TRUE(std::regex_match(banner.substr(19, 4), std::regex("20[0-9][0-9]"))) << banner;
    EXPECT_EQ(r.out.substr(eol + 1), kUsage);

    EXPECT_FALSE(a.Exists("/tmp/update.progress"));
}

INSTANTIATE_TEST_SUITE_P(CommandLines, Help,
                         ::testing::Values(std::vector<std::string>{"-h"},
                                           std::vector<std::string>{"-h", "-z"},
                                           std::vector<std::string>{"-h", "-k", "PRE"},
                                           std::vector<std::string>{"-h", "-b", "/nonexistent"}));

TEST(Start, LogsToSyslogAndUpdateLog)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.WriteFile("/var/log/vexaupdate.log", "2001/01/01 00:00:00\tearlier run\n");
    a.RunUpdater({"-h"}, "/");

    std::vector<std::string> messages = SyslogMessages(a);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "Start of the updater...");
    for (const applsim::SyslogLine &line : a.Syslog()) {
        EXPECT_EQ(line.priority, LOG_ERR);
        EXPECT_TRUE(appltest::HasSourcePrefix(line.text)) << line.text;
    }

    // Appended after what was there, with local time and a tab.
    std::string log = a.UpdateLog();
    const std::string earlier = "2001/01/01 00:00:00\tearlier run\n";
    ASSERT_EQ(log.compare(0, earlier.size(), earlier), 0) << log;
    EXPECT_TRUE(std::regex_match(log.substr(earlier.size()),
                                 std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"
                                            "\tStart of the update\\.\\.\\.\n")))
        << log;
}

struct Refusal {
    const char *szName;
    std::vector<std::string> args;
    const char *szMessage;
};

class RefusedCommandLine : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedCommandLine, Exits255WithProgressA21)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    // A longer earlier record: the new one must cover it completely.
    a.WriteFile("/tmp/update.progress", "P:100:      ");
    applsim::RunResult r = a.RunUpdater(GetParam().args, "/");
    EXPECT_EQ(r.exitStatus, 255);
    EXPECT_EQ(a.Progress(), "A:-21:      ");
    EXPECT_TRUE(Logged(a, GetParam().szMessage)) << Join(SyslogMessages(a));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCommandLine,
    ::testing::Values(
        Refusal{"HookUpperCase", {"-k", "PRE"}, "updater: invalid option for -k [pre/post]"},
        Refusal{"HookUnknown",
                {"-k", "pre", "-k", "later"},
                "updater: invalid option for -k [pre/post]"},
        Refusal{"UnknownOption", {"-z"}, "updater: invalid option [?]"},
        Refusal{"MissingArgument", {"-v"}, "updater: invalid option [?]"},
        Refusal{"UnknownAfterGood", {"-g", "-x", "-q"}, "updater: invalid option [?]"}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.szName); });

TEST(CheckDisk, WithoutNetworkInstallWritesOnlyLogLines)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;  // /initrd present: a booted system
    applsim::RunResult r = a.RunUpdater({"-d", kDefaultPatchDir}, "/");
    EXPECT_EQ(r.exitStatus, 255);
    EXPECT_EQ(SyslogMessages(a),
              (std::vector<std::string>{"Start of the updater...",
                                        "Bad parameters: is network install: 0"}))
        << Join(SyslogMessages(a));
    EXPECT_FALSE(a.Exists("/tmp/update.progress"));
    EXPECT_FALSE(a.Exists("/tmp/update.message"));
    EXPECT_EQ(r.out, "");
}

struct PatchDirCase {
    const char *szName;
    const char *szOption;
    bool blDirExists;
    int exitStatus;
    const char *szMessage;
};

class PatchDirModes : public ::testing::TestWithParam<PatchDirCase> {};

// -b and -f change into their directory first; without it nothing else runs.
TEST_P(PatchDirModes, ChangeIntoDirectoryFirst)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const PatchDirCase &c = GetParam();
    Appliance a;
    if (c.blDirExists) a.MakeDir("/volume1/patch");
    applsim::RunResult r = a.RunUpdater({c.szOption, "/volume1/patch", "-z"}, "/");
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_TRUE(Logged(a, c.szMessage)) << Join(SyslogMessages(a));
    // The option after the mode is never parsed.
    EXPECT_FALSE(Logged(a, "invalid option"));
    EXPECT_FALSE(a.Exists("/tmp/update.progress"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatchDirModes,
    ::testing::Values(PatchDirCase{"BiosNoDir", "-b", false, 3,
                                   "fail to chdir, errno = 2, No such file or directory"},
                      PatchDirCase{"FactoryNoDir", "-f", false, 3,
                                   "fail to chdir, errno = 2, No such file or directory"},
                      // An empty patch directory: nothing to flash, nothing to write.
                      PatchDirCase{"BiosNoImage", "-b", true, 0,
                                   "No image provided, skip BIOS updating"},
                      PatchDirCase{"FactoryNoConfiguration", "-f", true, 0,
                                   "GRUB upgrade needed file VexaBootLoader.conf does not exist"}),
    [](const ::testing::TestParamInfo<PatchDirCase> &info) {
        return std::string(info.param.szName);
    });

struct ModeCase {
    const char *szName;
    bool blNetworkInstall;
    std::vector<std::string> args;
    int exitStatus;
    const char *szMessage;  // what the mode the run ends in logs
};

class ModeChoice : public ::testing::TestWithParam<ModeCase> {};

// Which mode a command line selects. The whole update, started as
// "/updater", finds no patch directory to enter (the part before the last
// "/" is empty) and ends with 3 in its checks.
TEST_P(ModeChoice, FirstMatchWins)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const ModeCase &c = GetParam();
    ApplianceDesc desc;
    desc.initrd = !c.blNetworkInstall;
    Appliance a(desc);
    applsim::RunResult r = a.RunUpdater(c.args, "/");
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_TRUE(Logged(a, c.szMessage)) << Join(SyslogMessages(a));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModeChoice,
    ::testing::Values(ModeCase{"Default", false, {}, 3, "fail to chdir, errno = 2"},
                      ModeCase{"NetworkInstallIgnoresPrecheckAndHook",
                               true,
                               {"-p", "-k", "pre"},
                               3,
                               "fail to chdir, errno = 2"}),
    [](const ::testing::TestParamInfo<ModeCase> &info) { return std::string(info.param.szName); });

// -k pre and -k post each run their hook table: on build 23722 the vault
// hook is among the pre-hooks (it finds no vault, a soft failure), and the
// post table has no version-keyed hook.
TEST(ModeChoiceHooks, PreAndPostRunTheirHookTables)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.version["buildnumber"] = "23722";
    Appliance a(desc);
    applsim::RunResult pre = a.RunUpdater({"-k", "pre"}, "/");
    EXPECT_EQ(0, pre.exitStatus);
    EXPECT_TRUE(Logged(a, "execute hook action for version: 23722")) << Join(SyslogMessages(a));
    a.ClearSyslog();
    applsim::RunResult post = a.RunUpdater({"-k", "post"}, "/");
    EXPECT_EQ(0, post.exitStatus);
    EXPECT_FALSE(Logged(a, "execute hook action")) << Join(SyslogMessages(a));
    EXPECT_FALSE(Logged(a, "mode not available in this build")) << Join(SyslogMessages(a));
}

TEST(ModeChoicePrecheck, PrecheckBeatsHook)
{
    // -p with -k pre runs only the precheck. Started from "/", the tool's
    // directory holds no strings file, so the precheck ends at once with 62.
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    applsim::RunResult r = a.RunUpdater({"-p", "-k", "pre"}, "/");
    EXPECT_EQ(62, r.exitStatus);
    EXPECT_TRUE(Logged(a, "Failed to get strings! //texts/enu/strings")) << Join(SyslogMessages(a));
    EXPECT_FALSE(Logged(a, "mode not available in this build")) << Join(SyslogMessages(a));
}

TEST(ModeChoiceRecover, RecoverBeatsPrecheck)
{
    // -a is chosen before -p: the run verifies the (missing) recover patch
    // under "/" and fails as that check does, without any precheck.
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    applsim::RunResult r = a.RunUpdater({"-p", "-a", "/"}, "/");
    EXPECT_EQ(255, r.exitStatus);
    EXPECT_TRUE(Logged(a, "fail to verify recover patch at //.vexa/patch"))
        << Join(SyslogMessages(a));
    EXPECT_FALSE(Logged(a, "mode not available in this build")) << Join(SyslogMessages(a));
}

struct NcqCase {
    const char *szName;
    bool blNetworkInstall;
    int scriptExit;
    size_t calls;
    bool blDoneLogged;
};

class DisableNcq : public ::testing::TestWithParam<NcqCase> {};

TEST_P(DisableNcq, RunsOnlyInNetworkInstall)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const NcqCase &c = GetParam();
    ApplianceDesc desc;
    desc.initrd = !c.blNetworkInstall;
    Appliance a(desc);
    a.SetProgram(kNcqScript, c.scriptExit);
    a.RunUpdater({}, "/");
    EXPECT_EQ(a.Calls(kNcqScript).size(), c.calls);
    EXPECT_EQ(Logged(a, "Disable NCQ done"), c.blDoneLogged) << Join(SyslogMessages(a));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisableNcq,
    ::testing::Values(NcqCase{"NetworkInstallSuccess", true, 0, 1, true},
                      NcqCase{"NetworkInstallFailureIgnored", true, 3, 1, false},
                      NcqCase{"BootedSystemSkips", false, 0, 0, false}),
    [](const ::testing::TestParamInfo<NcqCase> &info) { return std::string(info.param.szName); });

}  // namespace
