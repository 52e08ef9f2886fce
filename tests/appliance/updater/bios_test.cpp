// The BIOS update on the simulated appliance: the model and version rules,
// the prebuilt driver on one kernel release, the companion files, the device
// nodes, the driver load and the flash utility's exit codes. The driver is
// unloaded on every path. insmod, rmmod and the patch's flash utility are
// recording stand-ins; the flash utility is a recording script.
//
// The kernel release cannot be chosen here (uname is this machine's), so the
// table drives the routine that takes the release as an argument; -b runs
// end to end with the real release.
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// The flash utility's path inside the patch directory. The expected call line names it
// "./H2OFFT-Lx64" because RunBiosUpdate first changes into kDefaultPatchDir, and the script
// records its own argv0 as it was invoked.
const std::string kTool = std::string(kDefaultPatchDir) + "/H2OFFT-Lx64";
// "/lib" is a link to "usr/lib" on this machine: fixtures go to the real
// directory so that the appliance's own layer never hides the link.
const std::string kModule = "/usr/lib/modules/phy_alloc_0803_x64.ko";

// Each flag is its own power of two, so `kAll & ~kX` drops exactly one file: kAll is 1|2|4|8 = 15,
// and kAll & ~kIni is 13. kAll leaves out kPrebuilt, so the prebuilt driver is only laid out when
// a case adds it.
enum PatchFile : unsigned {
    kImage = 1,
    kIni = 2,
    kFlashTool = 4,
    kInstalledModule = 8,
    kPrebuilt = 16,
    kAll = kImage | kIni | kFlashTool | kInstalledModule,
};

// Lays out the patch and the system for one case.
void Prepare(Appliance &appl, unsigned files, const char *szBiosVersion, int toolExit)
{
    // Both directories are made before any file is written into them, so every flag combination
    // has its parent directories.
    appl.MakeDir(kDefaultPatchDir);
    appl.MakeDir("/usr/lib/modules");
    if (files & kImage)
        appl.WriteFile(std::string(kDefaultPatchDir) + "/bios.ROM", std::string(4096, '\xa5'));
    if (files & kIni)
        appl.WriteFile(std::string(kDefaultPatchDir) + "/platform.ini", "[Platform]\n");
    // The script appends "$0 $*" to /tmp/flash.calls and exits with toolExit. FlashCalls can then
    // read back every start, and each case chooses the exit code the update sees.
    if (files & kFlashTool) {
        // A volume cannot carry the simulator's stand-ins today: a small
        // script records its calls instead.
        appl.WriteFile(kTool,
                       "#!/bin/sh\necho \"$0 $*\" >> /tmp/flash.calls\nexit " +
                           std::to_string(toolExit) + "\n",
                       0755);
    }
    if (files & kInstalledModule) appl.WriteFile(kModule, "installed driver\n");
    // The prebuilt driver's name carries the 3_10_35 suffix that the release table targets. It
    // sits in the patch directory, not in /usr/lib/modules, so the update has to copy it to
    // kModule itself.
    if (files & kPrebuilt)
        appl.WriteFile(std::string(kDefaultPatchDir) + "/phy_alloc_0803_x64_3_10_35.ko",
                       "prebuilt driver\n");
    // A null version removes the DMI file so that the no-version path runs. Otherwise the file is
    // written read-only.
    if (szBiosVersion)
        appl.WriteFile("/sys/class/dmi/id/bios_version", szBiosVersion, 0444);
    else
        appl.Remove("/sys/class/dmi/id/bios_version");
}

// The flash utility's calls, one "argv0 args" line each.
std::vector<std::string> FlashCalls(const Appliance &appl)
{
    // Splits the recorded text on '\n': "a\nb\n" gives {"a", "b"}. A last piece without a newline
    // is dropped, and an empty text gives no lines.
    std::vector<std::string> lines;
    std::string text = appl.ReadFile("/tmp/flash.calls");
    for (size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1)
        lines.push_back(text.substr(pos, end - pos));
    return lines;
}

