// The recover patch on the simulated appliance: the system-migration backup
// of the patch's files and checksum lines into "/.vexa/patch" on the disk's
// real system partition (mounted at "/tmpRoot" only while it runs), and the
// -a mode that verifies such a folder.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appliance.h"
#include "appliance_test.h"
#include "update/update.h"
#include "vexasdk.h"

namespace {

using namespace appltest;

using ::testing::HasSubstr;
using ::testing::Not;

// The patch directory the backup reads; RunBackup enters it with chdir before calling
// UPDTBackupForMigration.
const char kMigration[] = "/volume1/mig";
// The destination as the backup sees it while the system partition is mounted on /tmpRoot; tests
// read the result through PartitionDir and PartitionFile instead, since /tmpRoot is unmounted
// afterwards.
const char kFolder[] = "/tmpRoot/.vexa/patch";

// The patch builder's files the backup keeps, and those it never lists.
const std::vector<std::string> kKept = {"zImage", "rd.gz", "grub_cksum.vexa", "grub.conf",
                                        "VexaBootLoader.conf"};
// Present in the patch directory but never returned by VEXASystemPatchFileGet, so the first test
// expects exactly kKept.size() names.
const std::vector<std::string> kNeverListed = {"hda1.tgz", "checksum.vexa"};

// A patch directory holding the builder's boot files and its checksum list.
void MakeMigrationPatch(Appliance &appl, const std::vector<std::string> &names)
{
    // Copies from the installed builder's patch, so a test must call
    // InstallPatch(kDefaultPatchDir) first.
    for (const std::string &name : names)
        appl.WriteFile(std::string(kMigration) + "/" + name,
                       appl.ReadFile(std::string(kDefaultPatchDir) + "/" + name));
}

// The names the backup will take, in its order.
std::vector<std::string> ListedNames(Appliance &appl)
{
    std::string text = Inside(appl, []() -> std::string {
        // 32 slots of VEXA_PATCH_FILE_SLOT bytes; sizeof(names) passes the whole buffer in bytes,
        // not the slot count.
        char names[32][VEXA_PATCH_FILE_SLOT];
        int count = 0;
        // Any failure gives "", which the parsing below turns into an empty vector.
        if (VEXASystemPatchFileGet(kMigration, names, sizeof(names), &count) != 0) return "";
        std::string all;
        for (int i = 0; i < count; ++i) all += std::string(names[i]) + "\n";
        return all;
    });
    std::vector<std::string> names;
    std::istringstream in(text);
    for (std::string name; std::getline(in, name);) names.push_back(name);
    return names;
}

std::string RunBackup(Appliance &appl)
{
    return Inside(appl, []() -> std::string {
        // The backup works on the current directory, so a missing directory is reported as text
        // instead of a number.
        if (chdir(kMigration) != 0) return "no patch directory";
        return std::to_string(UPDTBackupForMigration());
    });
}

// ---------------------------------------------------------------------------

TEST(MigrationBackup, KeepsEachListedFileAndItsLinesInListOrder)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl;
    appl.InstallPatch(kDefaultPatchDir);
    std::vector<std::string> all = kKept;
    all.insert(all.end(), kNeverListed.begin(), kNeverListed.end());
    MakeMigrationPatch(appl, all);
    // The listing order is what the checksum lines on the partition follow, whatever order the
    // files were written in.
    const std::vector<std::string> order = ListedNames(appl);
    ASSERT_EQ(kKept.size(), order.size());
    const std::string patchList = appl.ReadFile(std::string(kMigration) + "/checksum.vexa");
    // Whatever waits at the scratch list's name in /tmp must not receive the
    // lines.
    appl.WriteFile("/etc/victim", "keep me\n");
    // A symbolic link at the scratch list's name /tmp/checksum.vexa.recover: the backup must not
    // write its lines through it into /etc/victim.
    ASSERT_EQ(0,
              appl.RunInside([] { return symlink("/etc/victim", "/tmp/checksum.vexa.recover"); }));

