// The compatibility precheck (-p), run by the real tool as the update
// service starts it (from the patch directory), on simulated appliances: the
// reason file byte for byte, the result, and what each finding needs.
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance.h"
#include "appliance_test.h"
#include "hooks/hooks.h"
#include "precheck/precheck.h"

namespace {

using namespace appltest;

using applsim::PatchDesc;
using applsim::VolumeDesc;

// Path of the reason file the precheck leaves behind. It holds exactly two lines, can_continue and
// reason, as ReasonText builds them. The tests seed it with stale content to show whether a run
// rewrites it, keeps it or deletes it.
constexpr const char kReasonFile[] = "/tmp/customized_reason";
// Package tool the precheck asks with "version <package>". Exit status 0 counts as installed, and
// any other status as not installed. A call with no rule set is not counted as installed:
// InstalledPackagesJoinedInTableOrder lists only the two packages given rules.
constexpr const char kPackageTool[] = "/usr/vexa/bin/vexapkg";
// Volume table the precheck reads to learn the volumes. LunVolume writes it so that /volume2 is
// listed beside /volume1.
constexpr const char kVolumeTable[] = "/run/vexastorage/volumetab";

// The patch builder's texts (texts/enu/strings).
std::string PatchString(const char *szKey)
{
    // Uses at(), so a key missing from the default texts throws std::out_of_range. The constants
    // below are initialised before main, so such a throw would end the whole test binary before
    // any test runs.
    return applsim::DefaultPatchStrings().at(szKey);
}
// Each expected text equals the string a default PatchDesc installs. That is why a reason built
// from these constants matches the tool's output byte for byte.
const std::string kVmmSuggest = PatchString("vmm_incompatible_upgrade_suggest");
const std::string kFullVolume = PatchString("full_volume_desc");
const std::string kLdap = PatchString("ldap_with_twn_desc");
const std::string kDr = PatchString("block_new_orvane_dr_desc");
const std::string kIncompatible = PatchString("incompatible_desc");
const std::string kNeverSupport = PatchString("never_support_desc");
const std::string kQuire3 = PatchString("update_to_quire3");
const std::string kQuire3Cloud = PatchString("update_to_quire3_and_replace_cloud");
const std::string kVmmSoft = PatchString("vmm_will_enter_incompatible_after_update_desc");

// Each package named in a soft section is one list item. The section is the header text, then its
// items, then "<br>". For example, kNeverSupport + Item("Epoch Save") + "<br>".
std::string Item(const std::string &name)
{
    return "<li style=\"list-style-position: inside;\">" + name + "</li>";
}

// Builds the whole reason file, with both lines ending in a newline. ReasonText("yes", "") is
// "can_continue=yes\nreason=\n", the result of a run with no finding.
std::string ReasonText(const std::string &canContinue, const std::string &reason)
{
    return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

// An appliance with the patch unpacked in kDefaultPatchDir.
std::unique_ptr<Appliance> WithPatch(const ApplianceDesc &desc = ApplianceDesc{},
                                     const PatchDesc &patch = PatchDesc{})
{
    // Defaults give a plain appliance and an unmodified patch. Every expectation against the k*
    // texts relies on the patch strings being the defaults.
    auto a = std::make_unique<Appliance>(desc);
    // The patch must be unpacked before the precheck runs, because the tool reads its texts and
    // VERSION from kDefaultPatchDir.
    a->InstallPatchDesc(kDefaultPatchDir, patch);
    return a;
}

applsim::RunResult Precheck(Appliance &a, const std::vector<std::string> &args = {"-p"})
{
    // Starts the tool from kDefaultPatchDir with "-p" unless other arguments are given. The exit
    // status of 0 or 62 and the reason file are what the tests inspect.
    return a.RunUpdater(args, kDefaultPatchDir);
}

// High availability running on this node; active or passive.
void HighAvailability(Appliance &a, bool blActive)
{
    // The running marker alone makes a passive node. The active role needs the second marker as
    // well.
    a.WriteFile("/tmp/.ha.running", "");
    if (blActive) a.WriteFile("/tmp/ha_role_active", "");
}

// A virtual-machine cluster host whose tool answers the two questions.
void ClusterHost(Appliance &a, int clusterSize, int allVmStop)
{
    // runccc="yes" makes the appliance a cluster host. The tool then answers each question through
    // its exit status: size 3 with answer 0, 1 or 2 is used below, and size 0 makes the check
    // fail.
    a.WriteFile(CCC_INFO_FILE, "runccc=\"yes\"\n");
    // Default exit 0 for any other call. The two specific calls below override it.
    a.SetProgram(CCC_TOOL, 0);
    a.SetProgramCall(CCC_TOOL, {"--cluster-size"}, clusterSize);
    a.SetProgramCall(CCC_TOOL, {"--is-all-vm-stop-in-cluster"}, allVmStop);
}

ApplianceDesc SystemVersion(const std::string &major, const std::string &minor,
                            const std::string &build)
{
    ApplianceDesc desc;
    // These map entries override the installed VERSION keys. Keys not named keep the simulator's
    // values.
    desc.version = {{"majorversion", major}, {"minorversion", minor}, {"buildnumber", build}};
    return desc;
}

TEST(Precheck, NothingFound)
{
    APPLTEST_REQUIRE_APPLIANCE();
    auto a = WithPatch();
    // A stale "no" reason is planted first, so the assertion below proves the file is rewritten,
    // not merely left in place.
    a->WriteFile(kReasonFile, "can_continue=no\nreason=old\n");
    applsim::RunResult r = Precheck(*a);
    EXPECT_EQ(r.exitStatus, 0) << SyslogText(*a);
    // With no finding the file still exists, holding can_continue=yes and an empty reason, and the
    // result is 0.
    EXPECT_EQ(a->ReadFile(kReasonFile), ReasonText("yes", ""));
    EXPECT_FALSE(Logged(*a, "Inform user or block update flow"));
}

// A passive high-availability node stops before any check runs. The cluster host marker is set yet
// its check is never logged, the stale reason file survives untouched, and the result is 0.
TEST(Precheck, PassiveHighAvailabilityNodeLeavesOldReason)
{
    APPLTEST_REQUIRE_APPLIANCE();
    auto a = WithPatch();
    HighAvailability(*a, false);
    a->WriteFile(CCC_INFO_FILE, "runccc=\"yes\"\n");
    a->WriteFile(kReasonFile, "can_continue=no\nreason=old\n");
    applsim::RunResult r = Precheck(*a);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(a->ReadFile(kReasonFile), "can_continue=no\nreason=old\n");
    EXPECT_FALSE(Logged(*a, "CCC host upgrade"));
}

// Failures before any finding: the old reason file is gone, nothing is
// written, the result is 62.
struct EarlyFailureCase {
    const char *szName;
    std::vector<std::string> args;
    std::string removeFile;    // inside the appliance
    std::string plantStrings;  // a strings file planted here (inside the appliance)
    // kAbsent as a value removes that key, as the version cases use it.
    std::map<std::string, std::string> systemKeys;  // over the installed VERSION
    std::map<std::string, std::string> patchKeys;   // over the patch's VERSION
    // Substrings, each of which must appear somewhere in the syslog.
    std::vector<std::string> lines;
};

class EarlyFailure : public ::testing::TestWithParam<EarlyFailureCase> {};

TEST_P(EarlyFailure, DeletesReasonFileAndReturns62)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const EarlyFailureCase &c = GetParam();
    ApplianceDesc desc;
    desc.version = c.systemKeys;
    PatchDesc patch;
    patch.version = c.patchKeys;
    auto a = WithPatch(desc, patch);
    // Deleting a file inside the patch, such as its strings file, makes reading texts fail before
    // any check runs.
    if (!c.removeFile.empty()) a->Remove(c.removeFile);
    // The planted file has a valid full_volume_desc. A run that read it would find texts instead
    // of failing, so the early failure shows the path was not used.
    if (!c.plantStrings.empty()) a->WriteFile(c.plantStrings, "full_volume_desc=\"planted\"\n");
    // Seeded so that EXPECT_FALSE(Exists) shows the tool deletes a stale reason on early failure
    // rather than leaving it.
    a->WriteFile(kReasonFile, "can_continue=no\nreason=old\n");
    applsim::RunResult r = Precheck(*a, c.args);
    EXPECT_EQ(r.exitStatus, 62);
    // If the file survives, its content is printed to show what was written.
    EXPECT_FALSE(a->Exists(kReasonFile)) << a->ReadFile(kReasonFile);
    for (const std::string &line : c.lines)
        EXPECT_TRUE(Logged(*a, line)) << line << "\n" << SyslogText(*a);
}

// The cases are: the English strings file removed; "ger" requested while the patch has no ger
// texts; "../enu" requested while a strings file is planted exactly where texts/../enu/strings
// resolves; and the system or patch VERSION lacking buildnumber. Each must end with 62 and no
// reason file.
INSTANTIATE_TEST_SUITE_P(
    Cases, EarlyFailure,
    ::testing::Values(
        EarlyFailureCase{"StringsFileMissing",
                         {"-p"},
                         std::string(kDefaultPatchDir) + "/texts/enu/strings",
                         "",
                         {},
                         {},
                         {"Failed to get strings! /volume1/upd@te/texts/enu/strings[0x"}},
        EarlyFailureCase{"LanguageWithoutTexts",
                         {"-p", "-l", "ger"},
                         "",
                         "",
                         {},
                         {},
                         {"Failed to get strings! /volume1/upd@te/texts/ger/strings[0x"}},
        // A language names a directory under texts, never a way out of it.
        EarlyFailureCase{"LanguageLeavingTexts",
                         {"-p", "-l", "../enu"},
                         "",
                         std::string(kDefaultPatchDir) + "/enu/strings",
                         {},
                         {},
                         {"Failed to get strings! /volume1/upd@te/texts/../enu/strings"}},
        EarlyFailureCase{
            "SystemVersionUnreadable",
            {"-p"},
            "",
            "",
            {{"buildnumber", kAbsent}},
            {},
            {"Failed to get system info, errorNum = 6", "Failed to parse version to update"}},
        EarlyFailureCase{"PatchVersionUnreadable",
                         {"-p"},
                         "",
                         "",
                         {},
                         {{"buildnumber", kAbsent}},
                         {"Failed to get patch info, errorNum = 7", "soft check failed"}}),
    [](const ::testing::TestParamInfo<EarlyFailureCase> &info) {
        // Test names come from szName, so each must be a unique identifier.
        return std::string(info.param.szName);
    });

// The minimum-version ladder: which release the user is sent to first.
struct LadderCase {
    // Installed version and the release the reason must name.
    const char *szName;
    const char *szMajor, *szMinor, *szBuild;
    const char *szRelease;
};

class Ladder : public ::testing::TestWithParam<LadderCase> {};

// A version below the ladder's minimum is a hard finding: can_continue=no, result 62, and "Version
// not enough" logged.
TEST_P(Ladder, NamesTheReleaseToInstallFirst)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const LadderCase &c = GetParam();
    auto a = WithPatch(SystemVersion(c.szMajor, c.szMinor, c.szBuild));
    applsim::RunResult r = Precheck(*a);
    EXPECT_EQ(r.exitStatus, 62);
    // The reason is the not_enough_version template with its "%s" filled by the OS name and
    // release. With 5.2 build 5564 this gives "Update to Orvane 5.2-5565 first.".
    EXPECT_EQ(a->ReadFile(kReasonFile),
              ReasonText("no", std::string("Update to Orvane ") + c.szRelease + " first."));
    EXPECT_TRUE(Logged(*a, "Version not enough"));
}