// Result of the update inside the appliance: 0 success, 1 failure, 2
// failure with the child error in the error state.
int RunBiosUpdate(Appliance &appl, const char *szRelease)
{
    // 99 is returned when the patch directory cannot be entered. It differs from 0, 1 and 2, so no
    // case can pass by accident.
    return appl.RunInside([szRelease] {
        if (chdir(kDefaultPatchDir) != 0) return 99;
        // The error state is cleared first, so a result of 2 reflects only an error set during
        // this update.
        VLIBCErrSet(0, nullptr, 0);
        if (UPDTBiosUpdateOnRelease(szRelease) == 0) return 0;
        return VLIBCErrGet() == VLIB_ERR_CHILD ? 2 : 1;
    });
}

// One row of the BIOS table: the inputs first (model to existingNodes), then what the update must
// produce (status to message).
struct BiosCase {
    const char *name;
    const char *model;        // kAbsent: no hardware version
    const char *release;      // null: uname failed
    unsigned files;           // PatchFile bits
    const char *biosVersion;  // null: no DMI version file
    int toolExit;
    int insmodExit;
    // Nodes made beforehand check that nodes already present do not stop the update.
    bool existingNodes;   // /dev/mem and /dev/phy_alloc made beforehand
    int status;           // of RunBiosUpdate
    bool flashed;         // the utility was started
    bool loaded;          // insmod was run
    // An empty message skips the syslog check, because the test only reads its first character.
    const char *message;  // "" for none in particular
};
// Prints only the case name, so gtest failure output names the row instead of dumping the struct.
void PrintTo(const BiosCase &c, std::ostream *os)
{
    *os << c.name;
}

class BiosUpdate : public ::testing::TestWithParam<BiosCase> {};

TEST_P(BiosUpdate, FlashesWhenDueAndAlwaysUnloads)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const BiosCase &tc = GetParam();
    ApplianceDesc desc;
    // model is never null in the table. The kAbsent row sets the kernel parameter vexa_hw_version
    // to kAbsent instead of setting a model, which drives the update into its "Failed to get
    // model" path.
    if (std::string(tc.model) == kAbsent)
        desc.kernel = {{"vexa_hw_version", kAbsent}};
    else
        desc.model = tc.model;
    Appliance appl(desc);
    Prepare(appl, tc.files, tc.biosVersion, tc.toolExit);
    // insmod's exit code comes from the row; DriverLoadFails sets it to 1.
    appl.SetProgram("/sbin/insmod", tc.insmodExit);
    if (tc.existingNodes) {
        ASSERT_EQ(0, appl.RunInside([] {
            // Returns 0 only when both nodes were made; `&&` skips the second mknod once the first
            // fails.
            return mknod("/dev/mem", S_IFCHR | 0600, makedev(1, 1)) == 0 &&
                           mknod("/dev/phy_alloc", S_IFCHR | 0600, makedev(231, 0)) == 0
                       ? 0
                       : 1;
        }));
    }
    // The syslog is cleared after setup, so the message check sees only lines written by the
    // update itself.
    appl.ClearSyslog();

    EXPECT_EQ(tc.status, RunBiosUpdate(appl, tc.release));

    // A flashed row expects exactly one start, with the image name and the fixed flags.
    if (tc.flashed) {
        EXPECT_EQ((std::vector<std::string>{"./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N"}),
                  FlashCalls(appl));
    } else {
        EXPECT_TRUE(FlashCalls(appl).empty());
    }
    auto loads = appl.Calls("/sbin/insmod");
    // The driver is expected under /lib/modules even though Prepare wrote it under
    // /usr/lib/modules.
    if (tc.loaded) {
        ASSERT_EQ(1u, loads.size());
        EXPECT_EQ((std::vector<std::string>{"/sbin/insmod", "/lib/modules/phy_alloc_0803_x64.ko"}),
                  loads[0]);
    } else {
        EXPECT_TRUE(loads.empty());
    }
    // rmmod is expected exactly once in every row, including rows that never loaded the driver,
    // such as NoModel and NoImage.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"/sbin/rmmod", "phy_alloc"}}),
              appl.Calls("/sbin/rmmod"));
    if (*tc.message) {
        EXPECT_THAT(SyslogText(appl), HasSubstr(tc.message));
    }
}

// This release has no 3_10_35 form, so no row of this table can reach the prebuilt driver path.
constexpr const char kRel[] = "5.10.0-vexa";

