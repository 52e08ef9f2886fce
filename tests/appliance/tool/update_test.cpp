// The whole update run as the update service runs it: the real tool started
// from the patch directory on a simulated appliance. What a completed update
// leaves behind: the progress records in order, the new boot images with a
// checksum list that verifies, the staged root archive with its own list,
// the recover patch, a free boot lock and the congratulation.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update_support.h"

namespace {

using applsim::PatchDesc;
using applsim::UpdaterStart;
using namespace appltest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const char kCongratulations[] =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

const std::vector<std::string> kFlashRecords = {"A10", "P0",  "P10", "P30", "P40",
                                                "P60", "P70", "P80", "P100"};

// The records of a completed update: the flash records (unless skipped),
// "C" 0, the decompression's rising values, "C" 70, "C" 100 and the last
// record. Returns a description of the first difference, "" when none.
std::string CheckCompletedRecords(const std::vector<std::string> &records, bool blFlash,
                                  const std::string &last)
{
    std::vector<std::string> head = blFlash ? kFlashRecords : std::vector<std::string>{};
    head.push_back("C0");
    if (records.size() < head.size() + 3) return "too few records";
    if (!std::equal(head.begin(), head.end(), records.begin())) return "head differs";
    size_t i = head.size();
    int previous = 0;
    for (; i < records.size() && records[i][0] == 'C' && records[i] != "C100"; ++i) {
        int value = std::stoi(records[i].substr(1));
        if (value < previous || value > 70) return "C values do not rise to 70 at " + records[i];
        previous = value;
    }
    if (i == 0 || records[i - 1] != "C70") return "no C70 before C100";
    if (records.size() - i != 2 || records[i] != "C100" || records[i + 1] != last)
        return "tail differs";
    return "";
}

std::string Decompressed(Appliance &a, const std::string &archive)
{
    applsim::RunResult r = a.Run({"/usr/bin/xz", "-cd", archive});
    EXPECT_EQ(0, r.exitStatus) << r.err;
    return r.out;
}

// One line "crc size name position sum" for the staged archive.
void ExpectStagedList(Appliance &a, const std::string &volume, const std::string &name)
{
    const std::string list = a.ReadFile(volume + "/checksum.vexa");
    EXPECT_EQ(1, std::count(list.begin(), list.end(), '\n')) << list;
    EXPECT_THAT(list, HasSubstr(" " + name + " ")) << list;
    EXPECT_EQ(0, CheckDirInside(a, volume)) << list;
}

void ExpectCompleted(Appliance &a, const applsim::RunResult &r)
{
    EXPECT_EQ(0, r.exitStatus) << r.err << Join(SyslogMessages(a), "\n");
    EXPECT_TRUE(Logged(a, kCongratulations)) << Join(SyslogMessages(a), "\n");
    EXPECT_TRUE(HasLogRecord(a, kCongratulations)) << a.UpdateLog();
    EXPECT_FALSE(Logged(a, "Failed to accomplish the update!"));
    EXPECT_FALSE(a.Exists("/volume1/vexab@ckup"));
    ExpectBootLockFree(a);
}

// ---------------------------------------------------------------------------

TEST(WholeUpdate, CompletesWithEveryRecordNewImagesAndStagedArchive)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.InstallPatchDesc(kDefaultPatchDir, PatchDesc{});
    const std::string patchDir = kDefaultPatchDir;
    const std::string expectedTar = Decompressed(a, patchDir + "/hda1.tgz");

    ProgressWatcher watcher(a);
    applsim::RunResult r = a.RunUpdater({});
    std::vector<std::string> records = watcher.Stop();

    ExpectCompleted(a, r);
    EXPECT_EQ("", CheckCompletedRecords(records, true, "R0")) << Join(records);

    // The new images, byte for byte, with a list the checker accepts.
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.vexa"})
        EXPECT_SAME_BYTES(a.ReadFile(patchDir + "/" + name), a.PartitionFile("vexaboot2", name),
                          name);
    EXPECT_EQ(0, CheckDirInside(a, VEXA_BOOT_MOUNT_POINT));
    for (const char *gone : {"hda1.tgz", "updater", "VERSION"})
        EXPECT_FALSE(a.PartitionHasFile("vexaboot2", gone)) << gone;

    // Room enough: the archive is decompressed, and its list verifies.
    EXPECT_EQ(std::vector<std::string>{"VexaUpgrade.tar"}, StagedNames(a));
    EXPECT_SAME_BYTES(expectedTar, a.ReadFile("/volume1/VexaUpgrade.tar"), "VexaUpgrade.tar");
    ExpectStagedList(a, "/volume1", "VexaUpgrade.tar");

