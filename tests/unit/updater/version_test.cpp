// Version descriptors read from a system root and a patch directory made in
// a scratch directory: which files and keys are accepted, what each refusal
// reports, and how the numbers are converted.
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater.h"

namespace {

// A scratch directory removed with everything in it.
class ScratchDir {
public:
    ScratchDir()
    {
        char szTemplate[] = "/tmp/version_test.XXXXXX";
        if (mkdtemp(szTemplate) != nullptr) path_ = szTemplate;
    }
    ~ScratchDir()
    {
        if (!path_.empty()) {
            nftw(
                path_.c_str(),
                [](const char *szPath, const struct stat *, int, struct FTW *) {
                    return remove(szPath);
                },
                16, FTW_DEPTH | FTW_PHYS);
        }
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Key edits applied to a base file: a null value removes the key; a value
// given as raw is written as is after the "=".
struct Edit {
    std::string key;
    const char *value;
    bool raw = false;
};

using KeyFile = std::vector<std::pair<std::string, std::string>>;  // key, line after "="

std::string Quote(const std::string &v) { return "\"" + v + "\""; }

KeyFile Apply(KeyFile file, const std::vector<Edit> &edits)
{
    for (const Edit &e : edits) {
        bool found = false;
        for (auto it = file.begin(); it != file.end(); ++it) {
            if (it->first != e.key) continue;
            found = true;
            if (e.value == nullptr) {
                file.erase(it);
            } else {
                it->second = e.raw ? e.value : Quote(e.value);
            }
            break;
        }
        if (!found && e.value != nullptr) file.emplace_back(e.key, e.raw ? e.value : Quote(e.value));
    }
    return file;
}

void WriteKeyFile(const std::string &path, const KeyFile &file)
{
    std::ofstream out(path);
    for (const auto &kv : file) out << kv.first << "=" << kv.second << "\n";
}

const KeyFile kSystemVersion = {
    {"majorversion", "\"6\""},     {"minorversion", "\"2\""},
    {"buildphase", "\"3\""},       {"productversion", "\"6.2.3\""},
    {"buildnumber", "\"25556\""},
};
const KeyFile kSystemInfo = {
    {"unique", "\"vexa_x86_64_vx1821\""},
    {"os_name", "\"Orvane\""},
};
const KeyFile kPatchVersion = {
    {"unique", "\"vexa_x86_64_vx1821\""},
    {"productversion", "\"7.0.1\""},
    {"majorversion", "\"7\""},
    {"minorversion", "\"0\""},
    {"buildphase", "\"1\""},
    {"buildnumber", "\"42218\""},
    {"extractsize", "\"1048576\""},
    {"packageextractsize", "\"2048\""},
    {"indexdbextractsize", "\"512\""},
    {"vexahdpackimgextractsize", "\"300\""},
};

const std::string k40Chars(40, '7');
const std::string k128Digits(128, '1');
const std::string k129Chars(129, 'u');

// ---------------------------------------------------------------------------
// GetSystemVersion
// ---------------------------------------------------------------------------

class SystemVersionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(mkdir((dir_.path() + "/etc.defaults").c_str(), 0755), 0);
    }
    void Write(const std::vector<Edit> &versionEdits, const std::vector<Edit> &infoEdits,
               bool blInfoFile = true)
    {
        WriteKeyFile(dir_.path() + "/etc.defaults/VERSION", Apply(kSystemVersion, versionEdits));
        if (blInfoFile) {
            WriteKeyFile(dir_.path() + "/etc.defaults/vexainfo.conf",
                         Apply(kSystemInfo, infoEdits));
        }
    }
    int Read(UPDT_SYS_VERSION *pVer, int *pError)
    {
        *pVer = {};
        *pError = -12345;
        return GetSystemVersion(dir_.path().c_str(), pVer, pError);
    }
    ScratchDir dir_;
};

struct SystemRefusal {
    const char *name;
    std::vector<Edit> versionEdits;
    std::vector<Edit> infoEdits;
    bool blInfoFile;
    int error;
};

class SystemVersionRefusal : public SystemVersionTest,
                             public ::testing::WithParamInterface<SystemRefusal> {};

TEST_P(SystemVersionRefusal, FailsWithItsErrorNumber)
{
    const SystemRefusal &c = GetParam();
    Write(c.versionEdits, c.infoEdits, c.blInfoFile);
    UPDT_SYS_VERSION ver;
    int error;
    EXPECT_EQ(Read(&ver, &error), -1);
    EXPECT_EQ(error, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SystemVersionRefusal,
    ::testing::Values(
        SystemRefusal{"NoVexainfo", {}, {}, false, UPDT_ERR_SYS_UNIQUE},
        SystemRefusal{"NoUnique", {}, {{"unique", nullptr}}, true, UPDT_ERR_SYS_UNIQUE},
        SystemRefusal{"UniqueTooLong", {}, {{"unique", k129Chars.c_str()}}, true,
                      UPDT_ERR_SYS_UNIQUE},
        // The unique key is read before VERSION: both missing reports the unique.
        SystemRefusal{"NoUniqueNoMajor", {{"majorversion", nullptr}}, {{"unique", nullptr}}, true,
                      UPDT_ERR_SYS_UNIQUE},
        SystemRefusal{"NoMajor", {{"majorversion", nullptr}}, {}, true, UPDT_ERR_SYS_VERSION},
        SystemRefusal{"MajorTooLong", {{"majorversion", "10000"}}, {}, true, UPDT_ERR_SYS_VERSION},
        SystemRefusal{"NoMinor", {{"minorversion", nullptr}}, {}, true, UPDT_ERR_SYS_VERSION},
        SystemRefusal{"NoBuildPhase", {{"buildphase", nullptr}}, {}, true, UPDT_ERR_SYS_VERSION},
        SystemRefusal{"BuildPhaseTooLong", {{"buildphase", "12345678901234567"}}, {}, true,
                      UPDT_ERR_SYS_VERSION},
        SystemRefusal{"NoBuildNumber", {{"buildnumber", nullptr}}, {}, true, UPDT_ERR_SYS_VERSION},
        // "key=" with nothing after it counts as missing.
        SystemRefusal{"BuildNumberBare", {{"buildnumber", "", true}}, {}, true,
                      UPDT_ERR_SYS_VERSION},
        SystemRefusal{"BuildNumberTooLong", {{"buildnumber", "123456789"}}, {}, true,
                      UPDT_ERR_SYS_VERSION},
        SystemRefusal{"BuildNumberZero", {{"buildnumber", "0"}}, {}, true, UPDT_ERR_SYS_VERSION},
        // An empty quoted value is found and converts to 0.
        SystemRefusal{"BuildNumberEmpty", {{"buildnumber", ""}}, {}, true, UPDT_ERR_SYS_VERSION},
        SystemRefusal{"BuildNumberLetters", {{"buildnumber", "abc"}}, {}, true,
                      UPDT_ERR_SYS_VERSION},
        SystemRefusal{"Version99", {{"majorversion", "0"}, {"minorversion", "99"}}, {}, true,
                      UPDT_ERR_SYS_VERSION}),
    [](const ::testing::TestParamInfo<SystemRefusal> &info) { return info.param.name; });

struct SystemAccepted {
    const char *name;
    std::vector<Edit> versionEdits;
    std::vector<Edit> infoEdits;
    int major, minor, versionNumber, buildNumber, buildPhase;
    const char *productVersion;
    const char *osName;
};

class SystemVersionAccepted : public SystemVersionTest,
                              public ::testing::WithParamInterface<SystemAccepted> {};

TEST_P(SystemVersionAccepted, FillsTheRecord)
{
    const SystemAccepted &c = GetParam();
    Write(c.versionEdits, c.infoEdits);
    UPDT_SYS_VERSION ver;
    int error;
    ASSERT_EQ(Read(&ver, &error), 0);
    EXPECT_EQ(error, -12345) << "success must not store an error number";
    EXPECT_EQ(ver.major, c.major);
    EXPECT_EQ(ver.minor, c.minor);
    EXPECT_EQ(ver.versionNumber, c.versionNumber);
    EXPECT_EQ(ver.buildNumber, c.buildNumber);
    EXPECT_EQ(ver.buildPhase, c.buildPhase);
    EXPECT_STREQ(ver.szProductVersion, c.productVersion);
    EXPECT_STREQ(ver.szOsName, c.osName);
    EXPECT_STREQ(ver.szUnique, "vexa_x86_64_vx1821");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SystemVersionAccepted,
    ::testing::Values(
        SystemAccepted{"Plain", {}, {}, 6, 2, 602, 25556, 3, "6.2.3", "Orvane"},
        SystemAccepted{"Version100", {{"majorversion", "1"}, {"minorversion", "0"}}, {},
                       1, 0, 100, 25556, 3, "6.2.3", "Orvane"},
        SystemAccepted{"Minor105", {{"majorversion", "5"}, {"minorversion", "105"}}, {},
                       5, 105, 505, 25556, 3, "6.2.3", "Orvane"},
        SystemAccepted{"FourDigitMajor", {{"majorversion", "1234"}}, {},
                       1234, 2, 123402, 25556, 3, "6.2.3", "Orvane"},
        SystemAccepted{"EightDigitBuild", {{"buildnumber", "12345678"}}, {},
                       6, 2, 602, 12345678, 3, "6.2.3", "Orvane"},
        SystemAccepted{"BuildPhaseLetters", {{"buildphase", "beta"}}, {},
                       6, 2, 602, 25556, 0, "6.2.3", "Orvane"},
        SystemAccepted{"BuildPhaseDigitsThenLetters", {{"buildphase", "12rc"}}, {},
                       6, 2, 602, 25556, 12, "6.2.3", "Orvane"},
        SystemAccepted{"ProductVersion40Chars", {{"productversion", k40Chars.c_str()}}, {},
                       6, 2, 602, 25556, 3, "", "Orvane"},
        SystemAccepted{"ProductVersion32Chars",
                       {{"productversion", "12345678901234567890123456789012"}}, {},
                       6, 2, 602, 25556, 3, "12345678901234567890123456789012", "Orvane"},
        SystemAccepted{"NoProductVersion", {{"productversion", nullptr}}, {},
                       6, 2, 602, 25556, 3, "", "Orvane"},
        SystemAccepted{"OtherOsName", {}, {{"os_name", "VexaOS"}},
                       6, 2, 602, 25556, 3, "6.2.3", "VexaOS"},
        SystemAccepted{"NoOsName", {}, {{"os_name", nullptr}},
                       6, 2, 602, 25556, 3, "6.2.3", "Orvane"},
        SystemAccepted{"OsNameTooLong", {}, {{"os_name", "ninechars"}},
                       6, 2, 602, 25556, 3, "6.2.3", "Orvane"}),
    [](const ::testing::TestParamInfo<SystemAccepted> &info) { return info.param.name; });

TEST(SystemVersion, NullArgumentsFailWithoutAnErrorNumber)
{
    UPDT_SYS_VERSION ver = {};
    int error = -12345;
    EXPECT_EQ(GetSystemVersion(nullptr, &ver, &error), -1);
    EXPECT_EQ(GetSystemVersion("/nonexistent-root", nullptr, &error), -1);
    EXPECT_EQ(error, -12345);
    EXPECT_EQ(GetSystemVersion("/nonexistent-root", &ver, nullptr), -1);
}

// ---------------------------------------------------------------------------
// GetPatchVersion
// ---------------------------------------------------------------------------

class PatchVersionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    std::string File() const { return dir_.path() + "/VERSION"; }
    void Write(const std::vector<Edit> &edits) { WriteKeyFile(File(), Apply(kPatchVersion, edits)); }
    int Read(UPDT_PATCH_VERSION *pVer, int *pError)
    {
        *pVer = {};
        *pError = -12345;
        return GetPatchVersion(dir_.path().c_str(), pVer, pError);
    }
    ScratchDir dir_;
};

struct PatchRefusal {
    const char *name;
    std::vector<Edit> edits;
    int error;
};

class PatchVersionRefusal : public PatchVersionTest,
                            public ::testing::WithParamInterface<PatchRefusal> {};

TEST_P(PatchVersionRefusal, FailsWithItsErrorNumber)
{
    const PatchRefusal &c = GetParam();
    Write(c.edits);
    UPDT_PATCH_VERSION ver;
    int error;
    EXPECT_EQ(Read(&ver, &error), -1);
    EXPECT_EQ(error, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PatchVersionRefusal,
    ::testing::Values(
        PatchRefusal{"NoUnique", {{"unique", nullptr}}, UPDT_ERR_PATCH_UNIQUE},
        PatchRefusal{"NoUniqueNoSizes", {{"unique", nullptr}, {"extractsize", nullptr}},
                     UPDT_ERR_PATCH_UNIQUE},
        PatchRefusal{"NoMajor", {{"majorversion", nullptr}}, UPDT_ERR_PATCH_VERSION},
        PatchRefusal{"NoMinor", {{"minorversion", nullptr}}, UPDT_ERR_PATCH_VERSION},
        PatchRefusal{"NoBuildPhase", {{"buildphase", nullptr}}, UPDT_ERR_PATCH_VERSION},
        PatchRefusal{"NoBuildNumber", {{"buildnumber", nullptr}}, UPDT_ERR_PATCH_VERSION},
        PatchRefusal{"NoExtractSize", {{"extractsize", nullptr}}, UPDT_ERR_PATCH_VERSION},
        PatchRefusal{"NoPackageExtractSize", {{"packageextractsize", nullptr}},
                     UPDT_ERR_PATCH_VERSION},
        PatchRefusal{"NoIndexdbExtractSize", {{"indexdbextractsize", nullptr}},
                     UPDT_ERR_PATCH_VERSION},
        PatchRefusal{"NoHdpackExtractSize", {{"vexahdpackimgextractsize", nullptr}},
                     UPDT_ERR_PATCH_VERSION},
        PatchRefusal{"ExtractSizeTooLong", {{"extractsize", k128Digits.c_str()}},
                     UPDT_ERR_PATCH_VERSION},
        PatchRefusal{"BuildNumberZero", {{"buildnumber", "0"}}, UPDT_ERR_PATCH_VERSION},
        PatchRefusal{"Version99", {{"majorversion", "0"}, {"minorversion", "99"}},
                     UPDT_ERR_PATCH_VERSION}),
    [](const ::testing::TestParamInfo<PatchRefusal> &info) { return info.param.name; });

TEST_F(PatchVersionTest, ReadsEveryField)
{
    Write({{"extractsize", "5000000000"}, {"minorversion", "105"}});
    UPDT_PATCH_VERSION ver;
    int error;
    ASSERT_EQ(Read(&ver, &error), 0);
    EXPECT_EQ(error, -12345);
    EXPECT_STREQ(ver.szUnique, "vexa_x86_64_vx1821");
    EXPECT_STREQ(ver.szProductVersion, "7.0.1");
    EXPECT_EQ(ver.major, 7);
    EXPECT_EQ(ver.minor, 105);
    EXPECT_EQ(ver.versionNumber, 705);
    EXPECT_EQ(ver.buildPhase, 1);
    EXPECT_EQ(ver.buildNumber, 42218);
    EXPECT_EQ(ver.llExtractSize, 5000000000LL) << "sizes are 64-bit";
    EXPECT_EQ(ver.llPackageExtractSize, 2048);
    EXPECT_EQ(ver.llIndexdbExtractSize, 512);
    EXPECT_EQ(ver.llHdpackImgExtractSize, 300);
}

TEST_F(PatchVersionTest, ProductVersionIsOptional)
{
    struct {
        const char *name;
        const char *value;  // null: key absent
    } cases[] = {{"absent", nullptr}, {"40 characters", k40Chars.c_str()}, {"empty", ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Write({{"productversion", c.value}});
        UPDT_PATCH_VERSION ver;
        int error;
        EXPECT_EQ(Read(&ver, &error), 0);
        EXPECT_STREQ(ver.szProductVersion, "");
        EXPECT_EQ(ver.buildNumber, 42218);
    }
}

// The VERSION file itself is checked before any key is read.
TEST_F(PatchVersionTest, RefusesAnUnusableVersionFile)
{
    struct {
        const char *name;
        std::function<void()> make;
    } cases[] = {
        {"absent", [] {}},
        {"zero bytes", [&] { std::ofstream(File()).flush(); }},
        {"mode 0044", [&] {
             Write({});
             chmod(File().c_str(), 0044);
         }},
        {"mode 0044 and no unique", [&] {
             Write({{"unique", nullptr}});
             chmod(File().c_str(), 0044);
         }},
        {"a directory", [&] { mkdir(File().c_str(), 0755); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        UPDT_PATCH_VERSION ver;
        int error;
        EXPECT_EQ(Read(&ver, &error), -1);
        EXPECT_EQ(error, UPDT_ERR_PATCH_VERSION);
        remove(File().c_str());
    }
}

TEST_F(PatchVersionTest, OwnerReadIsEnough)
{
    Write({});
    ASSERT_EQ(chmod(File().c_str(), 0400), 0);
    UPDT_PATCH_VERSION ver;
    int error;
    EXPECT_EQ(Read(&ver, &error), 0);
}

TEST(PatchVersion, NullArgumentsFailWithoutAnErrorNumber)
{
    UPDT_PATCH_VERSION ver = {};
    int error = -12345;
    EXPECT_EQ(GetPatchVersion(nullptr, &ver, &error), -1);
    EXPECT_EQ(GetPatchVersion("/nonexistent-patch", nullptr, &error), -1);
    EXPECT_EQ(error, -12345);
    EXPECT_EQ(GetPatchVersion("/nonexistent-patch", &ver, nullptr), -1);
}

}  // namespace
