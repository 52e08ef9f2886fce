// Version descriptors on a simulated appliance: the running system's
// /etc.defaults files (root "/") and a patch on the upgrade volume, with the
// syslog line each refusal leaves for support staff.
#include <stdio.h>
#include <syslog.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance.h"
#include "appliance_test.h"
#include "updater.h"

namespace {

using applsim::Appliance;
using applsim::Inside;

// Patch directory on the upgrade volume; the Patch rows write its VERSION file and expect syslog
// lines that name "/volume1/upd@te/VERSION".
constexpr const char kPatchDir[] = "/volume1/upd@te";

// A complete system VERSION text; each System row drops or rewrites one of its five lines through
// WithLine or Without.
const std::string kVersion =
    "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"3\"\n"
    "productversion=\"6.2.3\"\nbuildnumber=\"25556\"\n";
const std::string kInfo = "unique=\"vexa_x86_64_vx1821\"\nos_name=\"Orvane\"\n";
// The patch VERSION text holds every key that some Patch row removes, so each row's refusal comes
// only from the one line it changes.
const std::string kPatch =
    "unique=\"vexa_x86_64_vx1821\"\nproductversion=\"7.0.1\"\nmajorversion=\"7\"\n"
    "minorversion=\"0\"\nbuildphase=\"1\"\nbuildnumber=\"42218\"\nextractsize=\"1048576\"\n"
    "packageextractsize=\"2048\"\nindexdbextractsize=\"512\"\n"
    "vexahdpackimgextractsize=\"300\"\n";

// The fixture text with the line of one key removed or replaced.
std::string WithLine(std::string text, const std::string &key, const std::string &line)
{
    // This finds the first "key=" anywhere, not only at a line start. In kPatch, "extractsize=" is
    // found on its own line before "packageextractsize=" appears, so the shorter search never
    // lands inside a longer key.
    size_t at = text.find(key + "=");
    if (at == std::string::npos) return text;
    // The span runs from the key through its newline. For Without(kVersion, "majorversion"), at is
    // 0 and end is 16, so 17 characters go and "minorversion" becomes the first line. Every
    // fixture line ends in '\n'.
    size_t end = text.find('\n', at);
    return text.replace(at, end + 1 - at, line.empty() ? "" : line + "\n");
}
std::string Without(const std::string &text, const std::string &key)
{
    return WithLine(text, key, "");
}

// A 40-character product version. With it, both readers still return 0 with error 0, yet the rows
// expect one LOG_ERR line.
const std::string k40Chars(40, '7');

// Puts every descriptor field on one line so a single string comparison checks them all. The order
// is major, minor, versionNumber, buildNumber, buildPhase, then the three strings.
std::string SystemRecord(const UPDT_SYS_VERSION &v)
{
    char sz[512];
    snprintf(sz, sizeof(sz), "%d %d %d %d %d [%s] [%s] [%s]", v.major, v.minor, v.versionNumber,
             v.buildNumber, v.buildPhase, v.szProductVersion, v.szUnique, v.szOsName);
    return sz;
}

TEST(SystemVersion, ReadsTheRunningSystem)
{
    APPLSIM_REQUIRE_APPLIANCE();
    Appliance a;
    // The expected record pairs minor 105 with versionNumber 605, and it still shows Orvane as the
    // OS name although the os_name line is removed from the info file.
    a.WriteFile(UPDT_VERSION_FILE, WithLine(kVersion, "minorversion", "minorversion=\"105\""));
    a.WriteFile(UPDT_DEFAULTS_INFO_FILE, Without(kInfo, "os_name"));
    std::string out = Inside(a, [] {
        UPDT_SYS_VERSION v = {};
        int error = 0;
        int ret = GetSystemVersion("/", &v, &error);
        return std::to_string(ret) + " " + std::to_string(error) + " " + SystemRecord(v);
    });
    EXPECT_EQ(out, "0 0 6 105 605 25556 3 [6.2.3] [vexa_x86_64_vx1821] [Orvane]");
}

// One row per refusal or noted trouble: what the files hold, the result, the
// update error number and the syslog line (null: nothing at all is logged).
struct LogCase {
    // Test-name suffix; it must be a valid identifier and unique within its instantiation, since
    // the name generator returns it as it is.
    const char *name;
    bool blPatch;               // GetPatchVersion of kPatchDir, else GetSystemVersion("/")
    // Runs after the three default files are written, so it overrides or removes one of them.
    std::function<void(Appliance &)> arrange;
    // Expected return value and update error number, compared together as one "ret error" string.
    int ret;
    int error;
    // Text expected after a space in the single logged line.
    const char *logged;
};

class VersionLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(VersionLog, ResultAndSyslogLine)
{
    APPLSIM_REQUIRE_APPLIANCE();
    const LogCase &c = GetParam();
    Appliance a;
    // Every row starts from valid system files and a valid patch, so only what arrange changes can
    // cause the result.
    a.WriteFile(UPDT_VERSION_FILE, kVersion);
    a.WriteFile(UPDT_DEFAULTS_INFO_FILE, kInfo);
    a.WriteFile(std::string(kPatchDir) + "/VERSION", kPatch);
    c.arrange(a);
    // Cleared after arrange, so only what the version reader logs is counted.
    a.ClearSyslog();