    // The recover patch on the disk's system partition.
    EXPECT_SAME_BYTES(a.ReadFile(patchDir + "/zImage"),
                      a.PartitionFile("system", "/.vexa/patch/zImage"), "image");
    EXPECT_TRUE(a.PartitionHasFile("system", "/.vexa/patch/checksum.vexa"));

    EXPECT_TRUE(Logged(a, "==== Finish flash update ===="));
    EXPECT_TRUE(Logged(a, "==== Finish updater post-action ===="));
    EXPECT_TRUE(Logged(a, "No need to reset reason") == false);
}

// A file's permission bits on a partition, read from its image ("" when
// missing).
std::string PartitionMode(const Appliance &a, const std::string &partition, const std::string &path)
{
    (void)a.PartitionHasFile(partition, path);  // what the appliance wrote reaches the image
    const std::string cmd = "/sbin/debugfs -R 'stat \"" + path + "\"' '" +
                            a.PartitionImage(partition) + "' 2>/dev/null";
    FILE *fp = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (fp && (n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    if (fp) pclose(fp);
    const size_t at = out.find("Mode:");
    if (at == std::string::npos) return "";
    return out.substr(out.find_first_not_of(' ', at + 5), 4);
}

// The replaced boot files keep the modes the files they replace had (a copy
// over them would have), whatever mode the patch's files have; the lists
// written from a scratch file in /tmp are readable as the shell would have
// made them.
TEST(WholeUpdate, ReplacedBootFilesAndListsKeepTheirModes)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.InstallPatchDesc(kDefaultPatchDir, PatchDesc{});
    ASSERT_EQ(0, a.RunInside([] {
        return chmod((std::string(kDefaultPatchDir) + "/zImage").c_str(), 0600) == 0 ? 0 : 1;
    }));
    const std::string kernelMode = PartitionMode(a, "vexaboot2", "/zImage");
    const std::string listMode = PartitionMode(a, "vexaboot2", "/checksum.vexa");
    ASSERT_EQ("0644", kernelMode);
    ASSERT_EQ("0644", listMode);

    ExpectCompleted(a, a.RunUpdater({}));

    EXPECT_EQ(kernelMode, PartitionMode(a, "vexaboot2", "/zImage"));
    EXPECT_EQ(listMode, PartitionMode(a, "vexaboot2", "/checksum.vexa"));
    EXPECT_EQ("0644", PartitionMode(a, "system", "/.vexa/patch/checksum.vexa"));
    EXPECT_TRUE(Logged(a,
                       "checksum file updated by [/bin/cp -f '/tmp/checksum.vexa.tmp' "
                       "'/tmp/bootmnt/.checksum.vexa.new']"))
        << Join(SyslogMessages(a), "\n");
}

TEST(WholeUpdate, RelativeStartSilentFinishMovesArchiveWhenVolumeIsShortAndEndsWithS)
{
    // The packages need more than the volume has: the archive is moved, not
    // decompressed, and -s makes the last record "S" 0.
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    PatchDesc patch;
    patch.version["packageextractsize"] = "200000";
    a.InstallPatchDesc(kDefaultPatchDir, patch);
    const std::string archive = a.ReadFile(std::string(kDefaultPatchDir) + "/hda1.tgz");

    // Started by a relative path: the patch is that path's directory.
    UpdaterStart start;
    start.how = UpdaterStart::kRelativePath;
    ProgressWatcher watcher(a);
    applsim::RunResult r = a.RunUpdater({"-s"}, start);
    std::vector<std::string> records = watcher.Stop();

    ExpectCompleted(a, r);
    EXPECT_EQ("", CheckCompletedRecords(records, true, "S0")) << Join(records);
    EXPECT_EQ("S0", RecordName(a.Progress()));
    EXPECT_TRUE(Logged(a, "Require ")) << Join(SyslogMessages(a), "\n");
    EXPECT_TRUE(Logged(a, "Move hda1.tgz to VexaUpgrade.tar.gz"));
    EXPECT_EQ(std::vector<std::string>{"VexaUpgrade.tar.gz"}, StagedNames(a));
    EXPECT_SAME_BYTES(archive, a.ReadFile("/volume1/VexaUpgrade.tar.gz"), "VexaUpgrade.tar.gz");
    EXPECT_FALSE(a.Exists(std::string(kDefaultPatchDir) + "/hda1.tgz"));
    ExpectStagedList(a, "/volume1", "VexaUpgrade.tar.gz");
}

TEST(WholeUpdate, VerificationFailingFourTimesPassesOnTheFifthTry)
{
    // The checksum program reads a wrong crc for the new kernel four times.
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.InstallPatchDesc(kDefaultPatchDir, PatchDesc{});
    // The first read is the backup's look at the old images: a wrong crc
    // there only means the partition is backed up as it is.
    a.AddProgramRule("/usr/bin/cksum", WrongKernelCrc(5));

    applsim::RunResult r = a.RunUpdater({});

    ExpectCompleted(a, r);
    EXPECT_EQ(5, CountCalls(a, "/bin/cp", {"-f", "zImage", "/tmp/bootmnt/.zImage.new"}));
    for (int retry = 0; retry < 4; ++retry)
        EXPECT_TRUE(Logged(a, "failed to verify images, retry " + std::to_string(retry)));
    EXPECT_FALSE(Logged(a, "failed to verify images, retry 4"));
    EXPECT_SAME_BYTES(a.ReadFile(std::string(kDefaultPatchDir) + "/zImage"),
                      a.PartitionFile("vexaboot2", "zImage"), "image");
}

TEST(WholeUpdate, SmallUpdateInstallsOnceWithoutVerificationOrStaging)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.InstallPatchDesc(kDefaultPatchDir, PatchDesc{});
    const std::string oldList = a.PartitionFile("vexaboot2", "checksum.vexa");

    ProgressWatcher watcher(a);
    applsim::RunResult r = a.RunUpdater({"-r", "/volume1"});
    std::vector<std::string> records = watcher.Stop();

    ExpectCompleted(a, r);
    EXPECT_THAT(records, ElementsAre("A10", "P0", "P10", "P30", "P40", "P60", "P70", "P80", "P100",
                                     "C0", "C100", "R0"));
    EXPECT_EQ(1, CountCalls(a, "/bin/cp", {"-f", "zImage", "/tmp/bootmnt/.zImage.new"}));
    // The only checksums read are the backup's look at the old images,
    // before anything is installed: nothing verifies the new ones.
    bool blInstalled = false;
    for (const applsim::ProgramCall &call : a.CallLog()) {
        if (call.argv.size() == 4 && call.argv[1] == "-f" && call.argv[2] == "zImage")
            blInstalled = true;
        if (call.argv[0].find("cksum") != std::string::npos) {
            EXPECT_FALSE(blInstalled) << Join(call.argv);
        }
    }
    EXPECT_TRUE(blInstalled);
    EXPECT_TRUE(a.Calls("/bin/grep").empty() ||
                CountCalls(a, "/bin/grep", {"-i", "zImage", "checksum.vexa"}) == 0);
    EXPECT_SAME_BYTES(a.ReadFile(std::string(kDefaultPatchDir) + "/zImage"),
                      a.PartitionFile("vexaboot2", "zImage"), "image");
    EXPECT_EQ(oldList, a.PartitionFile("vexaboot2", "checksum.vexa"));
    EXPECT_TRUE(StagedNames(a).empty());
    // No system-migration backup without -i.
    EXPECT_TRUE(a.Calls("/bin/mount").empty());
    EXPECT_FALSE(a.PartitionHasFile("system", "/.vexa/patch/zImage"));
}

