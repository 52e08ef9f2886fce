// Finishing work on the simulated appliance: the database dump script for
// old systems (its exact bytes, the build limit, a failing dump) and the
// reset of the update's reason in the package services after a failed
// update on build 7135.
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>

#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appliance.h"
#include "appliance_test.h"
#include "update/update.h"

namespace {

using namespace appltest;

using ::testing::HasSubstr;
using ::testing::Not;

// The dump script's fixed path in /tmp; the tests plant a leftover file or a symbolic link here
// and expect the path to be gone after every run.
const char kScript[] = "/tmp/.@DDPGDUMP.sh";
// The dump script tests for this file with -f, so installing it makes the if-branch pick it over
// rc.sysv/pgsql.sh.
const char kStartScript[] = "/usr/vexa/etc.defaults/rc.sysv/S20pgsql.sh";
const char kDumpAll[] = "/usr/bin/pg_dumpall";

// The dump script as the system's documentation gives it, line by line:
// each line ends with a blank before its line feed; the two assignments in
// the if/else start with a tab.
std::string ExpectedScript()
{
    // Eleven lines, each given a blank and a line feed by the loop below, so 22 of the 431 bytes
    // checked in the first test are these endings; the pg_dumpall line is two adjacent literals
    // joined into one line.
    const std::vector<std::string> lines = {
        "#!/bin/sh",
        "_PGDATA=/var/services/pgsql",
        "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\"",
        "if [ -f /usr/vexa/etc.defaults/rc.sysv/S20pgsql.sh ]; then",
        "\tPGSQL_SCRIPT=\"/usr/vexa/etc.defaults/rc.sysv/S20pgsql.sh\"",
        "else",
        "\tPGSQL_SCRIPT=\"/usr/vexa/etc.defaults/rc.sysv/pgsql.sh\"",
        "fi",
        "${PGSQL_SCRIPT} start",
        "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
        "${PGDATA}/pg_upgrade_dump.log 2>&1",
        "${PGSQL_SCRIPT} stop",
    };
    std::string text;
    for (const std::string &line : lines) text += line + " \n";
    return text;
}

// Appliances in this file differ only by the buildnumber entry of the version map; kAbsent is
// passed through as given for the case without one.
ApplianceDesc WithBuild(const char *szBuild)
{
    ApplianceDesc desc;
    desc.version = {{"buildnumber", szBuild}};
    return desc;
}

// A database directory behind the link the script resolves; the S20 start
// script is a real script that records its argument, keeps a copy of the
// dump script and its mode as it sees them, and fails on `stopExit`;
// pg_dumpall is a recording stand-in.
void PrepareDatabase(Appliance &appl, int stopExit = 0)
{
    appl.MakeDir("/volume1/@database/pgsql");
    // mkdir's result is ignored because /var/services may already exist; only a failed symlink
    // returns 1 and fails the assertion.
    ASSERT_EQ(0, appl.RunInside([] {
        (void)mkdir("/var/services", 0755);
        // The script's readlink of /var/services/pgsql yields /volume1/@database/pgsql, which is
        // why the dump file is expected at /volume1/@database/pgsql/pgsql-32bit.sql.
        return symlink("/volume1/@database/pgsql", "/var/services/pgsql") == 0 ? 0 : 1;
    }));
    // Each call appends its argument to /tmp/pgsql.calls, so a full run leaves "start\nstop\n";
    // the copy and the mode file let a test inspect the dump script after the code under test has
    // removed it. With stopExit 3 only the stop call exits 3, start still exits 0.
    appl.WriteFile(kStartScript,
                   "#!/bin/sh\n"
                   "echo \"$1\" >> /tmp/pgsql.calls\n"
                   "cp /tmp/.@DDPGDUMP.sh \"/tmp/seen-$1.sh\"\n"
                   "stat -c %a /tmp/.@DDPGDUMP.sh > \"/tmp/mode-$1\"\n"
                   "[ \"$1\" = stop ] && exit " +
                       std::to_string(stopExit) +
                       "\n"
                       "exit 0\n",
                   0755);
    // pg_dumpall is registered with 0 as its status so that its argument vectors can be read back
    // through Calls.
    appl.SetProgram(kDumpAll, 0);
}

TEST(DumpPgsql, WritesTheExactScriptRunsItAndRemovesIt)
{
    const std::string expected = ExpectedScript();
    // Runs ahead of APPLTEST_REQUIRE_APPLIANCE, so the expected text itself is checked whatever
    // that macro decides.
    ASSERT_EQ(431u, expected.size());

    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl(WithBuild("5873"));
    PrepareDatabase(appl);
    appl.ClearSyslog();

    // The lambda returns 0 regardless of UPDTDumpPgsql, so this assertion only guards the run
    // inside the appliance; the outcome is judged from files and syslog.
    ASSERT_EQ(0, appl.RunInside([] {
        UPDTDumpPgsql();
        return 0;
    }));

    EXPECT_EQ(expected, appl.ReadFile("/tmp/seen-start.sh"));
    // stat -c %a printed the mode during start, so the script was owner-only 700 while it ran.
    EXPECT_EQ("700\n", appl.ReadFile("/tmp/mode-start"));
    EXPECT_EQ("start\nstop\n", appl.ReadFile("/tmp/pgsql.calls"));
    auto dumps = appl.Calls(kDumpAll);
    ASSERT_EQ(1u, dumps.size());
    // The redirections into pg_upgrade_dump.log are handled by the shell, so the recorded argument
    // vector ends at the -f path.
    EXPECT_EQ((std::vector<std::string>{kDumpAll, "-U", "postgres", "--disable-triggers", "-f",
                                        "/volume1/@database/pgsql/pgsql-32bit.sql"}),
              dumps[0]);
    EXPECT_FALSE(appl.Exists(kScript));
    // A successful dump on an old build logs nothing at all.
    EXPECT_EQ("", SyslogText(appl));
}

// One row per buildnumber: 5873 and below, including 42 and the non-numeric "beta", run the
// script, 5874 does not, and a missing buildnumber logs its message plus the general failure line.
struct BuildCase {
    const char *name;
    const char *build;    // kAbsent: no buildnumber
    bool ran;             // the script was written and run
    const char *message;  // "" for a quiet run
};
void PrintTo(const BuildCase &c, std::ostream *os)
{
    *os << c.name;
}

class DumpPgsqlBuilds : public ::testing::TestWithParam<BuildCase> {};

TEST_P(DumpPgsqlBuilds, OnlyOldSystemsAreDumped)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const BuildCase &tc = GetParam();
    Appliance appl(WithBuild(tc.build));
    PrepareDatabase(appl);
    // A leftover of an earlier run never survives.
    appl.WriteFile(kScript, "#!/bin/sh\nexit 0\n", 0755);
    appl.ClearSyslog();

