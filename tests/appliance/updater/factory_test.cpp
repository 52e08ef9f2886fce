// The factory partition's boot loader configuration on the simulated
// appliance, with the real factory partition (/dev/vexaboot1): whether
// "EFI/boot/VexaBootLoader.conf" is written follows the system build and the
// two "GRUB_VER" files, every attempt gives the boot lock back, and -f runs
// up to five attempts.
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appliance.h"
#include "appliance_test.h"
#include "media/media.h"
#include "vexasdk.h"

namespace {

using namespace appltest;

using ::testing::HasSubstr;
using ::testing::Not;

// What the simulator puts on the factory partition and in a patch.
const char kConfOnFactory[] = "EFI/boot/VexaBootLoader.conf";
// The factory partition's configuration as the simulator lays it down; finding it still there
// after a run shows nothing was written.
const std::string kFactoryConf = DefaultFactoryFiles().at(kConfOnFactory);
// The patch's configuration; finding it on the partition shows the write happened.
const std::string kPatchConf = applsim::kPatchBootLoaderConf;

// GrubVer("3") gives GRUB_VERSION="3" plus a newline, the content of either GRUB_VER file.
std::string GrubVer(const char *szVersion)
{
    return std::string("GRUB_VERSION=\"") + szVersion + "\"\n";
}

struct FactoryCase {
    const char *name;
    const char *build;       // installed build; kAbsent: no buildnumber
    const char *installed;   // factory GRUB_VERSION; kAbsent: no GRUB_VER there
    const char *newVersion;  // patch GRUB_VERSION; kAbsent: no GRUB_VER in the patch
    bool patchConf;          // the patch carries VexaBootLoader.conf
    bool written;            // the factory partition gets the patch's configuration
    int result;              // of one attempt
    const char *pairs;       // install-flag writes: one "10" per unlock/lock pair
    const char *message;     // in syslog ("" for none in particular)
};
// gtest prints a parameter through this overload, so a failing row shows its name instead of the
// struct's raw bytes.
void PrintTo(const FactoryCase &c, std::ostream *os)
{
    *os << c.name;
}

class FactoryGrubUpdate : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(FactoryGrubUpdate, WritesTheConfigurationOnlyWhenDue)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const FactoryCase &tc = GetParam();
    ApplianceDesc desc;
    desc.version = {{"buildnumber", tc.build}};
    desc.factoryFiles = {
        {"GRUB_VER", std::string(tc.installed) == kAbsent ? kAbsent : GrubVer(tc.installed)}};
    Appliance appl(desc);
    appl.InstallPatch(kDefaultPatchDir);
    // The installed patch brings its own GRUB_VER; the row either removes it or replaces its
    // version.
    if (std::string(tc.newVersion) == kAbsent)
        appl.Remove(std::string(kDefaultPatchDir) + "/GRUB_VER");
    else
        appl.WriteFile(std::string(kDefaultPatchDir) + "/GRUB_VER", GrubVer(tc.newVersion));
    if (!tc.patchConf) appl.Remove(std::string(kDefaultPatchDir) + "/VexaBootLoader.conf");
    // Counted before the run; the check afterwards requires the flag back at this count.
    const int count0 = appl.InstallFlagCount();
    appl.ClearSyslog();

    int status = appl.RunInside([] {
        // UPDTFactoryGrubUpdate takes the patch files relative to the working directory, as the cp
        // arguments below show; 99 keeps a failed chdir apart from either result.
        if (chdir(kDefaultPatchDir) != 0) return 99;
        // Any nonzero result becomes 1, so -1 and other failures compare alike.
        return UPDTFactoryGrubUpdate() == 0 ? 0 : 1;
    });

    EXPECT_EQ(tc.result == 0 ? 0 : 1, status);
    EXPECT_EQ(tc.written ? kPatchConf : kFactoryConf,
              appl.PartitionFile("vexaboot1", kConfOnFactory));
    // Every unlock was followed by its lock.
    EXPECT_EQ(tc.pairs, appl.InstallFlagWrites());
    EXPECT_EQ(count0, appl.InstallFlagCount());
    // A semaphore value of 1 after the lock was taken shows it was given back.
    if (*tc.pairs) {
        EXPECT_EQ(1, appl.SemaphoreValue());
    }
    std::string logs = SyslogText(appl);
    // An empty message skips the log check.
    if (*tc.message) {
        EXPECT_THAT(logs, HasSubstr(tc.message));
    }
}