    std::string out = Inside(a, [&] {
        int error = 0;
        int ret;
        // Each branch fills its own descriptor type; only the return value and the error number
        // leave the lambda.
        if (c.blPatch) {
            UPDT_PATCH_VERSION v = {};
            ret = GetPatchVersion(kPatchDir, &v, &error);
        } else {
            UPDT_SYS_VERSION v = {};
            ret = GetSystemVersion("/", &v, &error);
        }
        return std::to_string(ret) + " " + std::to_string(error);
    });
    EXPECT_EQ(out, std::to_string(c.ret) + " " + std::to_string(c.error));

    std::vector<applsim::SyslogLine> lines = a.Syslog();
    // With no expected line, any logged line at all is reported as a failure.
    if (c.logged == nullptr) {
        for (const auto &line : lines) ADD_FAILURE() << "unexpected: " << line.text;
        return;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_ERR);
    // rfind from position 0 is a prefix test: the line must begin with the source file name.
    EXPECT_EQ(lines[0].text.rfind("updater_util.cpp:", 0), 0u) << lines[0].text;
    EXPECT_NE(lines[0].text.find(std::string(" ") + c.logged), std::string::npos)
        << lines[0].text;
}

void SetSystem(Appliance &a, const std::string &text) { a.WriteFile(UPDT_VERSION_FILE, text); }
// Mode defaults to 0644; the Mode0044 row passes 0044, which leaves the owner without read
// permission.
void SetPatch(Appliance &a, const std::string &text, mode_t mode = 0644)
{
    a.WriteFile(std::string(kPatchDir) + "/VERSION", text, mode);
}

INSTANTIATE_TEST_SUITE_P(
    System, VersionLog,
    ::testing::Values(
        LogCase{"NoUnique", false,
                [](Appliance &a) { a.WriteFile(UPDT_DEFAULTS_INFO_FILE, Without(kInfo, "unique")); },
                -1, UPDT_ERR_SYS_UNIQUE, "fail to read company in ///etc.defaults/vexainfo.conf"},
        LogCase{"NoMajor", false, [](Appliance &a) { SetSystem(a, Without(kVersion, "majorversion")); },
                -1, UPDT_ERR_SYS_VERSION, "fail to read major version in ///etc.defaults/VERSION"},
        LogCase{"NoMinor", false, [](Appliance &a) { SetSystem(a, Without(kVersion, "minorversion")); },
                -1, UPDT_ERR_SYS_VERSION, "fail to read minor version in ///etc.defaults/VERSION"},
        LogCase{"NoBuildPhase", false,
                [](Appliance &a) { SetSystem(a, Without(kVersion, "buildphase")); }, -1,
                UPDT_ERR_SYS_VERSION, "fail to read buildphase in ///etc.defaults/VERSION"},
        LogCase{"NoBuildNumber", false,
                [](Appliance &a) { SetSystem(a, Without(kVersion, "buildnumber")); }, -1,
                UPDT_ERR_SYS_VERSION, "fail to read buildnumber in ///etc.defaults/VERSION"},
        LogCase{"ProductVersion40Chars", false,
                [](Appliance &a) {
                    // This overlong value still succeeds but logs a line, whereas NoProductVersion
                    // below succeeds and logs nothing.
                    SetSystem(a, WithLine(kVersion, "productversion",
                                          "productversion=\"" + k40Chars + "\""));
                },
                0, 0, "fail to read porduct version in ///etc.defaults/VERSION"},
        LogCase{"NoProductVersion", false,
                [](Appliance &a) { SetSystem(a, Without(kVersion, "productversion")); }, 0, 0,
                nullptr},
        LogCase{"Version99", false,
                [](Appliance &a) {
                    // The values are unquoted here. The refusal line lists build number, major and
                    // minor in that order: 25556, 0, 99.
                    SetSystem(a, WithLine(WithLine(kVersion, "majorversion", "majorversion=0"),
                                          "minorversion", "minorversion=99"));
                },
                -1, UPDT_ERR_SYS_VERSION,
                "bad buildnumber or version of system in [/]: 25556, 0, 99"}),
    [](const ::testing::TestParamInfo<LogCase> &info) { return info.param.name; });

// The first three rows (empty file, mode 0044, missing file) all expect the same line naming the
// file. NoUnique refuses with its own error number but logs nothing. BuildNumberZero's line lists
// 0, 7, 0 as build number, major and minor.
INSTANTIATE_TEST_SUITE_P(
    Patch, VersionLog,
    ::testing::Values(
        LogCase{"ZeroBytes", true, [](Appliance &a) { SetPatch(a, ""); }, -1,
                UPDT_ERR_PATCH_VERSION, "the file [/volume1/upd@te/VERSION]"},
        LogCase{"Mode0044", true, [](Appliance &a) { SetPatch(a, kPatch, 0044); }, -1,
                UPDT_ERR_PATCH_VERSION, "the file [/volume1/upd@te/VERSION]"},
        LogCase{"Absent", true, [](Appliance &a) { a.Remove("/volume1/upd@te/VERSION"); }, -1,
                UPDT_ERR_PATCH_VERSION, "the file [/volume1/upd@te/VERSION]"},
        LogCase{"NoUnique", true, [](Appliance &a) { SetPatch(a, Without(kPatch, "unique")); }, -1,
                UPDT_ERR_PATCH_UNIQUE, nullptr},
        LogCase{"NoMajor", true, [](Appliance &a) { SetPatch(a, Without(kPatch, "majorversion")); },
                -1, UPDT_ERR_PATCH_VERSION, "Fail to read new major version"},
        LogCase{"NoMinor", true, [](Appliance &a) { SetPatch(a, Without(kPatch, "minorversion")); },
                -1, UPDT_ERR_PATCH_VERSION, "Fail to read new minor version"},
        LogCase{"NoBuildPhase", true,
                [](Appliance &a) { SetPatch(a, Without(kPatch, "buildphase")); }, -1,
                UPDT_ERR_PATCH_VERSION, "Fail to read new build phase"},
        LogCase{"NoBuildNumber", true,
                [](Appliance &a) { SetPatch(a, Without(kPatch, "buildnumber")); }, -1,
                UPDT_ERR_PATCH_VERSION, "Fail to read new build number"},
        LogCase{"NoExtractSize", true,
                [](Appliance &a) { SetPatch(a, Without(kPatch, "extractsize")); }, -1,
                UPDT_ERR_PATCH_VERSION, "Fail to get patch size"},
        LogCase{"NoPackageExtractSize", true,
                [](Appliance &a) { SetPatch(a, Without(kPatch, "packageextractsize")); }, -1,
                UPDT_ERR_PATCH_VERSION, "Fail to get package size"},
        LogCase{"NoIndexdbExtractSize", true,
                [](Appliance &a) { SetPatch(a, Without(kPatch, "indexdbextractsize")); }, -1,
                UPDT_ERR_PATCH_VERSION, "Fail to get indexdb size"},
        LogCase{"NoHdpackExtractSize", true,
                [](Appliance &a) { SetPatch(a, Without(kPatch, "vexahdpackimgextractsize")); },
                -1, UPDT_ERR_PATCH_VERSION, "Fail to get vexahdpack size"},
        LogCase{"ProductVersion40Chars", true,
                [](Appliance &a) {
                    // As on the system side, an overlong patch product version is logged while the
                    // read still returns 0 with error 0.
                    SetPatch(a, WithLine(kPatch, "productversion",
                                         "productversion=\"" + k40Chars + "\""));
                },
                0, 0, "Fail to read new product version"},
        LogCase{"BuildNumberZero", true,
                [](Appliance &a) { SetPatch(a, WithLine(kPatch, "buildnumber", "buildnumber=0")); },
                -1, UPDT_ERR_PATCH_VERSION,
                "bad buildnumber or version of patch in [/volume1/upd@te/VERSION]: 0, 7, 0"}),
    [](const ::testing::TestParamInfo<LogCase> &info) { return info.param.name; });

}  // namespace