    ASSERT_EQ(0, appl.RunInside([] {
        UPDTDumpPgsql();
        return 0;
    }));

    // Where the script did not run, the start script was never called and the calls file is
    // expected to read as empty.
    EXPECT_EQ(tc.ran ? "start\nstop\n" : "", appl.ReadFile("/tmp/pgsql.calls"));
    EXPECT_FALSE(appl.Exists(kScript));
    std::string logs = SyslogText(appl);
    // A non-empty message marks an error row: it must appear together with the general failure
    // line, while quiet rows must leave syslog empty.
    if (*tc.message) {
        EXPECT_THAT(logs, HasSubstr(tc.message));
        EXPECT_THAT(logs, HasSubstr("Failed to dump pgsql database."));
    } else {
        EXPECT_EQ("", logs);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DumpPgsqlBuilds,
                         ::testing::Values(BuildCase{"Build5873", "5873", true, ""},
                                           BuildCase{"Build5874", "5874", false, ""},
                                           BuildCase{"VeryOldBuild", "42", true, ""},
                                           BuildCase{"NotANumberCountsAsZero", "beta", true, ""},
                                           BuildCase{"NoBuildNumber", kAbsent, false,
                                                     "Failed to get build number"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Build 5000 is below the limit, so the script runs; the start script exits 3 on stop, making the
// dump script fail as a whole.
TEST(DumpPgsql, FailingDumpLogsBothLinesAndLeavesNoScript)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl(WithBuild("5000"));
    PrepareDatabase(appl, 3);
    appl.ClearSyslog();

    ASSERT_EQ(0, appl.RunInside([] {
        UPDTDumpPgsql();
        return 0;
    }));

    EXPECT_EQ("start\nstop\n", appl.ReadFile("/tmp/pgsql.calls"));
    EXPECT_FALSE(appl.Exists(kScript));
    // Exactly one line of each kind is expected: the failure with its hexadecimal code, and the
    // summary.
    auto failed = appltest::SyslogMatching(appl.Syslog(), "failed to dump database[0x");
    auto summary = appltest::SyslogMatching(appl.Syslog(), "Failed to dump pgsql database.");
    EXPECT_EQ(1u, failed.size());
    EXPECT_EQ(1u, summary.size());
}

TEST(DumpPgsql, WhatStandsAtTheScriptPathIsReplacedNotFollowed)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl(WithBuild("5873"));
    PrepareDatabase(appl);
    appl.WriteFile("/etc/victim", "precious\n");
    // A symbolic link at the script path pointing at /etc/victim: the dump must replace the link,
    // leaving that file's text unchanged, while the start script still sees the exact script.
    ASSERT_EQ(0, appl.RunInside([] { return symlink("/etc/victim", kScript) == 0 ? 0 : 1; }));

    ASSERT_EQ(0, appl.RunInside([] {
        UPDTDumpPgsql();
        return 0;
    }));

    EXPECT_EQ("precious\n", appl.ReadFile("/etc/victim"));
    EXPECT_EQ(ExpectedScript(), appl.ReadFile("/tmp/seen-start.sh"));
    EXPECT_FALSE(appl.Exists(kScript));
}

// ---------------------------------------------------------------------------
// The update's reason leaves the package services after a failed update on
// build 7135, one entry per run.
// ---------------------------------------------------------------------------

const std::string kDefaultDir = "/usr/vexa/etc/vexaservice.d/";
const std::string kRuntimeDir = "/run/vexaservice/service/";

std::string Description(bool blPackage)
{
    // Description(false) yields {"auto_start": "yes", "init_job_map": {"upstart": ["job"]}}; true
    // inserts "is_package": "yes" before the final brace, marking a package service.
    return std::string(R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]})") +
           (blPackage ? R"(, "is_package": "yes"})" : "}");
}