// Boundaries traced by the cases: 2.0 goes to 2.1, 4.2 to 4.3, and 4.99 to 5.0. 5.1 and 5.2 below
// build 5565 go to 5.2-5565. From build 5565 up to 7320 the next step is 6.0-7321, and LadderText
// shows 7321 itself passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ladder,
    ::testing::Values(LadderCase{"V200", "2", "0", "1000", "2.1"},
                      LadderCase{"V402", "4", "2", "3000", "4.3"},
                      LadderCase{"V499", "4", "99", "4000", "5.0"},
                      LadderCase{"V501Build5022", "5", "1", "5022", "5.2-5565"},
                      LadderCase{"V502Build5564", "5", "2", "5564", "5.2-5565"},
                      LadderCase{"V502Build5565", "5", "2", "5565", "6.0-7321"},
                      LadderCase{"V600Build7000", "6", "0", "7000", "6.0-7321"},
                      LadderCase{"Build7320", "6", "0", "7320", "6.0-7321"}),
    [](const ::testing::TestParamInfo<LadderCase> &info) {
        return std::string(info.param.szName);
    });

TEST(LadderText, OsNameAndBuildAboveLimit)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc = SystemVersion("6", "0", "7000");
    // An os_name in the defaults configuration replaces "Orvane" in the reason.
    desc.defaultsConf = {{"os_name", "Quasar"}};
    auto a = WithPatch(desc);
    EXPECT_EQ(Precheck(*a).exitStatus, 62);
    EXPECT_EQ(a->ReadFile(kReasonFile), ReasonText("no", "Update to Quasar 6.0-7321 first."));
    // The version the comparison used is logged. When the version is high enough, as on the second
    // appliance, nothing of it is logged.
    EXPECT_TRUE(Logged(*a, "orgOrvaneVersion=600"));

    auto b = WithPatch(SystemVersion("6", "0", "7321"));
    EXPECT_EQ(Precheck(*b).exitStatus, 0);
    EXPECT_EQ(b->ReadFile(kReasonFile), ReasonText("yes", ""));
    EXPECT_FALSE(Logged(*b, "orgOrvaneVersion"));
}