// In this table, "V1.12" on KX210+ skips the flash while "V1.16" flashes. "V1.101" and a missing
// version file are logged but still flash. In DriverLoadFails insmod runs but the utility never
// starts, and the status is 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, BiosUpdate,
    ::testing::Values(
        BiosCase{"NoImage", "VX1821", kRel, kAll & ~kImage, "V1.12\n", 0, 0, false, 0, false, false,
                 "No image provided, skip BIOS updating. System updating sequence continue...\n"},
        BiosCase{"Kx210CurrentBios", "KX210+", kRel, kAll, "V1.12\n", 0, 0, false, 0, false, false,
                 "bios upgrade not require\n"},
        BiosCase{"Kx210OldBios", "KX210+", kRel, kAll, "V1.16\n", 0, 0, false, 0, true, true, ""},
        BiosCase{"Kx210UnreadableVersion", "KX210+", kRel, kAll, nullptr, 0, 0, false, 0, true,
                 true, "no BIOS version file\n"},
        BiosCase{"Kx210VersionOutOfRange", "KX210+", kRel, kAll, "V1.101\n", 0, 0, false, 0, true,
                 true, "BIOS version wrong\n"},
        BiosCase{"Kx210VersionZero", "KX210+", kRel, kAll, "V1.00\n", 0, 0, false, 0, true, true,
                 ""},
        BiosCase{"Kx210WithSuffix", "KX210+-j77", kRel, kAll, "V1.12\n", 0, 0, false, 0, false,
                 false, "bios upgrade not require\n"},
        BiosCase{"OtherModelIgnoresVersion", "VX1821", kRel, kAll, "V1.12\n", 0, 0, false, 0, true,
                 true, ""},
        BiosCase{"FlashExitFourIsSuccess", "VX1821", kRel, kAll, "V1.12\n", 4, 0, false, 0, true,
                 true, ""},
        BiosCase{"FlashExitOneFails", "VX1821", kRel, kAll, "V1.12\n", 1, 0, false, 2, true, true,
                 "'./H2OFFT-Lx64' 'bios.ROM' -BIOS -ALL -N failed! 1"},
        BiosCase{"NoPlatformIni", "VX1821", kRel, kAll & ~kIni, "V1.12\n", 0, 0, false, 1, false,
                 false, "Bios upgrade needed file not exist, skip BIOS updating"},
        BiosCase{"NoFlashUtility", "VX1821", kRel, kAll & ~kFlashTool, "V1.12\n", 0, 0, false, 1,
                 false, false, "Bios upgrade needed file not exist, skip BIOS updating"},
        BiosCase{"NoDriver", "VX1821", kRel, kAll & ~kInstalledModule, "V1.12\n", 0, 0, false, 1,
                 false, false, "Bios upgrade needed file not exist, skip BIOS updating"},
        BiosCase{"DriverLoadFails", "VX1821", kRel, kAll, "V1.12\n", 0, 1, false, 1, false, true,
                 "insert module failed!"},
        BiosCase{"ExistingDeviceNodes", "VX1821", kRel, kAll, "V1.12\n", 0, 0, true, 0, true, true,
                 ""},
        BiosCase{"NoModel", kAbsent, kRel, kAll, "V1.12\n", 0, 0, false, 1, false, false,
                 "Failed to get model"},
        BiosCase{"NoKernelRelease", "VX1821", nullptr, kAll, "V1.12\n", 0, 0, false, 1, false,
                 false, "fail to get architecture type"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The prebuilt driver: only KX410+ on a 3.10.35 kernel without a driver.
// ---------------------------------------------------------------------------

struct ReleaseCase {
    const char *name;
    const char *model;
    const char *release;
    // When true, Prepare adds kPrebuilt, so the prebuilt driver exists in the patch directory.
    bool prebuiltInPatch;
    int status;
    // True when kModule must afterwards hold the prebuilt driver's text.
    bool copied;
    const char *message;
};
void PrintTo(const ReleaseCase &c, std::ostream *os)
{
    *os << c.name;
}

class BiosPrebuiltDriver : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(BiosPrebuiltDriver, CopiedOnlyForItsModelAndKernel)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const ReleaseCase &tc = GetParam();
    ApplianceDesc desc;
    desc.model = tc.model;
    Appliance appl(desc);
    // The installed driver is always left out, so a copy of the prebuilt driver is the only way to
    // get one. The DMI version file is removed as well.
    Prepare(appl, (kAll & ~kInstalledModule) | (tc.prebuiltInPatch ? (unsigned)kPrebuilt : 0u),
            nullptr, 0);
    appl.ClearSyslog();

    EXPECT_EQ(tc.status, RunBiosUpdate(appl, tc.release));

    // When no copy is expected, the installed driver's contents are compared with an empty string.
    EXPECT_EQ(tc.copied ? "prebuilt driver\n" : "", appl.ReadFile(kModule));
    // The utility is expected to start exactly once when the update succeeds, and never when it
    // fails.
    EXPECT_EQ(tc.status == 0 ? 1u : 0u, FlashCalls(appl).size());
    // rmmod still runs once when no driver was ever found or copied.
    EXPECT_EQ(1u, appl.Calls("/sbin/rmmod").size());
    EXPECT_THAT(SyslogText(appl), HasSubstr(tc.message));
}

// Both "3.10.35" and "3.10.35-vexa+" copy the driver, while "4.4.302+" does not. The model must
// match "KX410+" with the same case, since "kx410+" is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, BiosPrebuiltDriver,
    ::testing::Values(
        ReleaseCase{"Kx410On31035", "KX410+", "3.10.35", true, 0, true,
                    "Can't find correct driver, insert prebuilt phy_alloc"},
        ReleaseCase{"Kx410OnVendorBuildOf31035", "KX410+", "3.10.35-vexa+", true, 0, true,
                    "Can't find correct driver, insert prebuilt phy_alloc"},
        ReleaseCase{"Kx410OtherKernel", "KX410+", "4.4.302+", true, 1, false,
                    "Bios upgrade needed file not exist"},
        ReleaseCase{"OtherModelOn31035", "KX210+", "3.10.35", true, 1, false,
                    "Bios upgrade needed file not exist"},
        ReleaseCase{"LowerCaseModelOn31035", "kx410+", "3.10.35", true, 1, false,
                    "Bios upgrade needed file not exist"},
        ReleaseCase{"PrebuiltMissing", "KX410+", "3.10.35", false, 1, false,
                    "driver \"/volume1/upd@te/phy_alloc_0803_x64_3_10_35.ko\" module copy fail"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BiosDeviceNodes, CreatedAsCharacterDevices)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl;
    Prepare(appl, kAll, "V1.12\n", 0);
    ASSERT_EQ(0, RunBiosUpdate(appl, kRel));
    // Records, for each node, whether it is a character device, then its major, minor and
    // permission bits, followed by a space.
    std::string out = appltest::Inside(appl, [] {
        std::string text;
        for (const char *sz : {"/dev/mem", "/dev/phy_alloc"}) {
            struct stat st;
            // A missing node ends the lambda with its name, so the comparison failure shows which
            // one is missing.
            if (stat(sz, &st) != 0) return std::string("missing ") + sz;
            text += std::to_string(S_ISCHR(st.st_mode)) + ":" + std::to_string(major(st.st_rdev)) +
                    ":" + std::to_string(minor(st.st_rdev)) + ":" +
                    std::to_string(st.st_mode & 07777) + " ";
        }
        return text;
    });
    EXPECT_EQ("1:1:1:416 1:231:0:416 ", out);  // 416 = 0640
}

// ---------------------------------------------------------------------------
// -b end to end.
// ---------------------------------------------------------------------------

TEST(BiosMode, FlashesAndExitsZero)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl;
    Prepare(appl, kAll, "V1.12\n", 4);
    // Runs the updater binary itself with "-b" and the patch directory, so the update uses this
    // machine's real kernel release.
    applsim::RunResult run = appl.RunUpdater({"-b", kDefaultPatchDir});
    EXPECT_EQ(0, run.exitStatus) << run.err;
    EXPECT_EQ(1u, FlashCalls(appl).size());
    EXPECT_EQ(1u, appl.Calls("/sbin/rmmod").size());
}

TEST(BiosMode, FailureExitsTwentyOne)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl;
    // Exit 2 from the utility makes the update fail, and the updater then exits with status 21.
    Prepare(appl, kAll, "V1.12\n", 2);
    appl.ClearSyslog();
    applsim::RunResult run = appl.RunUpdater({"-b", kDefaultPatchDir});
    EXPECT_EQ(21, run.exitStatus) << run.err;
    EXPECT_THAT(SyslogText(appl), HasSubstr("fail to upgrade BIOS"));
    EXPECT_EQ(1u, appl.Calls("/sbin/rmmod").size());
}

}  // namespace