// The runtime "custom" list of a service as "a,b"; "-" without one.
std::string CustomList(const Appliance &appl, const std::string &service)
{
    // An unreadable or missing file gives a null root, and the result stays "-".
    json_object *pRoot = json_tokener_parse(appl.ReadFile(kRuntimeDir + service + ".cfg").c_str());
    json_object *pArray = nullptr;
    std::string text = "-";
    if (pRoot && json_object_object_get_ex(pRoot, "custom", &pArray)) {
        text.clear();
        // Entries are joined in array order, so ["keep", "orvane-upgrade"] becomes
        // "keep,orvane-upgrade" and an empty array becomes "".
        for (size_t i = 0; i < json_object_array_length(pArray); ++i) {
            if (i) text += ",";
            text += json_object_get_string(json_object_array_get_idx(pArray, i));
        }
    }
    // json_object_object_get_ex takes no reference, so releasing the root also frees the array
    // read above.
    if (pRoot) json_object_put(pRoot);
    return text;
}

void PrepareServices(Appliance &appl)
{
    // pkg-a holds the reason twice around "keep" so that one removal per run can be observed;
    // pkg-b lacks it, and system has it but is no package.
    appl.WriteFile(kDefaultDir + "pkg-a.cfg", Description(true));
    appl.WriteFile(kRuntimeDir + "pkg-a.cfg",
                   R"({"custom": ["orvane-upgrade", "keep", "orvane-upgrade"]})");
    appl.WriteFile(kDefaultDir + "pkg-b.cfg", Description(true));
    appl.WriteFile(kRuntimeDir + "pkg-b.cfg", R"({"custom": ["keep"]})");
    appl.WriteFile(kDefaultDir + "system.cfg", Description(false));
    appl.WriteFile(kRuntimeDir + "system.cfg", R"({"custom": ["orvane-upgrade"]})");
}