TEST(LadderText, MissingTemplatePassesOn)
{
    APPLTEST_REQUIRE_APPLIANCE();
    PatchDesc patch;
    // Removing the ladder template drops the ladder finding instead of blocking. The precheck logs
    // the missing key and goes on to the soft checks.
    patch.strings = {{"not_enough_version", kAbsent}};
    auto a = WithPatch(SystemVersion("6", "0", "7320"), patch);
    // An enabled package the patch never supports gives a soft section, so the result is still 62.
    a->WriteFile("/var/packages/EpochSave/enabled", "");
    EXPECT_EQ(Precheck(*a).exitStatus, 62);
    // The later soft finding is reported with can_continue "yes".
    EXPECT_EQ(a->ReadFile(kReasonFile),
              ReasonText("yes", std::string(kNeverSupport) + Item("Epoch Save") + "<br>"));
    EXPECT_TRUE(Logged(*a, "Failed to find key [0x2000"));
    EXPECT_FALSE(Logged(*a, "Version not enough"));
}

// Patch templates are text: only their one "%s" is filled.
TEST(Templates, ConversionsInPatchTextsPrintLiterally)
{
    APPLTEST_REQUIRE_APPLIANCE();
    PatchDesc patch;
    // Only the first "%s" is replaced. The leading "%n", the second "%s", "%d" and "%%" come out
    // unchanged, giving "%nOrvane 6.0-7321%s %d%%".
    patch.strings = {{"not_enough_version", "%n%s%s %d%%"}};
    auto a = WithPatch(SystemVersion("6", "0", "7000"), patch);
    EXPECT_EQ(Precheck(*a).exitStatus, 62);
    EXPECT_EQ(a->ReadFile(kReasonFile), ReasonText("no", "%nOrvane 6.0-7321%s %d%%"));

    PatchDesc twn;
    // The same rule holds for the high-availability package template. Its one "%s" takes the
    // package list, here just VastStore.
    twn.strings = {{"not_supported_pkg_for_twn", "%n%s%s%x"}};
    auto b = WithPatch(ApplianceDesc{}, twn);
    HighAvailability(*b, true);
    // Only VastStore answers 0, so it alone is counted installed on the active node.
    b->SetProgramCall(kPackageTool, {"version", "VastStore"}, 0);
    EXPECT_EQ(Precheck(*b).exitStatus, 62);
    EXPECT_EQ(b->ReadFile(kReasonFile), ReasonText("no", "%nVastStore%s%x"));
}

