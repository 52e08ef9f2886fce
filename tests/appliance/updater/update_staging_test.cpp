// Payload staging within the whole update and on its own: a patch that skips
// the flash update, a patch without a root archive, the extras and their
// replacement rules, the decompression progress, and the staged checksum
// list, which is replaced whole or not at all.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <ostream>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/settings.h"
#include "common/version.h"
#include "update/update.h"
#include "update_support.h"

namespace {

using applsim::PatchDesc;
using namespace appltest;
using ::testing::ElementsAre;

TEST(StagingInUpdate, NoFlashUpdateStagesWithoutTouchingTheBootPartition)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    PatchDesc patch;
    patch.noFlashUpdate = true;
    a.InstallPatchDesc(kDefaultPatchDir, patch);
    const auto before = BootImages(a);

    ProgressWatcher watcher(a);
    applsim::RunResult r = a.RunUpdater({});
    std::vector<std::string> records = watcher.Stop();

    EXPECT_EQ(0, r.exitStatus) << Join(SyslogMessages(a), "\n");
    ASSERT_GE(records.size(), 4u) << Join(records);
    EXPECT_EQ("C0", records.front()) << Join(records);
    EXPECT_THAT(std::vector<std::string>(records.end() - 3, records.end()),
                ElementsAre("C70", "C100", "R0"));
    for (const std::string &rec : records) EXPECT_TRUE(rec[0] == 'C' || rec == "R0") << rec;
    EXPECT_TRUE(Logged(a, "==== Skip flash update ===="));
    EXPECT_FALSE(Logged(a, "==== Start flash update ===="));
    EXPECT_TRUE(before == BootImages(a));
    EXPECT_EQ(std::vector<std::string>{"VexaUpgrade.tar"}, StagedNames(a));
    ExpectBootLockFree(a);
    EXPECT_EQ("", a.InstallFlagWrites());
}

TEST(StagingInUpdate, NoFlashUpdateStagingFailureRemovesBackupFolderWithoutRollback)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    PatchDesc patch;
    patch.noFlashUpdate = true;
    a.InstallPatchDesc(kDefaultPatchDir, patch);
    a.WriteFile("/volume1/vexab@ckup/zImage", "left from an earlier run\n");
    a.SetProgram("/usr/bin/xz", 1);

    applsim::RunResult r = a.RunUpdater({"-x"});

    EXPECT_EQ(26, r.exitStatus);
    ExpectFailureTail(a, 26, 'C');
    EXPECT_FALSE(Logged(a, "Restoring ["));
    EXPECT_FALSE(a.Exists("/volume1/vexab@ckup"));
    EXPECT_TRUE(StagedNames(a).empty());
    EXPECT_EQ("", a.InstallFlagWrites());
}

TEST(StagingInUpdate, PatchWithoutRootArchiveStagesTheExtrasAndReplacesTheSasTool)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    PatchDesc patch;
    patch.files["hda1.tgz"] = kAbsent;
    patch.packages = true;
    patch.indexdb = true;
    patch.hdpack = true;
    patch.sasTool = true;
    a.InstallPatchDesc(kDefaultPatchDir, patch);
    const std::string dir = kDefaultPatchDir;
    const std::string indexdb = a.ReadFile(dir + "/indexdb.txz");
    const std::string hdpack = a.ReadFile(dir + "/vexahdpack_img.txz");
    const std::string sas = a.ReadFile(dir + "/sas_fw_upgrade_tool");
    a.MakeDir("/volume1/sas_fw_upgrade_tool");
    a.WriteFile("/volume1/sas_fw_upgrade_tool/old", "the earlier tool\n");

    ProgressWatcher watcher(a);
    applsim::RunResult r = a.RunUpdater({});
    std::vector<std::string> records = watcher.Stop();

    EXPECT_EQ(0, r.exitStatus) << Join(SyslogMessages(a), "\n");
    EXPECT_THAT(std::vector<std::string>(records.end() - 4, records.end()),
                ElementsAre("C0", "C70", "C100", "R0"));
    EXPECT_EQ((std::vector<std::string>{"VexaUpgradePackages", "VexaUpgradeIndexdb.txz",
                                        "VexaUpgradeVexahdpackImg.txz", "sas_fw_upgrade_tool"}),
              StagedNames(a));
    EXPECT_FALSE(a.Exists("/volume1/checksum.vexa"));
    EXPECT_TRUE(a.Exists("/volume1/VexaUpgradePackages/Alpha.vpk"));
    EXPECT_SAME_BYTES(indexdb, a.ReadFile("/volume1/VexaUpgradeIndexdb.txz"), "index database");
    EXPECT_SAME_BYTES(hdpack, a.ReadFile("/volume1/VexaUpgradeVexahdpackImg.txz"), "hardware pack");
    // The earlier tool is gone, the new one in its place.
    EXPECT_EQ(sas, a.ReadFile("/volume1/sas_fw_upgrade_tool"));
    EXPECT_EQ(1, CountCalls(a, "/bin/rm", {"-rf", "/volume1/sas_fw_upgrade_tool"}));
    for (const char *name :
         {"packages", "indexdb.txz", "vexahdpack_img.txz", "sas_fw_upgrade_tool"})
        EXPECT_FALSE(a.Exists(dir + "/" + name)) << name;
}