// Worked rows: OlderInstalled, build 15025 with factory 2 and patch 3, writes because 2 < 3;
// factory 0 or 100 against 3 does not write at 15025, yet 100 still writes at 15024.
// NoConfigurationInPatch takes one pair and returns 0 at 15025 but -1 at 15024.
INSTANTIATE_TEST_SUITE_P(
    Cases, FactoryGrubUpdate,
    ::testing::Values(
        FactoryCase{"SameVersion", "15025", "3", "3", true, false, 0, "1010", ""},
        FactoryCase{"OlderInstalled", "15025", "2", "3", true, true, 0, "1010", ""},
        FactoryCase{"OldBuildAlwaysWrites", "15024", "3", "3", true, true, 0, "1010", ""},
        FactoryCase{"InstalledZeroCountsAsUnknown", "15025", "0", "3", true, false, 0, "1010", ""},
        FactoryCase{"InstalledHundredCountsAsUnknown", "15025", "100", "3", true, false, 0, "1010",
                    ""},
        FactoryCase{"OldBuildWithUnknownInstalled", "15024", "100", "3", true, true, 0, "1010", ""},
        FactoryCase{"NoNewVersion", "15025", "2", kAbsent, true, false, 0, "1010",
                    "GRUB version file does not exist"},
        FactoryCase{"NoNewVersionOldBuild", "15024", "2", kAbsent, true, true, 0, "1010", ""},
        FactoryCase{"NewVersionZero", "15025", "2", "0", true, false, 0, "1010", ""},
        FactoryCase{"NoVersionFilesAnywhere", "15025", kAbsent, kAbsent, true, false, 0, "1010",
                    "new GRUB version file does not exist"},
        FactoryCase{"NoVersionFilesAnywhereOldBuild", "15024", kAbsent, kAbsent, true, true, 0,
                    "1010", "GRUB version file /tmp/bootmnt/GRUB_VER does not exist"},
        // The patch's version file is put on the factory side, so both match.
        FactoryCase{"FactoryWithoutVersionFile", "15025", kAbsent, "3", true, false, 0, "1010",
                    "GRUB version file /tmp/bootmnt/GRUB_VER does not exist"},
        // No configuration in the patch: nothing is read from the partition.
        FactoryCase{"NoConfigurationInPatch", "15025", "2", "3", false, false, 0, "10",
                    "GRUB upgrade needed file VexaBootLoader.conf does not exist"},
        FactoryCase{"NoConfigurationInPatchOldBuild", "15024", "2", "3", false, false, -1, "10",
                    "Failed to update GRUB, Error["},
        FactoryCase{"NoBuildNumberSkips", kAbsent, "2", "3", true, false, 0, "",
                    "Failed to get build number"}),
    [](const auto &info) { return std::string(info.param.name); });

// With no GRUB_VER on the factory side the patch's is copied there, and the versions then match,
// so the configuration stays as it was.
TEST(FactoryGrubUpdateFiles, VersionFileCopiedWhenTheFactorySideHasNone)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.version = {{"buildnumber", "15025"}};
    desc.factoryFiles = {{"GRUB_VER", kAbsent}};
    Appliance appl(desc);
    appl.InstallPatch(kDefaultPatchDir);
    appl.WriteFile(std::string(kDefaultPatchDir) + "/GRUB_VER", GrubVer("7"));

    // Negating the result turns -1 into exit status 1 and leaves 0 as 0.
    ASSERT_EQ(0, appl.RunInside(
                     [] { return chdir(kDefaultPatchDir) == 0 ? -UPDTFactoryGrubUpdate() : 99; }));
    EXPECT_EQ(GrubVer("7"), appl.PartitionFile("vexaboot1", "GRUB_VER"));
    EXPECT_EQ(kFactoryConf, appl.PartitionFile("vexaboot1", kConfOnFactory));
}