// Block-storage LUNs on a nearly full volume. /volume2 is a tmpfs, so its
// free bytes can be set exactly.
class LunVolume : public ::testing::Test {
protected:
    // Builds a second volume whose free space LeaveFree can set to the byte.
    void SetUp() override
    {
        APPLTEST_REQUIRE_APPLIANCE();
        ApplianceDesc desc;
        VolumeDesc second;
        second.path = "/volume2";
        // At 128 MiB the tmpfs can hold kLimit free plus the filler, so LeaveFree never fails with
        // code 3 in these tests.
        second.sizeMiB = 128;
        second.fsType = "tmpfs";
        desc.volumes.push_back(second);
        a = WithPatch(desc);
        // Both volumes are listed, and /volume2 is the one carrying LUN configuration.
        a->WriteFile(kVolumeTable,
                     "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
                     "/dev/md3 /volume2 normal none loc-internal cnr-internal\n");
    }

    // Fills /volume2 until exactly `free` bytes are left for files.
    void LeaveFree(unsigned long long free)
    {
        // The lambda runs inside the appliance. Each failing step returns its own code, 2 to 7, so
        // the assertion message plus the status point to the step that failed.
        int status = a->RunInside([free] {
            struct statfs st;
            if (statfs("/volume2", &st) != 0) return 2;
            // Space usable by ordinary files is block size times available blocks. That is the
            // same figure the final check compares.
            unsigned long long avail = (unsigned long long)st.f_bsize * st.f_bavail;
            if (avail < free) return 3;
            int fd = open("/volume2/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) return 4;
            // Allocates exactly the surplus, and allocates nothing when the volume already has
            // exactly `free`. The result is exact only when the surplus is a whole number of
            // blocks: with 4096-byte blocks, kLimit is 25600 blocks.
            int ret = avail > free ? posix_fallocate(fd, 0, (off_t)(avail - free)) : 0;
            close(fd);
            if (ret != 0) return 5;
            if (statfs("/volume2", &st) != 0) return 6;
            // Reads statfs again, because only the measured figure proves the target was hit
            // rather than merely aimed at.
            return (unsigned long long)st.f_bsize * st.f_bavail == free ? 0 : 7;
        });
        ASSERT_EQ(status, 0) << "could not leave " << free << " bytes free on /volume2";
    }

    // Created in SetUp. Each test in the fixture gets its own appliance.
    std::unique_ptr<Appliance> a;
};

// 104857600 bytes is 100 MiB, or 25600 blocks of 4096. The tests show a LUN volume with exactly
// this much free is a finding, while one block more is not examined.
constexpr unsigned long long kLimit = 104857600ull;

TEST_F(LunVolume, AtTheLimitWithOneSectionIsHardFinding)
{
    // A section header such as "[lun-1]" is what counts as a LUN. The keys under it are not
    // needed.
    a->WriteFile("/volume2/@iSCSITrg/iscsi_lun.conf", "[lun-1]\nsize=1\n");
    LeaveFree(kLimit);
    EXPECT_EQ(Precheck(*a).exitStatus, 62);
    EXPECT_EQ(a->ReadFile(kReasonFile),
              ReasonText("no", std::string(kFullVolume) + "<br>[/volume2]"));
    EXPECT_TRUE(Logged(*a, "Out of free space for iSCSI LUN updater. root path: /volume2"));
    EXPECT_TRUE(Logged(*a, "Failed to pass free volume space hard check for iSCSI LUN updater."));
}

// One block more than the limit (the smallest step a file system has): the
// volume is not examined at all.
TEST_F(LunVolume, AboveTheLimitIsNotExamined)
{
    a->WriteFile("/volume2/@iSCSITrg/iscsi_lun.conf", "[lun-1]\nsize=1\n");
    // 4096 bytes is one block on this tmpfs, the smallest step above kLimit that can be set.
    LeaveFree(kLimit + 4096);
    EXPECT_EQ(Precheck(*a).exitStatus, 0);
    EXPECT_EQ(a->ReadFile(kReasonFile), ReasonText("yes", ""));
}

TEST_F(LunVolume, TargetFileWithoutSectionsFallsThroughToLunFile)
{
    // Without any "[...]" line the target file counts as no LUN. The precheck then reads the
    // second file, where "[lun-7]" after a comment line is enough.
    a->WriteFile("/volume2/@iSCSITrg/iscsi_lun.conf", "size=1\n");
    a->WriteFile("/volume2/@iSCSI/LUN/iscsi_lun.conf", "# one LUN\n[lun-7]\n");
    LeaveFree(kLimit);
    EXPECT_EQ(Precheck(*a).exitStatus, 62);
    EXPECT_EQ(a->ReadFile(kReasonFile),
              ReasonText("no", std::string(kFullVolume) + "<br>[/volume2]"));
}

TEST_F(LunVolume, NoSectionAnywhereIsNoFinding)
{
    a->WriteFile("/volume2/@iSCSITrg/iscsi_lun.conf", "size=1\n");
    // Both files lack a section, so the volume is not a finding even at the limit.
    a->WriteFile("/volume2/@iSCSI/LUN/iscsi_lun.conf", "");
    LeaveFree(kLimit);
    EXPECT_EQ(Precheck(*a).exitStatus, 0);
    EXPECT_EQ(a->ReadFile(kReasonFile), ReasonText("yes", ""));
}

// Every hard finding at once: the first in the fixed order wins; taking
// each away in turn shows the next.
TEST_F(LunVolume, HardFindingsInTheirOrder)
{
    // Prefix of a VERSION file, deliberately ending inside the buildnumber value. Each stage
    // appends a build and the closing quote.
    const std::string kVersion =
        "majorversion=\"6\"\nminorversion=\"0\"\nbuildphase=\"GM\"\nbuildnumber=\"";
    // Build 7000 on 6.0 triggers the ladder finding.
    a->WriteFile("/etc.defaults/VERSION", kVersion + "7000\"\n");
    // Cluster size 3 with answer 2 triggers the hard cluster finding.
    ClusterHost(*a, 3, 2);
    a->WriteFile("/volume2/@iSCSITrg/iscsi_lun.conf", "[lun-1]\n");
    HighAvailability(*a, true);
    // SiteRescue installed on the active node triggers the high-availability package finding.
    a->SetProgramCall(kPackageTool, {"version", "SiteRescue"}, 0);
    a->WriteFile("/tmp/.systemdr.running", "");
    // The LUN volume finding needs both the "[lun-1]" file and free space at the limit.
    LeaveFree(kLimit);

    // The expected reason after each step, in the fixed order: cluster, version ladder, LUN
    // volume, high-availability packages, disaster recovery.
    const std::string kFindings[] = {
        kVmmSuggest,
        "Update to Orvane 6.0-7321 first.",
        std::string(kFullVolume) + "<br>[/volume2]",
        "These packages do not run on a high-availability pair: SiteRescue.",
        std::string(kDr) + "<br>",
    };
    // Each entry removes the finding at the same index. It does so by turning the cluster host
    // off, raising the build to 25556, deleting the LUN file, making every package answer "not
    // installed", and creating the skip marker.
    const std::function<void()> kTakeAway[] = {
        [&] { a->WriteFile(CCC_INFO_FILE, "runccc=\"no\"\n"); },
        [&] { a->WriteFile("/etc.defaults/VERSION", kVersion + "25556\"\n"); },
        [&] { a->Remove("/volume2/@iSCSITrg/iscsi_lun.conf"); },
        [&] {
            applsim::ProgramRule notInstalled;
            notInstalled.answer.exitCode = 1;
            a->SetProgramRules(kPackageTool, {notInstalled});
        },
        [&] { a->WriteFile("/tmp/.skip_dr_upgrade_check", ""); },
    };
    // Run i must report finding i. Removing it before run i+1 exposes the next one, and after the
    // fifth removal the precheck is clean.
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Precheck(*a).exitStatus, 62);
        EXPECT_EQ(a->ReadFile(kReasonFile), ReasonText("no", kFindings[i]));
        kTakeAway[i]();
    }
    EXPECT_EQ(Precheck(*a).exitStatus, 0);
    EXPECT_EQ(a->ReadFile(kReasonFile), ReasonText("yes", ""));
}