TEST(StagingInUpdate, DecompressionReportsHowFarItGot)
{
    // The unpacked size is announced as twice what the archive gives. While
    // xz waits, the target is given half the announced size: "C" 35. Then
    // xz runs and writes the whole (real) archive over it.
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.InstallPatchDesc(kDefaultPatchDir, PatchDesc{});
    const std::string tar =
        a.Run({"/usr/bin/xz", "-cd", std::string(kDefaultPatchDir) + "/hda1.tgz"}).out;
    ASSERT_EQ(0u, tar.size() % 1024);
    PatchDesc patch;
    patch.version["extractsize"] = std::to_string(2 * tar.size() / 1024);
    a.InstallPatchDesc(kDefaultPatchDir, patch);
    // The new archive holds the same tree; only time stamps may differ.
    const std::string newTar =
        a.Run({"/usr/bin/xz", "-cd", std::string(kDefaultPatchDir) + "/hda1.tgz"}).out;
    ASSERT_EQ(tar.size(), newTar.size());

    applsim::ProgramRule hold;
    hold.answer.waitFor = "/tmp/.xz-go";
    hold.answer.runReal = true;
    a.AddProgramRule("/usr/bin/xz", hold);
    const size_t half = tar.size();
    bool blFilled = false;
    ProgressWatcher watcher(a, [half, blFilled](const std::string &raw) mutable {
        const char kTarget[] = "/volume1/VexaUpgrade.tar";
        if (raw.compare(0, 4, "C:0:") == 0 && !blFilled && access(kTarget, F_OK) == 0) {
            int fd = open(kTarget, O_WRONLY | O_CLOEXEC);
            std::string zeros(half, '\0');
            blFilled =
                fd >= 0 && pwrite(fd, zeros.data(), zeros.size(), 0) == (ssize_t)zeros.size();
            if (fd >= 0) close(fd);
        } else if (raw.compare(0, 5, "C:35:") == 0) {
            // A directory: creating a file in /tmp would wait for ourselves.
            (void)mkdir("/tmp/.xz-go", 0755);
        }
    });
    applsim::RunResult r = a.RunUpdater({"-x"});
    std::vector<std::string> records = watcher.Stop();

    EXPECT_EQ(0, r.exitStatus) << Join(SyslogMessages(a), "\n");
    EXPECT_THAT(std::vector<std::string>(records.begin() + 9, records.end()),
                ElementsAre("C0", "C35", "C70", "C100", "R0"))
        << Join(records);
    EXPECT_SAME_BYTES(newTar, a.ReadFile("/volume1/VexaUpgrade.tar"), "VexaUpgrade.tar");
    EXPECT_EQ(0, CheckDirInside(a, "/volume1"));
}

TEST(StagingAlone, NonExecutableSasToolIsLeftInThePatch)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.InstallPatchDesc(kDefaultPatchDir, PatchDesc{});
    a.WriteFile(std::string(kDefaultPatchDir) + "/sas_fw_upgrade_tool", "#!/bin/sh\n", 0644);
    a.WriteFile("/volume1/sas_fw_upgrade_tool", "the earlier tool\n", 0755);

    ASSERT_EQ("done", Inside(a, []() -> std::string {
                  snprintf(szPatchDir, sizeof(szPatchDir), "%s", kDefaultPatchDir);
                  UPDTStageExtras();
                  return "done";
              }));

    EXPECT_TRUE(a.Exists(std::string(kDefaultPatchDir) + "/sas_fw_upgrade_tool"));
    EXPECT_EQ("the earlier tool\n", a.ReadFile("/volume1/sas_fw_upgrade_tool"));
    EXPECT_TRUE(a.Calls("/bin/mv").empty());
    EXPECT_TRUE(a.Calls("/bin/rm").empty());
}

