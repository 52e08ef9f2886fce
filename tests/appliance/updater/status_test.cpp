// Status reporting on a simulated appliance: the progress file and its lock,
// the update log, shell commands and unmounting. The operations run in
// children inside the appliance because their paths are fixed.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance_test.h"
#include "common/report.h"
#include "common/settings.h"
#include "common/shell.h"
#include "vexasdk.h"

namespace {

using namespace appltest;

struct ProgressCase {
    const char *szName;
    const char *szBefore;  // nullptr: no progress file yet
    char letter;
    int value;
    const char *szAfter;
};

class Progress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, RecordOverStartOfFile)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const ProgressCase &c = GetParam();
    Appliance a;
    if (c.szBefore) a.WriteFile(UPDT_PROGRESS_FILE, c.szBefore);
    EXPECT_EQ(Inside(a, [&] { return std::to_string(UPDTSetProgress(c.letter, c.value)); }), "0");
    EXPECT_EQ(a.Progress(), c.szAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Progress,
    ::testing::Values(ProgressCase{"CreatesFile", nullptr, 'A', 10, "A:10:      "},
                      ProgressCase{"CappedAt100", nullptr, 'P', 150, "P:100:      "},
                      ProgressCase{"NegativePassesThrough", nullptr, 'C', -26, "C:-26:      "},
                      // The file is not truncated: the tail of a longer record stays, as blanks.
                      ProgressCase{"ShorterAfterLonger", "C:100:      ", 'R', 0, "R:0:        "},
                      ProgressCase{"LongerAfterShorter", "R:0:      ", 'A', -21, "A:-21:      "}),
    [](const ::testing::TestParamInfo<ProgressCase> &info) {
        return std::string(info.param.szName);
    });

// Another user's plant at the progress file's name: root's record must not
// land in what it names (a file of root's through a link or a second hard
// link), nor wait on a FIFO. The plant is taken away, said so once, and the
// record written into a new file of its own.
struct ProgressPlantCase {
    const char *szName;
    enum Kind { kLink, kDanglingLink, kHardLink, kFifo, kDirectory } kind;
    const char *szFound;  // what the log says was found
};

class ProgressPlant : public ::testing::TestWithParam<ProgressPlantCase> {};

TEST_P(ProgressPlant, ReplacedNeverWrittenThrough)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const ProgressPlantCase &c = GetParam();
    Appliance a;
    // The canary sits beside /tmp on the same file system, so that a hard
    // link to it can be made.
    const std::string canary = "/tmp/canary.d/target";
    a.WriteFile(canary, "root's own file\n");
    const int planted = a.RunInside([&]() -> int {
        int r = -1;
        switch (c.kind) {
            case ProgressPlantCase::kLink:
                r = symlink(canary.c_str(), UPDT_PROGRESS_FILE);
                break;
            case ProgressPlantCase::kDanglingLink:
                r = symlink("/tmp/canary.d/behind", UPDT_PROGRESS_FILE);
                break;
            case ProgressPlantCase::kHardLink:
                r = link(canary.c_str(), UPDT_PROGRESS_FILE);
                break;
            case ProgressPlantCase::kFifo:
                r = mkfifo(UPDT_PROGRESS_FILE, 0666);
                break;
            case ProgressPlantCase::kDirectory:
                r = mkdir(UPDT_PROGRESS_FILE, 0777);
                break;
        }
        if (r != 0) return 1;
        // A hard link keeps the canary's owner: only the others change hands.
        if (c.kind == ProgressPlantCase::kHardLink) return 0;
        return lchown(UPDT_PROGRESS_FILE, 1000, 1000) == 0 ? 0 : 2;
    });
    ASSERT_EQ(0, planted);

    EXPECT_EQ(Inside(a,
                     [] {
                         const int first = UPDTSetProgress('A', 10);
                         const int second = UPDTSetProgress('P', 5);
                         return std::to_string(first) + " " + std::to_string(second);
                     }),
              "0 0");
    EXPECT_EQ(a.ReadFile(canary), "root's own file\n");
    EXPECT_FALSE(a.Exists("/tmp/canary.d/behind"));
    EXPECT_EQ(a.Progress(), "P:5:       ");
    const int regular = a.RunInside([] {
        struct stat st;
        return lstat(UPDT_PROGRESS_FILE, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                       st.st_uid == 0
                   ? 0
                   : 1;
    });
    EXPECT_EQ(0, regular);
    // Said once, at the first record.
    EXPECT_EQ(1, CountLogged(a, std::string("found ") + c.szFound + " at " UPDT_PROGRESS_FILE));
}

INSTANTIATE_TEST_SUITE_P(
    Plants, ProgressPlant,
    ::testing::Values(
        ProgressPlantCase{"LinkToRootsFile", ProgressPlantCase::kLink, "a symbolic link"},
        ProgressPlantCase{"DanglingLink", ProgressPlantCase::kDanglingLink, "a symbolic link"},
        ProgressPlantCase{"HardLinkToRootsFile", ProgressPlantCase::kHardLink,
                          "a file with further hard links"},
        ProgressPlantCase{"Fifo", ProgressPlantCase::kFifo, "a FIFO"},
        ProgressPlantCase{"Directory", ProgressPlantCase::kDirectory, "a directory"}),
    [](const ::testing::TestParamInfo<ProgressPlantCase> &info) {
        return std::string(info.param.szName);
    });