// A high-availability pair: the LDAP server up to build 15016, then the
// packages that cannot run on a pair.
TEST(HighAvailabilityPair, LdapServerUpToBuild15016)
{
    APPLTEST_REQUIRE_APPLIANCE();
    // Service configuration of the LDAP server. auto_start "yes" marks it enabled.
    const char kLdapCfg[] = "/usr/vexa/etc/vexaservice.d/ldap-server.cfg";
    const char kEnabled[] = R"({"auto_start": "yes", "init_job_map": {"upstart": ["slapd"]}})";

    auto a = WithPatch(SystemVersion("6", "1", "15016"));
    HighAvailability(*a, true);
    a->WriteFile(kLdapCfg, kEnabled);
    // Every package would answer installed, yet none is asked. The LDAP finding therefore ends the
    // precheck before the package questions.
    a->SetProgram(kPackageTool, 0);  // every package installed: not asked
    EXPECT_EQ(Precheck(*a).exitStatus, 62);
    // The LDAP text is followed by "<br>" and by nothing else.
    EXPECT_EQ(a->ReadFile(kReasonFile), ReasonText("no", std::string(kLdap) + "<br>"));
    EXPECT_TRUE(a->Calls(kPackageTool).empty());

    auto b = WithPatch(SystemVersion("6", "1", "15017"));
    HighAvailability(*b, true);
    b->WriteFile(kLdapCfg, kEnabled);
    EXPECT_EQ(Precheck(*b).exitStatus, 0) << SyslogText(*b);
    EXPECT_EQ(b->ReadFile(kReasonFile), ReasonText("yes", ""));
    // At build 15017 the LDAP server is no finding. The four packages of the table are each asked
    // once, and none has a rule, so none is installed.
    EXPECT_EQ(b->Calls(kPackageTool).size(), 4u);
}

TEST(HighAvailabilityPair, InstalledPackagesJoinedInTableOrder)
{
    APPLTEST_REQUIRE_APPLIANCE();
    auto a = WithPatch();
    HighAvailability(*a, true);
    // Rules are set with VastStore first, but the reason follows the table's order.
    a->SetProgramCall(kPackageTool, {"version", "VastStore"}, 0);
    a->SetProgramCall(kPackageTool, {"version", "GuestHost"}, 0);
    EXPECT_EQ(Precheck(*a).exitStatus, 62);
    EXPECT_EQ(
        a->ReadFile(kReasonFile),
        ReasonText("no",
                   "These packages do not run on a high-availability pair: GuestHost, VastStore."));
    // Each call is one "version <package>" in table order, showing all four are asked even after
    // one is found.
    std::vector<std::vector<std::string>> expected = {{kPackageTool, "version", "GuestHost"},
                                                      {kPackageTool, "version", "SiteRescue"},
                                                      {kPackageTool, "version", "PostHaven-Server"},
                                                      {kPackageTool, "version", "VastStore"}};
    EXPECT_EQ(a->Calls(kPackageTool), expected);
    // The run also logs this line.
    EXPECT_TRUE(Logged(*a, "Failed to check if any conflict pkg exists."));
}