TEST(StagingAlone, ChecksumListIsReplacedWholeOrNotAtAll)
{
    // On a full volume the new line cannot be written: staging fails and the
    // earlier list stays as it was, with no temporary file beside it.
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.WriteFile("/volume1/checksum.vexa", "earlier list\n");
    a.WriteFile("/volume1/VexaUpgrade.tar.gz", std::string(4096, 'x'));

    std::string out = Inside(a, []() -> std::string {
        int fd = open("/volume1/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return "no filler";
        const std::string chunk(64 * 1024, 'f');
        for (size_t cb = chunk.size(); cb > 0;) {
            if (write(fd, chunk.data(), cb) < 0) cb /= 2;
        }
        (void)fsync(fd);
        (void)close(fd);
        return std::to_string(UPDTWriteStagedChecksum("/volume1/VexaUpgrade.tar.gz"));
    });

    EXPECT_EQ("-1", out);
    EXPECT_EQ("earlier list\n", a.ReadFile("/volume1/checksum.vexa"));
    EXPECT_TRUE(Logged(a, "writing unequal bytes to file") || Logged(a, "Failed to open file"))
        << Join(SyslogMessages(a), "\n");
    EXPECT_FALSE(Logged(a, "is written"));
    applsim::RunResult ls = a.Run({"/bin/sh", "-c", "ls -a /volume1"});
    EXPECT_EQ(std::string::npos, ls.out.find("checksum.vexa.")) << ls.out;
}

TEST(StagingAlone, ChecksumLineOfAStagedFileVerifies)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.WriteFile("/volume1/checksum.vexa", "earlier list\nwith two lines\n");
    a.WriteFile("/volume1/VexaUpgrade.tar", std::string(300000, 'y') + "end");

    EXPECT_EQ("0", Inside(a, []() -> std::string {
                  return std::to_string(UPDTWriteStagedChecksum("/volume1/VexaUpgrade.tar"));
              }));
    const std::string list = a.ReadFile("/volume1/checksum.vexa");
    EXPECT_EQ(0, CheckDirInside(a, "/volume1")) << list;
    EXPECT_THAT(list, ::testing::MatchesRegex("[0-9]+ 300003 VexaUpgrade\\.tar [0-9]+ [0-9]+\n"));
    EXPECT_TRUE(Logged(a, "checksum of /volume1/VexaUpgrade.tar is written"));
    // A missing file fails before anything is written.
    EXPECT_EQ("-1", Inside(a, []() -> std::string {
                  return std::to_string(UPDTWriteStagedChecksum("/volume1/VexaUpgrade.tar.gz"));
              }));
    EXPECT_TRUE(Logged(a, "/volume1/VexaUpgrade.tar.gz not exists!"));
    EXPECT_EQ(list, a.ReadFile("/volume1/checksum.vexa"));
}

// Drops the capabilities that let root enter any directory, from this
// process only (programs it starts get them back). true when dropped.
bool WithoutDirectoryOverride()
{
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[0].effective &= ~(1u << cap);
    return syscall(SYS_capset, &header, data) == 0;
}

struct StagedChecksumFailure {
    const char *szName;
    const char *szStaged;                      // the staged file given
    std::function<void(Appliance &)> arrange;  // fixtures (the checksum program's answers)
    std::function<bool()> inside;              // set-up in the process that writes the list
    std::string line;                          // what the failure logs
    bool blListWritten;                        // the new list is in place all the same
};

void PrintTo(const StagedChecksumFailure &c, std::ostream *os)
{
    *os << c.szName;
}

class StagedChecksumFails : public ::testing::TestWithParam<StagedChecksumFailure> {};