TEST(FactoryGrubUpdateFiles, MissingEfiDirectoryIsCreated)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.version = {{"buildnumber", "15024"}};
    // With both files under EFI/boot absent, writing the configuration still succeeds at build
    // 15024.
    desc.factoryFiles = {{"EFI/boot/VexaBootLoader.conf", kAbsent},
                         {"EFI/boot/grub.conf", kAbsent}};
    Appliance appl(desc);
    appl.InstallPatch(kDefaultPatchDir);

    ASSERT_EQ(0, appl.RunInside(
                     [] { return chdir(kDefaultPatchDir) == 0 ? -UPDTFactoryGrubUpdate() : 99; }));
    EXPECT_EQ(kPatchConf, appl.PartitionFile("vexaboot1", kConfOnFactory));
    // The checksum list's line for the file stays in /tmp for later checks.
    EXPECT_THAT(appl.ReadFile("/tmp/checksum.vexa.boot1"), HasSubstr("VexaBootLoader.conf"));
}

TEST(FactoryGrubUpdateFiles, ChecksumLineFileIsMadeNewNotFollowed)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.version = {{"buildnumber", "15024"}};
    Appliance appl(desc);
    appl.InstallPatch(kDefaultPatchDir);
    appl.WriteFile("/etc/victim", "precious\n");
    ASSERT_EQ(0, appl.RunInside([] {
        // Before the run, the checksum line's path in /tmp is a symbolic link to another file.
        return symlink("/etc/victim", "/tmp/checksum.vexa.boot1") == 0 ? 0 : 1;
    }));

    ASSERT_EQ(0, appl.RunInside(
                     [] { return chdir(kDefaultPatchDir) == 0 ? -UPDTFactoryGrubUpdate() : 99; }));
    // The link's target keeps its content and the path then holds the checksum line, so the run
    // replaced the link rather than writing through it.
    EXPECT_EQ("precious\n", appl.ReadFile("/etc/victim"));
    EXPECT_THAT(appl.ReadFile("/tmp/checksum.vexa.boot1"), HasSubstr("VexaBootLoader.conf"));
    EXPECT_EQ(kPatchConf, appl.PartitionFile("vexaboot1", kConfOnFactory));
}

TEST(FactoryGrubUpdateFiles, ChecksumListMustNameTheConfiguration)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.version = {{"buildnumber", "15024"}};
    Appliance appl(desc);
    appl.InstallPatch(kDefaultPatchDir);
    // A checksum list that names only zImage.
    appl.WriteFile(std::string(kDefaultPatchDir) + "/checksum.vexa", "123 45 zImage\n");
    appl.ClearSyslog();

    // The negated -1 gives 1: the attempt fails, the configuration stays, and both lock pairs
    // still complete.
    EXPECT_EQ(1, appl.RunInside(
                     [] { return chdir(kDefaultPatchDir) == 0 ? -UPDTFactoryGrubUpdate() : 99; }));
    EXPECT_EQ(kFactoryConf, appl.PartitionFile("vexaboot1", kConfOnFactory));
    EXPECT_THAT(SyslogText(appl),
                HasSubstr("Failed to get checksum of VexaBootLoader.conf, Error[1]"));
    EXPECT_EQ("1010", appl.InstallFlagWrites());
    EXPECT_EQ(1, appl.SemaphoreValue());
}

// The configuration is written beside the old one and renamed over it, so
// that a cut leaves the boot loader the old file or the new one; the copies
// a stopped run left beside the factory files are removed first, and a copy
// that fails leaves the old configuration and no copy behind.
struct FactoryWriteCase {
    const char *name;
    bool blCopyFails;
    // The configuration expected on the partition after the run.
    std::string confAfter;
};
void PrintTo(const FactoryWriteCase &c, std::ostream *os)
{
    *os << c.name;
}

class FactoryGrubUpdateWritesWhole : public ::testing::TestWithParam<FactoryWriteCase> {};