TEST(HighAvailabilityPair, NotAskedWithoutHighAvailability)
{
    APPLTEST_REQUIRE_APPLIANCE();
    auto a = WithPatch();
    // The tool would report every package installed. Without the high-availability markers it is
    // never called.
    a->SetProgram(kPackageTool, 0);
    EXPECT_EQ(Precheck(*a).exitStatus, 0);
    EXPECT_TRUE(a->Calls(kPackageTool).empty());
}

TEST(DisasterRecovery, BlocksUnlessSkipMarker)
{
    APPLTEST_REQUIRE_APPLIANCE();
    auto a = WithPatch();
    // A running disaster-recovery marker is a hard finding whose reason is kDr followed by "<br>".
    a->WriteFile("/tmp/.systemdr.running", "");
    EXPECT_EQ(Precheck(*a).exitStatus, 62);
    EXPECT_EQ(a->ReadFile(kReasonFile), ReasonText("no", std::string(kDr) + "<br>"));
    EXPECT_TRUE(Logged(*a, "Failed to upgrade due to some reason in RemoteDR."));

    // With the skip marker the soft checks run.
    a->WriteFile("/tmp/.skip_dr_upgrade_check", "");
    // With the hard check skipped, the enabled package shows up as a soft section. The display
    // name here is the ID unchanged.
    a->WriteFile("/var/packages/TrafficSplit/enabled", "");
    EXPECT_EQ(Precheck(*a).exitStatus, 62);
    EXPECT_EQ(a->ReadFile(kReasonFile),
              ReasonText("yes", std::string(kNeverSupport) + Item("TrafficSplit") + "<br>"));
}

// The skip marker lies in world-writable /tmp: a link there (to any regular
// file) skips nothing, and the log says what was found.
TEST(DisasterRecovery, SkipMarkerLinkSkipsNothing)
{
    APPLTEST_REQUIRE_APPLIANCE();
    auto a = WithPatch();
    a->WriteFile("/tmp/.systemdr.running", "");
    // The link points to an existing regular file. The precheck refuses it as a marker, logs what
    // it found, and still blocks; TrafficSplit's soft section never appears.
    a->Symlink("/etc/vexainfo.conf", "/tmp/.skip_dr_upgrade_check");
    a->WriteFile("/var/packages/TrafficSplit/enabled", "");
    EXPECT_EQ(Precheck(*a).exitStatus, 62);
    EXPECT_EQ(a->ReadFile(kReasonFile), ReasonText("no", std::string(kDr) + "<br>"));
    EXPECT_TRUE(Logged(*a, "found a symbolic link at /tmp/.skip_dr_upgrade_check"));
}

TEST(ClusterHardCheck, UnhealthyOrRunningBlocks)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    // Build 23526 clears the version ladder, so only the cluster answers decide.
    desc.version = {{"buildnumber", "23526"}};
    // Answers 1 and 2 both block, and each is logged with its number.
    for (int answer : {1, 2}) {
        SCOPED_TRACE(answer);
        auto a = WithPatch(desc);
        ClusterHost(*a, 3, answer);
        EXPECT_EQ(Precheck(*a).exitStatus, 62);
        EXPECT_EQ(a->ReadFile(kReasonFile), ReasonText("no", kVmmSuggest));
        EXPECT_TRUE(Logged(*a, "vmm related check fail " + std::to_string(answer) + "."));
    }

    // A failed check is logged and the precheck goes on.
    auto b = WithPatch(desc);
    // Cluster size 0 makes the hard check fail with -1. That failure is logged but does not block.
    ClusterHost(*b, 0, 0);
    EXPECT_EQ(Precheck(*b).exitStatus, 62);  // the soft check still warns
    EXPECT_TRUE(Logged(*b, "Unknown error -1 when precheck"));
    EXPECT_EQ(b->ReadFile(kReasonFile), ReasonText("yes", std::string(kVmmSoft) + "<br>"));
}

struct PackageCase {
    // Package IDs whose enabled files are created, and the exact reason text expected.
    const char *szName;
    std::vector<std::string> enabled;
    std::string section;
};

class Packages : public ::testing::TestWithParam<PackageCase> {};

TEST_P(Packages, SectionLists)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const PackageCase &c = GetParam();
    auto a = WithPatch();
    // Each enabled marker is an empty regular file at /var/packages/<id>/enabled.
    for (const std::string &id : c.enabled) a->WriteFile("/var/packages/" + id + "/enabled", "");
    EXPECT_EQ(Precheck(*a).exitStatus, 62);
    // Soft sections alone keep can_continue=yes while the result is still 62.
    EXPECT_EQ(a->ReadFile(kReasonFile), ReasonText("yes", c.section));
    EXPECT_TRUE(Logged(*a, "Inform user or block update flow"));
}

// The incompatible section precedes the never-supported one. Within a section the items follow the
// tool's order, not creation order: Tokenmgr is written before MarvelCrate, yet MarvelCrate is
// listed first.
INSTANTIATE_TEST_SUITE_P(
    Cases, Packages,
    ::testing::Values(
        PackageCase{"OnlyEpochSave",
                    {"EpochSave"},
                    std::string(kNeverSupport) + Item("Epoch Save") + "<br>"},
        PackageCase{"OnlyIncompatible",
                    {"Tokenmgr", "MarvelCrate"},
                    std::string(kIncompatible) + Item("MarvelCrate") + Item("Tokenmgr") + "<br>"},
        PackageCase{"Both",
                    {"GateWarden", "yNimbus", "SkyVaultBackup"},
                    std::string(kIncompatible) + Item("yNimbus") + "<br>" + kNeverSupport +
                        Item("SkyVault Backup") + Item("Gate Warden") + "<br>"}),
    [](const ::testing::TestParamInfo<PackageCase> &info) {
        return std::string(info.param.szName);
    });