    EXPECT_EQ("0", RunBackup(appl));
    EXPECT_EQ("keep me\n", appl.ReadFile("/etc/victim"));

    // The partition folder holds the kept files plus checksum.vexa, compared in sorted order.
    std::vector<std::string> expectedDir = kKept;
    expectedDir.push_back("checksum.vexa");
    std::sort(expectedDir.begin(), expectedDir.end());
    EXPECT_EQ(expectedDir, appl.PartitionDir("system", "/.vexa/patch"));
    for (const std::string &name : kKept)
        EXPECT_EQ(appl.ReadFile(std::string(kMigration) + "/" + name),
                  appl.PartitionFile("system", "/.vexa/patch/" + name))
            << name;
    // The copied checksum.vexa holds only the lines of the listed names, in listing order, not the
    // builder's whole list with hda1.tgz.
    EXPECT_EQ(LinesFor(patchList, order),
              appl.PartitionFile("system", "/.vexa/patch/checksum.vexa"));
    EXPECT_THAT(
        SyslogText(appl),
        HasSubstr(
            "successfully backup image for System Migration in path (/tmpRoot/.vexa/patch)."));
    // Each test checks that /tmpRoot is no longer a mount point, after success and after failure
    // alike.
    EXPECT_FALSE(MountedOn(appl, "/tmpRoot"));
}

struct FailCase {
    const char *name;
    // Arranges the patch directory (the builder's patch is in kDefaultPatchDir).
    std::function<void(Appliance &)> arrange;
    const char *expectedLog;
    // Whether the folder on the partition already existed when the step failed, which decides
    // whether the "fail to back up image to" line is expected.
    bool blFolderStep;  // the failure comes after the folder was made
};
void PrintTo(const FailCase &c, std::ostream *os)
{
    *os << c.name;
}

// notes.txt is listed but has no checksum line; with only hda1.tgz and checksum.vexa nothing is
// listed, so the empty list fails when copied; 33 names exceed the 32 slots, so listing fails
// before any folder is made.
const FailCase kFailCases[] = {
    {"FileWithoutChecksumLine",
     [](Appliance &appl) {
         MakeMigrationPatch(appl, {"zImage", "checksum.vexa"});
         appl.WriteFile(std::string(kMigration) + "/notes.txt", "not in the list\n");
     },
     "failed to get checksum, file(", true},
    {"EmptyListFailsAtTheCopyOfTheList",
     [](Appliance &appl) {
         MakeMigrationPatch(appl, {"hda1.tgz", "checksum.vexa"});
     },
     "failed to update recover patch checksum", true},
    {"ThirtyThreeFilesFailAtOnce",
     [](Appliance &appl) {
         MakeMigrationPatch(appl, {"checksum.vexa"});
         for (int i = 0; i < 33; ++i)
             appl.WriteFile(std::string(kMigration) + "/f" + std::to_string(i), "x");
     },
     "fail to get system patch file names", false},
};

class MigrationBackupFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(MigrationBackupFails, FailsAtItsStepAndUnmounts)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const FailCase &tc = GetParam();
    Appliance appl;
    appl.InstallPatch(kDefaultPatchDir);
    tc.arrange(appl);
    // Stops the test if arrange raised a fatal failure, so the backup never runs on a half-built
    // directory.
    if (HasFatalFailure()) return;
    appl.ClearSyslog();

    EXPECT_EQ("-1", RunBackup(appl));

    const std::string logs = SyslogText(appl);
    EXPECT_THAT(logs, HasSubstr(tc.expectedLog));
    if (tc.blFolderStep)
        EXPECT_THAT(logs, HasSubstr("fail to back up image to /tmpRoot/.vexa/patch"));
    else
        EXPECT_THAT(logs, Not(HasSubstr("fail to back up image to")));
    EXPECT_THAT(logs, Not(HasSubstr("successfully backup image")));
    EXPECT_FALSE(MountedOn(appl, "/tmpRoot"));
}