TEST_P(FactoryGrubUpdateWritesWhole, BesideAndRenamed)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const FactoryWriteCase &tc = GetParam();
    ApplianceDesc desc;
    desc.version = {{"buildnumber", "15024"}};
    // Hidden ".new" copies of five factory files; each must be gone and logged whether or not the
    // copy succeeds.
    const std::vector<std::string> leftovers = {".GRUB_VER.new",
                                                "EFI/boot/.VexaBootLoader.conf.new", ".rd.gz.new",
                                                ".zImage.new", "EFI/boot/.grub.conf.new"};
    for (const std::string &name : leftovers) desc.factoryFiles[name] = "cut short";
    Appliance appl(desc);
    appl.InstallPatch(kDefaultPatchDir);
    // The run's only cp: the patch's configuration to a hidden name beside the old one.
    const std::vector<std::string> copy = {"-af", "VexaBootLoader.conf",
                                           "/tmp/bootmnt/EFI/boot/.VexaBootLoader.conf.new"};
    if (tc.blCopyFails) {
        // The rule matches exactly these arguments, so only this cp exits 1 with an error text.
        applsim::ProgramRule rule;
        rule.match = applsim::ProgramRule::kArgs;
        rule.args = copy;
        rule.answer.exitCode = 1;
        rule.answer.err = "cp: cannot write\n";
        appl.AddProgramRule("/bin/cp", rule);
    }
    appl.ClearSyslog();

    const int status =
        appl.RunInside([] { return chdir(kDefaultPatchDir) == 0 ? -UPDTFactoryGrubUpdate() : 99; });

    EXPECT_EQ(tc.blCopyFails ? 1 : 0, status);
    EXPECT_EQ(tc.confAfter, appl.PartitionFile("vexaboot1", kConfOnFactory));
    std::vector<std::vector<std::string>> copies;
    for (const auto &argv : appl.Calls("/bin/cp"))
        copies.push_back(std::vector<std::string>(argv.begin() + 1, argv.end()));
    // Exactly one cp call in both rows: a failed copy is not retried within the attempt.
    EXPECT_EQ(std::vector<std::vector<std::string>>{copy}, copies);
    const std::string logs = SyslogText(appl);
    for (const std::string &name : leftovers) {
        EXPECT_FALSE(appl.PartitionHasFile("vexaboot1", name)) << name;
        EXPECT_THAT(logs, HasSubstr("removed a leftover /tmp/bootmnt/" + name));
    }
    if (tc.blCopyFails) {
        // The log quotes each argument and appends cp's error text without its newline.
        EXPECT_THAT(logs, HasSubstr("Cmd [/bin/cp -af 'VexaBootLoader.conf' "
                                    "'/tmp/bootmnt/EFI/boot/.VexaBootLoader.conf.new'] fail, "
                                    "ret = 1 [cp: cannot write]"));
        EXPECT_THAT(logs, HasSubstr("Failed to update GRUB, Error[1]"));
    }
    EXPECT_EQ(1, appl.SemaphoreValue());
}

INSTANTIATE_TEST_SUITE_P(Copy, FactoryGrubUpdateWritesWhole,
                         ::testing::Values(FactoryWriteCase{"Written", false, kPatchConf},
                                           FactoryWriteCase{"CopyFailsOldKept", true,
                                                            kFactoryConf}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HwVersion, ModelSuffixIsCutAndMissingFileFails)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.kernel = {{"vexa_hw_version", "KX410+-j2023-11\n"}};
    Appliance appl(desc);
    std::string out = appltest::Inside(appl, [] {
        char szModel[32];
        std::string text = std::to_string(VEXAHwVersionGet(szModel, sizeof(szModel)));
        text += ":" + std::string(szModel);
        // At most length - 1 characters are read.
        text += " " + std::to_string(VEXAHwVersionGet(szModel, 4)) + ":" + szModel;
        text += " " + std::to_string(VEXAHwVersionGet(nullptr, 4));
        return text;
    });
    // The full read keeps KX410+, the part before the first '-'; the four-byte buffer holds KX4,
    // and a null buffer gives -1.
    EXPECT_EQ("0:KX410+ 0:KX4 -1", out);

    ApplianceDesc none;
    none.kernel = {{"vexa_hw_version", kAbsent}};
    Appliance bare(none);
    bare.InstallPatch(kDefaultPatchDir);
    EXPECT_EQ(0, bare.RunInside([] {
        // The buffer starts non-empty so the check shows that a failed read empties it.
        char szModel[32] = "x";
        return VEXAHwVersionGet(szModel, sizeof(szModel)) == -1 && szModel[0] == '\0' ? 0 : 1;
    }));
    // Without a model the factory update is skipped as a success, untouched.
    bare.ClearSyslog();
    EXPECT_EQ(0, bare.RunInside(
                     [] { return chdir(kDefaultPatchDir) == 0 ? -UPDTFactoryGrubUpdate() : 99; }));
    EXPECT_THAT(SyslogText(bare), HasSubstr("Failed to get HW version"));
    // No install-flag writes: the lock was never taken.
    EXPECT_EQ("", bare.InstallFlagWrites());
}