TEST(PackagesText, MissingKeyLeavesItems)
{
    APPLTEST_REQUIRE_APPLIANCE();
    PatchDesc patch;
    // Removing the never-supported header leaves that section as bare items plus "<br>".
    patch.strings = {{"never_support_desc", kAbsent}};
    auto a = WithPatch(ApplianceDesc{}, patch);
    a->WriteFile("/var/packages/PhoneRelay/enabled", "");
    // A directory named enabled is not counted, so MarvelCrate contributes no incompatible
    // section.
    a->MakeDir("/var/packages/MarvelCrate/enabled");  // not a regular file: not counted
    EXPECT_EQ(Precheck(*a).exitStatus, 62);
    EXPECT_EQ(a->ReadFile(kReasonFile), ReasonText("yes", Item("PhoneRelay") + "<br>"));
}

struct CellBookCase {
    const char *szName;
    const char *szVersion;
    bool blDriftShare;
    // The cases store the section without its trailing "<br>", which the test appends.
    std::string section;  // "" when none
};

class CellBook : public ::testing::TestWithParam<CellBookCase> {};

TEST_P(CellBook, NoticeBelowRelease3)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const CellBookCase &c = GetParam();
    auto a = WithPatch();
    // The INFO file's version value decides the notice.
    a->WriteFile("/var/packages/CellBook/INFO", std::string("version=\"") + c.szVersion + "\"\n");
    // An INFO file for DriftShare is enough to select the cloud wording.
    if (c.blDriftShare) a->WriteFile("/var/packages/DriftShare/INFO", "version=\"1.0\"\n");
    std::string section = c.section.empty() ? "" : c.section + "<br>";
    // No notice means no finding, so the result is 0 with an empty reason.
    EXPECT_EQ(Precheck(*a).exitStatus, section.empty() ? 0 : 62);
    EXPECT_EQ(a->ReadFile(kReasonFile), ReasonText("yes", section));
}

// Major versions 1 and 2 give a notice, and with DriftShare present it is the cloud variant.
// Versions 3.x and 0.9 give none.
INSTANTIATE_TEST_SUITE_P(Cases, CellBook,
                         ::testing::Values(CellBookCase{"Two", "2.4.1-0311", false, kQuire3},
                                           CellBookCase{"TwoWithDriftShare", "2.0", true,
                                                        kQuire3Cloud},
                                           CellBookCase{"One", "1", false, kQuire3},
                                           CellBookCase{"Three", "3.0.0", false, ""},
                                           CellBookCase{"ThreeWithDriftShare", "3.1", true, ""},
                                           CellBookCase{"Zero", "0.9", false, ""}),
                         [](const ::testing::TestParamInfo<CellBookCase> &info) {
                             return std::string(info.param.szName);
                         });

// A CellBook version that cannot be used is logged and gives no notice.
TEST(CellBookVersion, UnusableVersionsAreSkipped)
{
    APPLTEST_REQUIRE_APPLIANCE();
    auto a = WithPatch();
    // An INFO file without a version key is logged and gives no notice.
    a->WriteFile("/var/packages/CellBook/INFO", "name=\"CellBook\"\n");
    EXPECT_EQ(Precheck(*a).exitStatus, 0);
    EXPECT_EQ(a->ReadFile(kReasonFile), ReasonText("yes", ""));
    EXPECT_TRUE(Logged(*a, "Failed to get Quire version [0x2000"));

    // A version of only dots cannot be parsed. The failure is logged with that value, and the
    // result stays 0.
    a->WriteFile("/var/packages/CellBook/INFO", "version=\"...\"\n");
    EXPECT_EQ(Precheck(*a).exitStatus, 0);
    EXPECT_TRUE(Logged(*a, "Failed to get Quire version from ..."));
}

// Every soft section at once, in their fixed order.
TEST(SoftSections, OrderPackageFullVolumeCellBookCluster)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    // Build 23526 keeps the version ladder quiet.
    desc.version = {{"buildnumber", "23526"}};
    PatchDesc patch;
    patch.version = {{"packageextractsize", "1048576"}};  // 2 GiB needed, /volume1 has 64 MiB
    auto a = WithPatch(desc, patch);
    // Answer 0 on a three-node cluster passes the hard check but still produces the soft warning,
    // listed last.
    ClusterHost(*a, 3, 0);
    // CellBook 2.1 adds the upgrade notice between the full-volume section and the cluster
    // warning.
    a->WriteFile("/var/packages/CellBook/INFO", "version=\"2.1\"\n");
    a->WriteFile("/var/packages/EpochSave/enabled", "");
    EXPECT_EQ(Precheck(*a).exitStatus, 62);
    EXPECT_EQ(a->ReadFile(kReasonFile),
              ReasonText("yes", std::string(kNeverSupport) + Item("Epoch Save") + "<br>" +
                                    kFullVolume + "<br>" + kQuire3 + "<br>" + kVmmSoft + "<br>"));
    EXPECT_TRUE(Logged(
        *a, "[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]"));
    // The full-volume check logs the volumes it found and its result.
    EXPECT_TRUE(Logged(*a, "CheckPackageSizeFullVolume, err=-1"));
}