TEST(WholeUpdate, SmallUpdateWithMigrationBackupKeepsTheRecoverPatch)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.InstallPatchDesc(kDefaultPatchDir, PatchDesc{});

    applsim::RunResult r = a.RunUpdater({"-r", "/volume1", "-i"});

    ExpectCompleted(a, r);
    EXPECT_SAME_BYTES(a.ReadFile(std::string(kDefaultPatchDir) + "/zImage"),
                      a.PartitionFile("system", "/.vexa/patch/zImage"), "recover zImage");
    EXPECT_TRUE(StagedNames(a).empty());
}

TEST(WholeUpdate, GroupUpdateRefreshesFactoryPartitionAndStagesNothing)
{
    // A group update: no space checks, no image backup, the patch's boot
    // loader script asked with -g (its exit code says nothing), the factory
    // partition's kernel, ramdisk and grub.conf refreshed, and the finish
    // right after "C" 0.
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    PatchDesc patch;
    patch.updateFactory = true;
    patch.ubootScript = true;
    // Far more than the system partition holds: not checked in a group update.
    patch.version["extractsize"] = "900000";
    a.InstallPatchDesc(kDefaultPatchDir, patch);
    const std::string script = std::string(kDefaultPatchDir) + "/uboot_do_upd.sh";
    a.SetProgram(script, 3);

    ProgressWatcher watcher(a);
    applsim::RunResult r = a.RunUpdater({"-g"});
    std::vector<std::string> records = watcher.Stop();

    ExpectCompleted(a, r);
    std::vector<std::string> expected = kFlashRecords;
    expected.insert(expected.end(), {"C0", "C100", "R0"});
    EXPECT_EQ(expected, records);
    const auto calls = a.Calls(script);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("-g", calls[0].back());
    EXPECT_EQ(0, CountCalls(a, "/bin/cp", {"-f", "/tmp/bootmnt/zImage", "/volume1/vexab@ckup"}));
    for (const char *name : {"zImage", "rd.gz"})
        EXPECT_SAME_BYTES(a.ReadFile(std::string(kDefaultPatchDir) + "/" + name),
                          a.PartitionFile("vexaboot1", name), name);
    EXPECT_SAME_BYTES(a.ReadFile(std::string(kDefaultPatchDir) + "/grub.conf"),
                      a.PartitionFile("vexaboot1", "EFI/boot/grub.conf"), "grub.conf");
    EXPECT_TRUE(StagedNames(a).empty());
    EXPECT_FALSE(a.PartitionHasFile("system", "/.vexa/patch/zImage"));
}