// ---------------------------------------------------------------------------
// -f end to end: the tool changes into the patch and retries up to five times.
// ---------------------------------------------------------------------------

TEST(FactoryMode, WritesTheConfigurationAndExitsZero)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.version = {{"buildnumber", "15025"}};  // factory GRUB_VER 2, patch 3
    Appliance appl(desc);
    appl.InstallPatch(kDefaultPatchDir);

    // "-f" with the patch directory runs the update through the tool itself.
    applsim::RunResult run = appl.RunUpdater({"-f", kDefaultPatchDir});

    EXPECT_EQ(0, run.exitStatus) << run.err;
    EXPECT_EQ(kPatchConf, appl.PartitionFile("vexaboot1", kConfOnFactory));
    EXPECT_EQ("1010", appl.InstallFlagWrites());
    EXPECT_EQ(1, appl.SemaphoreValue());
    // A first-try success logs no retry line.
    EXPECT_THAT(SyslogText(appl), Not(HasSubstr("retry")));
}

TEST(FactoryMode, FiveFailedAttemptsEndWithTheLastResult)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.version = {{"buildnumber", "15024"}};
    Appliance appl(desc);
    appl.InstallPatch(kDefaultPatchDir);
    // The list does not name the configuration: every attempt fails.
    appl.WriteFile(std::string(kDefaultPatchDir) + "/checksum.vexa", "123 45 zImage\n");
    appl.ClearSyslog();

    applsim::RunResult run = appl.RunUpdater({"-f", kDefaultPatchDir});

    // -1 as an exit status reads 255, its low eight bits.
    EXPECT_EQ(255, run.exitStatus) << "the last attempt's -1";
    std::vector<std::string> retries;
    for (const auto &line :
         appltest::SyslogMatching(appl.Syslog(), "failed to update factory partition, retry")) {
        EXPECT_EQ(LOG_INFO, line.priority) << line.text;
        // Keeps "retry N" from each line, so the counters 0 to 4 are compared in order.
        retries.push_back(line.text.substr(line.text.find("retry")));
    }
    EXPECT_EQ((std::vector<std::string>{"retry 0", "retry 1", "retry 2", "retry 3", "retry 4"}),
              retries);
    EXPECT_EQ(5u, appltest::SyslogMatching(appl.Syslog(), "Failed to get checksum of").size());
    // Twenty characters are ten pairs: two per attempt over five attempts.
    EXPECT_EQ("10101010101010101010", appl.InstallFlagWrites()) << "two pairs per attempt";
    EXPECT_EQ(1, appl.SemaphoreValue());
    EXPECT_EQ(kFactoryConf, appl.PartitionFile("vexaboot1", kConfOnFactory));
}

TEST(FactoryMode, DirectoryThatDoesNotFitIsRefused)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl;
    appl.MakeDir(kDefaultPatchDir);
    // 300 characters naming an existing directory: cutting it at 255 would
    // name its parent instead.
    std::string dir = "/volume1/" + std::string(240, 'd');
    appl.MakeDir(dir);
    // "/volume1/" plus 240 characters is 249, so the last part gets 300 - 249 - 1 = 50 characters
    // and the path comes to exactly 300.
    dir += "/" + std::string(300 - dir.size() - 1, 'e');
    appl.MakeDir(dir);
    appl.ClearSyslog();

    // Both modes refuse the path with exit status 3 before taking the lock, each logging errno 36
    // (ENAMETOOLONG on Linux) once.
    for (const char *szMode : {"-f", "-b"}) {
        applsim::RunResult run = appl.RunUpdater({szMode, dir});
        EXPECT_EQ(3, run.exitStatus) << szMode;
    }
    EXPECT_EQ(
        2u, appltest::SyslogMatching(appl.Syslog(), "fail to chdir, errno = 36, File name too long")
                .size());
    EXPECT_EQ("", appl.InstallFlagWrites());
}

}  // namespace