TEST(SoftSections, FullVolumeTextMissingLeavesBreak)
{
    APPLTEST_REQUIRE_APPLIANCE();
    PatchDesc patch;
    patch.version = {{"packageextractsize", "1048576"}};
    patch.strings = {{"full_volume_desc", kAbsent}};
    auto a = WithPatch(ApplianceDesc{}, patch);
    EXPECT_EQ(Precheck(*a).exitStatus, 62);
    // Without the full-volume header only "<br>" remains of that section.
    EXPECT_EQ(a->ReadFile(kReasonFile), ReasonText("yes", "<br>"));
}

// A package size no volume can hold twice over, even when doubling it does
// not fit a 64-bit number.
TEST(SoftSections, HugePackageSizeIsFullVolume)
{
    APPLTEST_REQUIRE_APPLIANCE();
    PatchDesc patch;
    // This is the largest signed 64-bit value. The expected result is still a full-volume section.
    patch.version = {{"packageextractsize", "9223372036854775807"}};
    auto a = WithPatch(ApplianceDesc{}, patch);
    EXPECT_EQ(Precheck(*a).exitStatus, 62);
    EXPECT_EQ(a->ReadFile(kReasonFile), ReasonText("yes", std::string(kFullVolume) + "<br>"));
}

// The reason file cannot be written (a directory stands in its place that
// cannot be moved aside, as whatever else stands there is): each failed
// write is logged and the finding still ends the precheck with 62.
TEST(ReasonFile, FailedWritesAreLogged)
{
    APPLTEST_REQUIRE_APPLIANCE();
    auto a = WithPatch();
    // A directory occupies the reason file's name before the run.
    a->MakeDir(kReasonFile);
    // The immutable flag stops the directory from being renamed or replaced. ASSERT ends the test
    // if chattr cannot set it.
    ASSERT_EQ(a->Run({"/usr/bin/chattr", "+i", kReasonFile}).exitStatus, 0);
    // A hard finding gives the precheck something to write.
    a->WriteFile("/tmp/.systemdr.running", "");
    EXPECT_EQ(Precheck(*a).exitStatus, 62);
    (void)a->Run({"/usr/bin/chattr", "-i", kReasonFile});
    // One log line for the directory that could not be moved.
    EXPECT_EQ(appltest::SyslogMatching(a->Syslog(), "cannot move it away").size(), 1u)
        << SyslogText(*a);
    // Two failed writes, one for each line ReasonText builds.
    EXPECT_EQ(appltest::SyslogMatching(a->Syslog(), "Failed to set key value [0x").size(), 2u)
        << SyslogText(*a);
}

// Anything else at the reason file's name is taken away first, said so, and
// the reason written in a new file of its own.
TEST(ReasonFile, DirectoryAtTheNameMovedAside)
{
    APPLTEST_REQUIRE_APPLIANCE();
    auto a = WithPatch();
    a->MakeDir(kReasonFile);
    a->WriteFile("/tmp/.systemdr.running", "");
    // The directory is moved aside without the immutable flag, so both keys are written.
    EXPECT_EQ(Precheck(*a).exitStatus, 62);
    EXPECT_EQ(
        appltest::SyslogMatching(a->Syslog(), "found a directory at /tmp/customized_reason").size(),
        1u)
        << SyslogText(*a);
    EXPECT_EQ(appltest::SyslogMatching(a->Syslog(), "Failed to set key value [0x").size(), 0u)
        << SyslogText(*a);
    // The new file holds the disaster-recovery reason byte for byte.
    EXPECT_EQ(a->ReadFile(kReasonFile), ReasonText("no", std::string(kDr) + "<br>"));
}

// The tool directory is the directory of the tool's own path, also when it
// was started by a relative path.
TEST(Language, RelativeStartFindsThePatch)
{
    APPLTEST_REQUIRE_APPLIANCE();
    auto a = WithPatch();
    a->WriteFile("/var/packages/yNimbus/enabled", "");
    applsim::UpdaterStart start;
    // Starts the tool by a relative path instead of the absolute one.
    start.how = applsim::UpdaterStart::kRelativePath;
    EXPECT_EQ(a->RunUpdater({"-p"}, start).exitStatus, 62) << SyslogText(*a);
    // Finding the yNimbus section proves the patch texts were located from the tool's own
    // directory.
    EXPECT_EQ(a->ReadFile(kReasonFile),
              ReasonText("yes", std::string(kIncompatible) + Item("yNimbus") + "<br>"));
}

// The language chosen with -l picks the patch's texts; without it "enu".
TEST(Language, StringsOfTheChosenLanguage)
{
    APPLTEST_REQUIRE_APPLIANCE();
    PatchDesc patch;
    // The ger strings define only never_support_desc, written in UTF-8.
    patch.files = {{"texts/ger/strings", "never_support_desc=\"Nicht mehr unterstützt:\"\n"}};
    auto a = WithPatch(ApplianceDesc{}, patch);
    a->WriteFile("/var/packages/GateWarden/enabled", "");

    EXPECT_EQ(Precheck(*a, {"-p", "-l", "ger"}).exitStatus, 62);
    // The German header is copied unchanged, including its non-ASCII letter.
    EXPECT_EQ(a->ReadFile(kReasonFile),
              "can_continue=yes\nreason=Nicht mehr unterstützt:<li style=\"list-style-position: "
              "inside;\">Gate Warden</li><br>\n");

    // Without -l the enu texts are used again, and the second expectation spells out their header
    // literally.
    EXPECT_EQ(Precheck(*a).exitStatus, 62);
    EXPECT_EQ(a->ReadFile(kReasonFile),
              "can_continue=yes\nreason=These packages are no longer supported:<li "
              "style=\"list-style-position: inside;\">Gate Warden</li><br>\n");
}

}  // namespace