INSTANTIATE_TEST_SUITE_P(Steps, MigrationBackupFails, ::testing::ValuesIn(kFailCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MigrationBackup, SecondCopyFailingFailsAfterTheFirstFilesLinesWereCollected)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl;
    appl.InstallPatch(kDefaultPatchDir);
    MakeMigrationPatch(appl, {"zImage", "rd.gz", "checksum.vexa"});
    std::vector<std::string> order = ListedNames(appl);
    ASSERT_EQ(2u, order.size());
    // Only cp with exactly these arguments, "--" ahead of the second name, fails with status 1;
    // the first copy goes through.
    appl.SetProgramCall("/bin/cp", {"-f", "--", order[1], kFolder}, 1);

    EXPECT_EQ("-1", RunBackup(appl));
    // The first file and its lines got there; the list was never copied.
    const std::string patchList = appl.ReadFile(std::string(kMigration) + "/checksum.vexa");
    // The scratch list in /tmp is left with exactly the first name's lines, showing lines are
    // collected per file as each is copied.
    EXPECT_EQ(LinesFor(patchList, {order[0]}), appl.ReadFile("/tmp/checksum.vexa.recover"));
    EXPECT_TRUE(appl.PartitionHasFile("system", "/.vexa/patch/" + order[0]));
    EXPECT_FALSE(appl.PartitionHasFile("system", "/.vexa/patch/checksum.vexa"));
    EXPECT_THAT(SyslogText(appl), HasSubstr("fail to backup image files. file(" + order[1] +
                                            "), to path(/tmpRoot/.vexa/patch)"));
    EXPECT_FALSE(MountedOn(appl, "/tmpRoot"));
}

TEST(MigrationBackup, SpaceEstimateOnlyLogs)
{
    // More than the system partition can take: the estimate says so, and the
    // backup still goes on until the copy itself runs out of room.
    APPLTEST_REQUIRE_APPLIANCE();
    applsim::ApplianceDesc desc;
    // A 16 MiB partition against the 20 MiB big.img (20 << 20 = 20971520 bytes), so the estimate
    // cannot fit.
    desc.systemPartitionMiB = 16;
    Appliance appl(desc);
    appl.InstallPatch(kDefaultPatchDir);
    MakeMigrationPatch(appl, {"zImage", "checksum.vexa"});
    appl.WriteFile(std::string(kMigration) + "/big.img", std::string(20 << 20, 'b'));

    EXPECT_EQ("-1", RunBackup(appl));
    const std::string logs = SyslogText(appl);
    // The estimate is only logged; the failure comes from copying big.img.
    EXPECT_THAT(logs, HasSubstr("not enough space."));
    EXPECT_THAT(logs, HasSubstr("fail to backup image files. file(big.img)"));
    EXPECT_FALSE(MountedOn(appl, "/tmpRoot"));
}

TEST(MigrationBackup, NamesThatLookLikeOptionsOrShellAreOnlyNames)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl;
    appl.InstallPatch(kDefaultPatchDir);
    MakeMigrationPatch(appl, {"zImage"});
    // An option-like name, a command substitution, and a name with a blank and a quote.
    const std::vector<std::string> odd = {"--target-directory=.", "$(touch pwned)", "a b'c"};
    std::string list = appl.ReadFile(std::string(kDefaultPatchDir) + "/checksum.vexa");
    for (const std::string &name : odd) {
        appl.WriteFile(std::string(kMigration) + "/" + name, "odd " + name + "\n");
        // Each odd name gets its own line appended to the builder's list, so the backup finds a
        // checksum for it.
        list += "0 1 " + name + " 1 1\n";
    }
    appl.WriteFile(std::string(kMigration) + "/checksum.vexa", list);

    EXPECT_EQ("0", RunBackup(appl));
    for (const std::string &name : odd)
        EXPECT_EQ("odd " + name + "\n", appl.PartitionFile("system", "/.vexa/patch/" + name))
            << name;
    // Neither the patch directory nor / gained a pwned file, so no name was run by a shell.
    EXPECT_FALSE(appl.Exists(std::string(kMigration) + "/pwned"));
    EXPECT_FALSE(appl.Exists("/pwned"));
    EXPECT_FALSE(MountedOn(appl, "/tmpRoot"));
}