// Another process holds the progress file's lock for longer than the retries.
TEST(ProgressLock, HeldLockSkipsTheRecordAndTheRunGoesOn)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.WriteFile(UPDT_PROGRESS_FILE, "C:70:      ");
    pid_t holder = a.Start([] {
        int fd = open(UPDT_PROGRESS_FILE, O_RDWR | O_CLOEXEC);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) return 2;
        int ready = open("/tmp/.holder.ready", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (ready < 0) return 3;
        close(ready);
        for (int i = 0; i < 3000 && access("/tmp/.holder.release", F_OK) != 0; ++i) usleep(10000);
        return 0;
    });
    for (int i = 0; i < 1000 && !a.Exists("/tmp/.holder.ready"); ++i) usleep(10000);
    ASSERT_TRUE(a.Exists("/tmp/.holder.ready"));

    EXPECT_EQ(
        Inside(a,
               [] {
                   return std::to_string(UPDTSetProgress('P', 10)) + " " +
                          std::to_string(UPDTWriteLockedFile(UPDT_PROGRESS_FILE, "X:0:      ", 0));
               }),
        "-2 -2");
    EXPECT_EQ(a.Progress(), "C:70:      ");

    // The tool itself finishes its run; its record is the one that is lost.
    applsim::RunResult r = a.RunUpdater({"-k", "PRE"}, "/");
    EXPECT_EQ(r.exitStatus, 255);
    EXPECT_EQ(a.Progress(), "C:70:      ");

    a.WriteFile("/tmp/.holder.release", "");
    EXPECT_EQ(a.Wait(holder), 0);

    EXPECT_EQ(Inside(a, [] { return std::to_string(UPDTSetProgress('P', 10)); }), "0");
    EXPECT_EQ(a.Progress(), "P:10:      ");
}

TEST(UpdateLog, AppendsTimestampedLines)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.WriteFile(UPDT_LOG_FILE, "kept\n");
    Inside(a, [] {
        UPDTLog("first step");
        UPDTLog(nullptr);  // nothing at all
        UPDTLog("second\tstep");
        return std::string();
    });
    const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    EXPECT_TRUE(std::regex_match(a.UpdateLog(), std::regex("kept\n" + stamp + "\tfirst step\n" +
                                                           stamp + "\tsecond\tstep\n")))
        << a.UpdateLog();
}

struct ExecuteCase {
    const char *szName;
    const char *szCmd;  // nullptr: no command
    int result;
    const char *szLogged;  // nullptr: nothing logged
};

class Execute : public ::testing::TestWithParam<ExecuteCase> {};

TEST_P(Execute, ResultAndLogLine)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const ExecuteCase &c = GetParam();
    Appliance a;
    a.ClearSyslog();
    EXPECT_EQ(Inside(a, [&] { return std::to_string(UPDTExecute(c.szCmd)); }),
              std::to_string(c.result));
    std::vector<applsim::SyslogLine> lines = a.Syslog();
    if (c.szLogged) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(std::regex_search(lines[0].text,
                                      std::regex(R"(^shell\.cpp:[0-9]+ UPDTExecute\([0-9]+\): )")))
            << lines[0].text;
        EXPECT_NE(lines[0].text.find(c.szLogged), std::string::npos) << lines[0].text;
        EXPECT_EQ(lines[0].priority, LOG_ERR);
    } else {
        EXPECT_TRUE(lines.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Execute,
    ::testing::Values(
        ExecuteCase{"Success", "exit 0", 0, nullptr},
        ExecuteCase{"ExitOne", "exit 1", -1, "failed to execute cmd=[exit 1], ret = 1"},
        ExecuteCase{"NoCommand", nullptr, -1, nullptr},
        // A killed command is a failure, though its wait status holds no exit code.
        ExecuteCase{"KilledBySignal", "kill -9 $$", -1, "cmd=[kill -9 $$], ret = 137"}),
    [](const ::testing::TestParamInfo<ExecuteCase> &info) {
        return std::string(info.param.szName);
    });

struct UmountCase {
    const char *szName;
    bool blNoInitrd;
    std::string mountPoint;
    int result;
    std::vector<std::vector<std::string>> calls;
};

class Umount : public ::testing::TestWithParam<UmountCase> {};

TEST_P(Umount, OptionByInstallKindAndQuotedPoint)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const UmountCase &c = GetParam();
    Appliance a;
    a.SetProgram("/bin/umount", 32);
    EXPECT_EQ(Inside(a,
                     [&] {
                         blNoInitrd = c.blNoInitrd;
                         return std::to_string(UPDTUmount(c.mountPoint.c_str()));
                     }),
              std::to_string(c.result));
    EXPECT_EQ(a.Calls("/bin/umount"), c.calls);
    EXPECT_FALSE(a.Exists("/tmp/.x"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Umount,
    ::testing::Values(
        UmountCase{
            "NetworkInstallForces", true, "/tmpRoot", 32, {{"/bin/umount", "-f", "/tmpRoot"}}},
        UmountCase{
            "BootedSystemRecursive", false, "/tmpRoot", 32, {{"/bin/umount", "-R", "/tmpRoot"}}},
        // Blanks, quotes and shell syntax in the point stay one argument.
        UmountCase{"HostileName",
                   false,
                   "/tmp/a b';touch /tmp/.x;'$(id)",
                   32,
                   {{"/bin/umount", "-R", "/tmp/a b';touch /tmp/.x;'$(id)"}}},
        // A command line that does not fit is refused, never cut and run.
        UmountCase{"TooLongNotRun", false, "/" + std::string(1100, 'm'), -1, {}}),
    [](const ::testing::TestParamInfo<UmountCase> &info) {
        return std::string(info.param.szName);
    });

}  // namespace