TEST(WholeUpdate, BareNameStartWithIgnoredSigchldRunsInUpgradeVolumePatch)
{
    // Started by its bare name, the tool finds the patch at upd@te on the
    // upgrade volume; an inherited ignored SIGCHLD must not break its waits
    // (the decompression child among them).
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.InstallPatchDesc(kDefaultPatchDir, PatchDesc{});
    UpdaterStart start;
    start.how = UpdaterStart::kBareName;
    start.ignoreSigchld = true;

    applsim::RunResult r = a.RunUpdater({"-x"}, start);

    ExpectCompleted(a, r);
    EXPECT_EQ(std::vector<std::string>{"VexaUpgrade.tar"}, StagedNames(a));
    ExpectStagedList(a, "/volume1", "VexaUpgrade.tar");
    for (const applsim::ProgramCall &call : a.CallLog()) {
        if (call.program == "/bin/grep" && call.argv.size() > 3 &&
            call.argv[3] == "checksum.vexa") {
            EXPECT_EQ(kDefaultPatchDir, call.cwd);
        }
    }
}

TEST(WholeUpdate, NetworkInstallChecksTheSystemOnDiskAndCompletes)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.initrd = false;
    Appliance a(desc);
    a.InstallPatchDesc(kDefaultPatchDir, PatchDesc{});

    applsim::RunResult r = a.RunUpdater({});

    ExpectCompleted(a, r);
    // The gate ran against the disk's system too, and /tmpRoot is unmounted
    // with -f as a network install does it.
    EXPECT_GE(CountCalls(a, "/bin/umount", {"-f", "/tmpRoot"}), 2);
    EXPECT_EQ(2, CountLogged(a, "orgBuildNumber = "));
}

TEST(WholeUpdate, ShellCharactersInPatchDirectoryAndUpgradeVolumeStayNames)
{
    // Names the shell would act on if they were pasted into command lines.
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    const std::string patchDir = "/volume1/upd@te 'x' $(touch /tmp/pwned)";
    const std::string volume = "/volume1/' $(touch /tmp/pwned)";
    ASSERT_LT(volume.size(), 32u);
    PatchDesc patch;
    patch.packages = true;
    patch.sasTool = true;
    a.InstallPatchDesc(patchDir, patch);
    a.MakeDir(volume);
    UpdaterStart start;
    start.patchDir = patchDir;

    applsim::RunResult r = a.RunUpdater({"-v", volume, "-x"}, start);

    EXPECT_EQ(0, r.exitStatus) << Join(SyslogMessages(a), "\n");
    EXPECT_FALSE(a.Exists("/tmp/pwned"));
    EXPECT_FALSE(a.Exists(volume + "/vexab@ckup"));
    EXPECT_EQ(
        (std::vector<std::string>{"VexaUpgrade.tar", "VexaUpgradePackages", "sas_fw_upgrade_tool"}),
        StagedNames(a, volume));
    ExpectStagedList(a, volume, "VexaUpgrade.tar");
    EXPECT_SAME_BYTES(a.ReadFile(patchDir + "/zImage"), a.PartitionFile("vexaboot2", "zImage"),
                      "image");
    ExpectBootLockFree(a);
}

}  // namespace