TEST(ResetServiceReason, Build7135RemovesOneReasonPerRunFromPackagesOnly)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl(WithBuild("7135"));
    PrepareServices(appl);
    const std::string pkgB = appl.ReadFile(kRuntimeDir + "pkg-b.cfg");
    const std::string system = appl.ReadFile(kRuntimeDir + "system.cfg");
    appl.ClearSyslog();

    // ASSERT_EQ inside this void lambda returns only from the lambda, so a failed run is reported
    // but the test goes on to the next check.
    auto run = [&appl] {
        ASSERT_EQ(0, appl.RunInside([] {
            UPDTResetServiceReasonOnFailure();
            return 0;
        }));
    };
    run();
    // First run: the first "orvane-upgrade" goes, leaving "keep,orvane-upgrade"; the second run
    // removes the other one; the third finds none and changes nothing.
    EXPECT_EQ("keep,orvane-upgrade", CustomList(appl, "pkg-a"));
    EXPECT_THAT(SyslogText(appl), HasSubstr("Start reset reason for v.7135 "));
    run();
    EXPECT_EQ("keep", CustomList(appl, "pkg-a"));
    run();
    EXPECT_EQ("keep", CustomList(appl, "pkg-a"));

    // Untouched: a package without the reason, and a system service.
    EXPECT_EQ(pkgB, appl.ReadFile(kRuntimeDir + "pkg-b.cfg"));
    EXPECT_EQ(system, appl.ReadFile(kRuntimeDir + "system.cfg"));
    // No run logs a failure, including the third one with nothing left to remove.
    EXPECT_THAT(SyslogText(appl), Not(HasSubstr("Failed")));
}

struct OtherBuildCase {
    const char *name;
    const char *build;
    const char *message;
};
void PrintTo(const OtherBuildCase &c, std::ostream *os)
{
    *os << c.name;
}

class ResetServiceReasonOtherBuilds : public ::testing::TestWithParam<OtherBuildCase> {};

TEST_P(ResetServiceReasonOtherBuilds, TouchNothing)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const OtherBuildCase &tc = GetParam();
    Appliance appl(WithBuild(tc.build));
    PrepareServices(appl);
    const std::string pkgA = appl.ReadFile(kRuntimeDir + "pkg-a.cfg");
    appl.ClearSyslog();

    ASSERT_EQ(0, appl.RunInside([] {
        UPDTResetServiceReasonOnFailure();
        return 0;
    }));

    // "7135a" does not count as 7135: any build text other than exactly 7135 logs "No need to
    // reset reason" with that text and leaves pkg-a byte for byte as it was.
    EXPECT_EQ(pkgA, appl.ReadFile(kRuntimeDir + "pkg-a.cfg"));
    EXPECT_THAT(SyslogText(appl), HasSubstr(tc.message));
    EXPECT_THAT(SyslogText(appl), Not(HasSubstr("Start reset reason")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResetServiceReasonOtherBuilds,
    ::testing::Values(OtherBuildCase{"Build7136", "7136", "No need to reset reason for v.7136 "},
                      OtherBuildCase{"Build7135WithSuffix", "7135a",
                                     "No need to reset reason for v.7135a "},
                      OtherBuildCase{"NoBuildNumber", kAbsent, "Failed to get build number ["}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