// ---------------------------------------------------------------------------
// -a ROOT: the recover patch under ROOT, as the backup leaves it.
// ---------------------------------------------------------------------------

class RecoverPatchCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        APPLTEST_REQUIRE_APPLIANCE();
        appl_ = std::make_unique<Appliance>();
        appl_->InstallPatch(kDefaultPatchDir);
        std::vector<std::string> all = kKept;
        all.push_back("checksum.vexa");
        MakeMigrationPatch(*appl_, all);
        // Every test starts from a successful backup on the system partition; a failure here stops
        // the test before its body.
        ASSERT_EQ("0", RunBackup(*appl_));
    }

    // Copies the backup from the system partition to ROOT/.vexa/patch.
    void PlaceRecoverPatch(const std::string &root)
    {
        // Copies every file of the backup folder, checksum.vexa included, so -a sees the folder
        // exactly as the backup left it.
        for (const std::string &name : appl_->PartitionDir("system", "/.vexa/patch"))
            appl_->WriteFile(root + "/.vexa/patch/" + name,
                             appl_->PartitionFile("system", "/.vexa/patch/" + name));
    }

    std::unique_ptr<Appliance> appl_;
};

TEST_F(RecoverPatchCheck, GoodPatchExitsZeroAndOneChangedByteExits255)
{
    PlaceRecoverPatch("/recover");
    applsim::RunResult good = appl_->RunUpdater({"-a", "/recover"});
    EXPECT_EQ(0, good.exitStatus) << good.err;
    EXPECT_THAT(SyslogText(*appl_), Not(HasSubstr("fail to verify recover patch")));

    std::string kernel = appl_->ReadFile("/recover/.vexa/patch/zImage");
    ASSERT_GT(kernel.size(), 1000u);
    // Flips the lowest bit of the middle byte, a single-byte change in a kernel of more than 1000
    // bytes.
    kernel[kernel.size() / 2] = (char)(kernel[kernel.size() / 2] ^ 0x01);
    appl_->WriteFile("/recover/.vexa/patch/zImage", kernel);
    applsim::RunResult bad = appl_->RunUpdater({"-a", "/recover"});
    // -a exits 255 on a failed check and logs the folder it checked.
    EXPECT_EQ(255, bad.exitStatus) << bad.err;
    EXPECT_THAT(SyslogText(*appl_),
                HasSubstr("fail to verify recover patch at /recover/.vexa/patch"));
}

TEST_F(RecoverPatchCheck, RootTooLongForItsBufferIsRefusedNotCut)
{
    // A good recover patch under the 31-character prefix of the root given.
    const std::string fits = "/" + std::string(30, 'r');
    // fits is 31 characters and tooLong 32; both get the same good patch, and fits passes.
    const std::string tooLong = fits + "x";
    PlaceRecoverPatch(fits);
    PlaceRecoverPatch(tooLong);
    ASSERT_EQ(0, appl_->RunUpdater({"-a", fits}).exitStatus);

    applsim::RunResult run = appl_->RunUpdater({"-a", tooLong});
    // Cut to 31 characters the longer root would name the good fits folder and exit 0; 255 with
    // the full path in the log shows it was refused whole.
    EXPECT_EQ(255, run.exitStatus) << run.err;
    EXPECT_THAT(SyslogText(*appl_),
                HasSubstr("fail to verify recover patch at " + tooLong + "/.vexa/patch"));
}

}  // namespace