// Each way of failing names its own cause, and a program that ran but gave
// no checksum is not reported as one that could not be started.
TEST_P(StagedChecksumFails, LogsItsOwnCause)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const StagedChecksumFailure &c = GetParam();
    Appliance a;
    a.WriteFile("/volume1/checksum.vexa", "earlier list\n");
    a.WriteFile("/volume1/VexaUpgrade.tar", std::string(5000, 't'));
    if (c.arrange) c.arrange(a);

    std::string out = Inside(a, [c]() -> std::string {
        if (c.inside && !c.inside()) return "set-up failed";
        return std::to_string(UPDTWriteStagedChecksum(c.szStaged));
    });

    EXPECT_EQ("-1", out);
    EXPECT_TRUE(Logged(a, c.line)) << Join(SyslogMessages(a), "\n");
    EXPECT_FALSE(Logged(a, "cksum popen failed!"));
    EXPECT_FALSE(Logged(a, "is written"));
    const std::string list = a.ReadFile("/volume1/checksum.vexa");
    if (c.blListWritten) {
        EXPECT_THAT(list, ::testing::MatchesRegex("[0-9]+ 5000 VexaUpgrade\\.tar [0-9]+ [0-9]+\n"));
    } else {
        EXPECT_EQ("earlier list\n", list);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, StagedChecksumFails,
    ::testing::Values(
        StagedChecksumFailure{
            "WorkingDirectoryRemoved", "/volume1/VexaUpgrade.tar", nullptr,
            [] { return mkdir("/gone", 0755) == 0 && chdir("/gone") == 0 && rmdir("/gone") == 0; },
            "Failed to getcwd [No such file or directory]", false},
        StagedChecksumFailure{"StagedDirectoryMissing", "/volume1/nowhere/VexaUpgrade.tar", nullptr,
                              nullptr, "Failed to chdir [No such file or directory]", false},
        StagedChecksumFailure{
            "ChecksumProgramFails", "/volume1/VexaUpgrade.tar",
            [](Appliance &a) {
                a.SetProgramCall("/usr/bin/cksum", {"-o", "3", "VexaUpgrade.tar"}, 1);
            },
            nullptr, "cksum of /volume1/VexaUpgrade.tar failed or printed nothing", false},
        StagedChecksumFailure{
            "ChecksumProgramPrintsNothing", "/volume1/VexaUpgrade.tar",
            [](Appliance &a) {
                a.SetProgramCall("/usr/bin/cksum", {"-o", "3", "VexaUpgrade.tar"}, 0, "");
            },
            nullptr, "cksum of /volume1/VexaUpgrade.tar failed or printed nothing", false},
        // A line that does not fit the list's line buffer cannot be made.
        StagedChecksumFailure{"ChecksumLineTooLong", "/volume1/VexaUpgrade.tar",
                              [](Appliance &a) {
                                  a.SetProgramCall("/usr/bin/cksum", {"-o", "3", "VexaUpgrade.tar"},
                                                   0, "1 5000 " + std::string(300, 'n') + "\n");
                              },
                              nullptr, "Failed to calculate checksum of /volume1/VexaUpgrade.tar",
                              false},
        // The caller's directory can no longer be entered once left: the
        // list is written, but the staging fails.
        StagedChecksumFailure{
            "CallersDirectoryCannotBeEnteredAgain", "/volume1/VexaUpgrade.tar", nullptr,
            [] {
                return mkdir("/back", 0700) == 0 && chown("/back", 1000, 1000) == 0 &&
                       chdir("/back") == 0 && WithoutDirectoryOverride();
            },
            "Failed to chdir back to /back [Permission denied]", true}),
    [](const ::testing::TestParamInfo<StagedChecksumFailure> &info) {
        return std::string(info.param.szName);
    });

TEST(StagingAlone, LostDecompressionChildEndsTheStagingAsFailed)
{
    // With SIGCHLD ignored the child is reaped by the kernel: waiting for it
    // can only answer ECHILD, and polling on would never end.
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.InstallPatchDesc(kDefaultPatchDir, PatchDesc{});

    std::string out = Inside(a, []() -> std::string {
        alarm(60);
        signal(SIGCHLD, SIG_IGN);
        snprintf(szPatchDir, sizeof(szPatchDir), "%s", kDefaultPatchDir);
        UPDT_PATCH_VERSION patch = {};
        patch.llExtractSize = 100;
        return std::to_string(UPDTStageRootArchive(&patch, 1));
    });

    EXPECT_EQ("-1", out);
    EXPECT_TRUE(Logged(a, "lost the decompression child")) << Join(SyslogMessages(a), "\n");
    EXPECT_FALSE(a.Exists("/volume1/checksum.vexa"));
}

}  // namespace
