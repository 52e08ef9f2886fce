// Version descriptors read from a system root and a patch directory made in
// a scratch directory: which files and keys are accepted, what each refusal
// reports (its error number and its syslog line), and how the numbers are
// converted.
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exit_status.h"
#include "common/version.h"
#include "scratch_dir.h"
#include "vexasdk.h"

namespace {

// What the library sends to syslog while it lives, seen on standard error
// (LOG_PERROR), each line without the "<ident>: " prefix.
class SyslogCapture {
public:
    // Sends standard error into an anonymous temporary file, then opens syslog with LOG_PERROR so
    // that each message is also copied to standard error and lands in that file.
    SyslogCapture()
    {
        // Flushed first, so that output buffered before the switch goes to the real standard error
        // and not into the capture.
        fflush(stderr);
        file_ = tmpfile();
        // A duplicate of the original descriptor, kept so Restore can put standard error back.
        saved_ = dup(STDERR_FILENO);
        // Redirects only when both the file and the duplicate exist; otherwise standard error
        // stays as it is.
        if (file_ && saved_ >= 0) (void)dup2(fileno(file_), STDERR_FILENO);
        // kIdent becomes the prefix of every captured line, and Lines strips it from each.
        openlog(kIdent, LOG_PERROR, LOG_USER);
    }
    // Restore runs here too, so standard error comes back even when Lines was never called.
    ~SyslogCapture()
    {
        Restore();
        if (file_) fclose(file_);
    }
    // Ends the capture before reading, so later output, gtest's failure messages among it, goes to
    // the terminal again. The file is then read from its start.
    std::vector<std::string> Lines()
    {
        Restore();
        std::vector<std::string> lines;
        if (!file_) return lines;
        rewind(file_);
        char szLine[4096];
        const std::string prefix = std::string(kIdent) + ": ";
        // A line longer than 4095 characters arrives in pieces, and only pieces that start with
        // the prefix are kept.
        while (fgets(szLine, sizeof(szLine), file_)) {
            std::string line(szLine);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            // rfind from position 0 is a starts-with test; output without the "<ident>: " prefix
            // is dropped.
            if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
        }
        return lines;
    }

private:
    static constexpr const char *kIdent = "version_test";
    void Restore()
    {
        // saved_ is -1 after the first call, so a second Restore from the destructor does nothing.
        if (saved_ < 0) return;
        // Pushes still-buffered output into the file before switching back.
        fflush(stderr);
        (void)dup2(saved_, STDERR_FILENO);
        (void)close(saved_);
        saved_ = -1;
        // Closes the log opened in the constructor, so a later SyslogCapture opens it again with
        // its own options.
        closelog();
    }
    FILE *file_ = nullptr;
    int saved_ = -1;
};

// A refusal logs one line from the version reader naming its cause, "@"
// standing for the directory read; a null `logged` means nothing is logged.
void ExpectLogged(const std::vector<std::string> &lines, const char *logged, const std::string &dir)
{
    // All captured lines joined together, shown in a failure message so the whole log is visible.
    std::string all;
    for (const std::string &line : lines) all += line + "\n";
    if (logged == nullptr) {
        EXPECT_TRUE(lines.empty()) << all;
        return;
    }
    ASSERT_EQ(1u, lines.size()) << all;
    // The one line must begin with "version.cpp:", the tag of the reader's source file.
    EXPECT_EQ(0u, lines[0].rfind("version.cpp:", 0)) << lines[0];
    std::string want = logged;
    size_t at = want.find('@');
    // Only the first '@' is replaced. With dir "/tmp/s", "the file [@/VERSION]" becomes "the file
    // [/tmp/s/VERSION]".
    if (at != std::string::npos) want.replace(at, 1, dir);
    // The cause must follow a blank, so it has to start a word after the tag.
    EXPECT_NE(std::string::npos, lines[0].find(" " + want)) << lines[0];
}

// Key edits applied to a base file: a null value removes the key; a value
// given as raw is written as is after the "=".
struct Edit {
    std::string key;
    // Null removes the key from the base file.
    const char *value;
    // Written without added quotes, so a test can write "key=" with nothing after it.
    bool raw = false;
};

using KeyFile = std::vector<std::pair<std::string, std::string>>;  // key, line after "="

std::string Quote(const std::string &v)
{
    return "\"" + v + "\"";
}

// Takes the file by value, so the base tables below never change. Each edit replaces the first
// line with its key in place, keeping the order of lines. A null value erases that line, an absent
// key is appended at the end, and removing an absent key does nothing.
KeyFile Apply(KeyFile file, const std::vector<Edit> &edits)
{
    for (const Edit &e : edits) {
        bool found = false;
        for (auto it = file.begin(); it != file.end(); ++it) {
            if (it->first != e.key) continue;
            found = true;
            if (e.value == nullptr) {
                // The erase invalidates it, and the break right after keeps it from being used
                // again.
                file.erase(it);
            } else {
                it->second = e.raw ? e.value : Quote(e.value);
            }
            break;
        }
        if (!found && e.value != nullptr)
            file.emplace_back(e.key, e.raw ? e.value : Quote(e.value));
    }
    return file;
}

// ofstream truncates the file, so a second Write in one test replaces the whole earlier content.
void WriteKeyFile(const std::string &path, const KeyFile &file)
{
    std::ofstream out(path);
    for (const auto &kv : file) out << kv.first << "=" << kv.second << "\n";
}

// Base system values with their quotes included; majorversion 6 and minorversion 2 yield the
// version number 602 that the Plain row expects.
const KeyFile kSystemVersion = {
    {"majorversion", "\"6\""},       {"minorversion", "\"2\""},    {"buildphase", "\"3\""},
    {"productversion", "\"6.2.3\""}, {"buildnumber", "\"25556\""},
};
const KeyFile kSystemInfo = {
    {"unique", "\"vexa_x86_64_vx1821\""},
    {"os_name", "\"Orvane\""},
};
// The four size keys are read as numbers; ReadsEveryField expects them back as 2048, 512 and 300,
// and extractsize as the value it sets.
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

// 40 characters is past what a product version may hold: 32 are accepted, 40 leave the field empty
// with a logged line.
const std::string k40Chars(40, '7');
// Too long for extractsize, which is then refused.
const std::string k128Digits(128, '1');
// One character too many for unique, which is then refused like a missing key.
const std::string k129Chars(129, 'u');

// ---------------------------------------------------------------------------
// GetSystemVersion
// ---------------------------------------------------------------------------

class SystemVersionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The files are written into etc.defaults under the scratch root, so it must exist before
        // any Write, since ofstream creates no directories.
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
    // The error starts at the sentinel -12345, so a test can tell whether the reader stored any
    // error number.
    int Read(UPDT_SYS_VERSION *pVer, int *pError)
    {
        *pVer = {};
        *pError = -12345;
        // The reader joins the root with "//etc.defaults/..." as the logged paths show, for
        // example "@//etc.defaults/VERSION".
        return GetSystemVersion(dir_.path().c_str(), pVer, pError);
    }
    unittest::ScratchDir dir_;
};

struct SystemRefusal {
    const char *name;
    std::vector<Edit> versionEdits;
    std::vector<Edit> infoEdits;
    bool blInfoFile;
    int error;
    const char *logged;
};

class SystemVersionRefusal : public SystemVersionTest,
                             public ::testing::WithParamInterface<SystemRefusal> {};

TEST_P(SystemVersionRefusal, FailsWithItsErrorNumber)
{
    const SystemRefusal &c = GetParam();
    Write(c.versionEdits, c.infoEdits, c.blInfoFile);
    UPDT_SYS_VERSION ver;
    int error;
    // Capture starts after the files are written, so only the reader's own lines are collected.
    SyslogCapture log;
    EXPECT_EQ(Read(&ver, &error), -1);
    EXPECT_EQ(error, c.error);
    ExpectLogged(log.Lines(), c.logged, dir_.path());
}

// The unique key in vexainfo.conf is checked first, then majorversion, minorversion, buildphase
// and buildnumber in VERSION. A value too long fails like a missing key: 5 digits of major, 17
// characters of buildphase, 9 digits of buildnumber, 129 characters of unique. After reading, a
// buildnumber converting to 0 (zero, empty or letters) is refused. So is version 0.99, whose
// number 99 is below the 100 that 1.0 gives.
INSTANTIATE_TEST_SUITE_P(
    Table, SystemVersionRefusal,
    ::testing::Values(SystemRefusal{"NoVexainfo",
                                    {},
                                    {},
                                    false,
                                    UPDT_ERR_SYS_UNIQUE,
                                    "fail to read company in @//etc.defaults/vexainfo.conf"},
                      SystemRefusal{"NoUnique",
                                    {},
                                    {{"unique", nullptr}},
                                    true,
                                    UPDT_ERR_SYS_UNIQUE,
                                    "fail to read company in @//etc.defaults/vexainfo.conf"},
                      SystemRefusal{"UniqueTooLong",
                                    {},
                                    {{"unique", k129Chars.c_str()}},
                                    true,
                                    UPDT_ERR_SYS_UNIQUE,
                                    "fail to read company in @//etc.defaults/vexainfo.conf"},
                      // The unique key is read before VERSION: both missing reports the unique.
                      SystemRefusal{"NoUniqueNoMajor",
                                    {{"majorversion", nullptr}},
                                    {{"unique", nullptr}},
                                    true,
                                    UPDT_ERR_SYS_UNIQUE,
                                    "fail to read company in @//etc.defaults/vexainfo.conf"},
                      SystemRefusal{"NoMajor",
                                    {{"majorversion", nullptr}},
                                    {},
                                    true,
                                    UPDT_ERR_SYS_VERSION,
                                    "fail to read major version in @//etc.defaults/VERSION"},
                      SystemRefusal{"MajorTooLong",
                                    {{"majorversion", "10000"}},
                                    {},
                                    true,
                                    UPDT_ERR_SYS_VERSION,
                                    "fail to read major version in @//etc.defaults/VERSION"},
                      SystemRefusal{"NoMinor",
                                    {{"minorversion", nullptr}},
                                    {},
                                    true,
                                    UPDT_ERR_SYS_VERSION,
                                    "fail to read minor version in @//etc.defaults/VERSION"},
                      SystemRefusal{"NoBuildPhase",
                                    {{"buildphase", nullptr}},
                                    {},
                                    true,
                                    UPDT_ERR_SYS_VERSION,
                                    "fail to read buildphase in @//etc.defaults/VERSION"},
                      SystemRefusal{"BuildPhaseTooLong",
                                    {{"buildphase", "12345678901234567"}},
                                    {},
                                    true,
                                    UPDT_ERR_SYS_VERSION,
                                    "fail to read buildphase in @//etc.defaults/VERSION"},
                      SystemRefusal{"NoBuildNumber",
                                    {{"buildnumber", nullptr}},
                                    {},
                                    true,
                                    UPDT_ERR_SYS_VERSION,
                                    "fail to read buildnumber in @//etc.defaults/VERSION"},
                      // "key=" with nothing after it counts as missing.
                      SystemRefusal{"BuildNumberBare",
                                    {{"buildnumber", "", true}},
                                    {},
                                    true,
                                    UPDT_ERR_SYS_VERSION,
                                    "fail to read buildnumber in @//etc.defaults/VERSION"},
                      SystemRefusal{"BuildNumberTooLong",
                                    {{"buildnumber", "123456789"}},
                                    {},
                                    true,
                                    UPDT_ERR_SYS_VERSION,
                                    "fail to read buildnumber in @//etc.defaults/VERSION"},
                      SystemRefusal{"BuildNumberZero",
                                    {{"buildnumber", "0"}},
                                    {},
                                    true,
                                    UPDT_ERR_SYS_VERSION,
                                    "bad buildnumber or version of system in [@]: 0, 6, 2"},
                      // An empty quoted value is found and converts to 0.
                      SystemRefusal{"BuildNumberEmpty",
                                    {{"buildnumber", ""}},
                                    {},
                                    true,
                                    UPDT_ERR_SYS_VERSION,
                                    "bad buildnumber or version of system in [@]: , 6, 2"},
                      SystemRefusal{"BuildNumberLetters",
                                    {{"buildnumber", "abc"}},
                                    {},
                                    true,
                                    UPDT_ERR_SYS_VERSION,
                                    "bad buildnumber or version of system in [@]: abc, 6, 2"},
                      SystemRefusal{"Version99",
                                    {{"majorversion", "0"}, {"minorversion", "99"}},
                                    {},
                                    true,
                                    UPDT_ERR_SYS_VERSION,
                                    "bad buildnumber or version of system in [@]: 25556, 0, 99"}),
    [](const ::testing::TestParamInfo<SystemRefusal> &info) { return info.param.name; });

struct SystemAccepted {
    const char *name;
    std::vector<Edit> versionEdits;
    std::vector<Edit> infoEdits;
    int major, minor, versionNumber, buildNumber, buildPhase;
    const char *productVersion;
    const char *osName;
    // Null by default, since a clean read logs nothing.
    const char *logged = nullptr;  // a trouble noted on the way
};

class SystemVersionAccepted : public SystemVersionTest,
                              public ::testing::WithParamInterface<SystemAccepted> {};

TEST_P(SystemVersionAccepted, FillsTheRecord)
{
    const SystemAccepted &c = GetParam();
    Write(c.versionEdits, c.infoEdits);
    UPDT_SYS_VERSION ver;
    int error;
    SyslogCapture log;
    ASSERT_EQ(Read(&ver, &error), 0);
    ExpectLogged(log.Lines(), c.logged, dir_.path());
    // The sentinel must survive: a successful read leaves the error number untouched.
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

// Version numbers the rows fix: 6.2 gives 602, 1.0 gives 100, 1234.2 gives 123402, and minor 105
// with major 5 gives 505. buildphase keeps its leading digits: "12rc" gives 12, "beta" gives 0. A
// product version of 32 characters is kept, while 40 characters or an absent key leaves it empty.
// An os_name that is absent or nine characters long yields "Orvane", with no line logged.
INSTANTIATE_TEST_SUITE_P(
    Table, SystemVersionAccepted,
    ::testing::Values(
        SystemAccepted{"Plain", {}, {}, 6, 2, 602, 25556, 3, "6.2.3", "Orvane"},
        SystemAccepted{"Version100",
                       {{"majorversion", "1"}, {"minorversion", "0"}},
                       {},
                       1,
                       0,
                       100,
                       25556,
                       3,
                       "6.2.3",
                       "Orvane"},
        SystemAccepted{"Minor105",
                       {{"majorversion", "5"}, {"minorversion", "105"}},
                       {},
                       5,
                       105,
                       505,
                       25556,
                       3,
                       "6.2.3",
                       "Orvane"},
        SystemAccepted{"FourDigitMajor",
                       {{"majorversion", "1234"}},
                       {},
                       1234,
                       2,
                       123402,
                       25556,
                       3,
                       "6.2.3",
                       "Orvane"},
        SystemAccepted{"EightDigitBuild",
                       {{"buildnumber", "12345678"}},
                       {},
                       6,
                       2,
                       602,
                       12345678,
                       3,
                       "6.2.3",
                       "Orvane"},
        SystemAccepted{"BuildPhaseLetters",
                       {{"buildphase", "beta"}},
                       {},
                       6,
                       2,
                       602,
                       25556,
                       0,
                       "6.2.3",
                       "Orvane"},
        SystemAccepted{"BuildPhaseDigitsThenLetters",
                       {{"buildphase", "12rc"}},
                       {},
                       6,
                       2,
                       602,
                       25556,
                       12,
                       "6.2.3",
                       "Orvane"},
        SystemAccepted{"ProductVersion40Chars",
                       {{"productversion", k40Chars.c_str()}},
                       {},
                       6,
                       2,
                       602,
                       25556,
                       3,
                       "",
                       "Orvane",
                       "fail to read porduct version in @//etc.defaults/VERSION"},
        SystemAccepted{"ProductVersion32Chars",
                       {{"productversion", "12345678901234567890123456789012"}},
                       {},
                       6,
                       2,
                       602,
                       25556,
                       3,
                       "12345678901234567890123456789012",
                       "Orvane"},
        SystemAccepted{"NoProductVersion",
                       {{"productversion", nullptr}},
                       {},
                       6,
                       2,
                       602,
                       25556,
                       3,
                       "",
                       "Orvane"},
        SystemAccepted{
            "OtherOsName", {}, {{"os_name", "VexaOS"}}, 6, 2, 602, 25556, 3, "6.2.3", "VexaOS"},
        SystemAccepted{
            "NoOsName", {}, {{"os_name", nullptr}}, 6, 2, 602, 25556, 3, "6.2.3", "Orvane"},
        SystemAccepted{"OsNameTooLong",
                       {},
                       {{"os_name", "ninechars"}},
                       6,
                       2,
                       602,
                       25556,
                       3,
                       "6.2.3",
                       "Orvane"}),
    [](const ::testing::TestParamInfo<SystemAccepted> &info) { return info.param.name; });

// A null root or record fails with -1 and leaves the error number as it was; a null error pointer
// also fails with -1.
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
    // Here VERSION sits directly in the patch directory, with no etc.defaults level.
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    std::string File() const { return dir_.path() + "/VERSION"; }
    void Write(const std::vector<Edit> &edits)
    {
        WriteKeyFile(File(), Apply(kPatchVersion, edits));
    }
    int Read(UPDT_PATCH_VERSION *pVer, int *pError)
    {
        *pVer = {};
        *pError = -12345;
        // Same sentinel as for the system reader, so the tests can see whether an error number was
        // stored.
        return GetPatchVersion(dir_.path().c_str(), pVer, pError);
    }
    unittest::ScratchDir dir_;
};

struct PatchRefusal {
    const char *name;
    std::vector<Edit> edits;
    int error;
    const char *logged;
};

class PatchVersionRefusal : public PatchVersionTest,
                            public ::testing::WithParamInterface<PatchRefusal> {};

TEST_P(PatchVersionRefusal, FailsWithItsErrorNumber)
{
    const PatchRefusal &c = GetParam();
    Write(c.edits);
    UPDT_PATCH_VERSION ver;
    int error;
    SyslogCapture log;
    EXPECT_EQ(Read(&ver, &error), -1);
    EXPECT_EQ(error, c.error);
    ExpectLogged(log.Lines(), c.logged, dir_.path());
}

// A missing unique fails with its own error number and logs nothing, and it is checked before the
// sizes, as NoUniqueNoSizes shows. Every other refusal logs its cause. The buildnumber and version
// checks match the system reader's, but name "@/VERSION".
INSTANTIATE_TEST_SUITE_P(
    Table, PatchVersionRefusal,
    ::testing::Values(
        PatchRefusal{"NoUnique", {{"unique", nullptr}}, UPDT_ERR_PATCH_UNIQUE, nullptr},
        PatchRefusal{"NoUniqueNoSizes",
                     {{"unique", nullptr}, {"extractsize", nullptr}},
                     UPDT_ERR_PATCH_UNIQUE,
                     nullptr},
        PatchRefusal{"NoMajor",
                     {{"majorversion", nullptr}},
                     UPDT_ERR_PATCH_VERSION,
                     "Fail to read new major version"},
        PatchRefusal{"NoMinor",
                     {{"minorversion", nullptr}},
                     UPDT_ERR_PATCH_VERSION,
                     "Fail to read new minor version"},
        PatchRefusal{"NoBuildPhase",
                     {{"buildphase", nullptr}},
                     UPDT_ERR_PATCH_VERSION,
                     "Fail to read new build phase"},
        PatchRefusal{"NoBuildNumber",
                     {{"buildnumber", nullptr}},
                     UPDT_ERR_PATCH_VERSION,
                     "Fail to read new build number"},
        PatchRefusal{"NoExtractSize",
                     {{"extractsize", nullptr}},
                     UPDT_ERR_PATCH_VERSION,
                     "Fail to get patch size"},
        PatchRefusal{"NoPackageExtractSize",
                     {{"packageextractsize", nullptr}},
                     UPDT_ERR_PATCH_VERSION,
                     "Fail to get package size"},
        PatchRefusal{"NoIndexdbExtractSize",
                     {{"indexdbextractsize", nullptr}},
                     UPDT_ERR_PATCH_VERSION,
                     "Fail to get indexdb size"},
        PatchRefusal{"NoHdpackExtractSize",
                     {{"vexahdpackimgextractsize", nullptr}},
                     UPDT_ERR_PATCH_VERSION,
                     "Fail to get vexahdpack size"},
        PatchRefusal{"ExtractSizeTooLong",
                     {{"extractsize", k128Digits.c_str()}},
                     UPDT_ERR_PATCH_VERSION,
                     "Fail to get patch size"},
        PatchRefusal{"BuildNumberZero",
                     {{"buildnumber", "0"}},
                     UPDT_ERR_PATCH_VERSION,
                     "bad buildnumber or version of patch in [@/VERSION]: 0, 7, 0"},
        PatchRefusal{"Version99",
                     {{"majorversion", "0"}, {"minorversion", "99"}},
                     UPDT_ERR_PATCH_VERSION,
                     "bad buildnumber or version of patch in [@/VERSION]: 42218, 0, 99"}),
    [](const ::testing::TestParamInfo<PatchRefusal> &info) { return info.param.name; });

TEST_F(PatchVersionTest, ReadsEveryField)
{
    // 5000000000 is past the range of a 32-bit int, so only a 64-bit field can hold it; minor 105
    // under major 7 gives 705.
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

// Product version is optional: absent or empty gives "" with no log. At 40 characters the read
// still succeeds, leaves the field empty, and logs one line.
TEST_F(PatchVersionTest, ProductVersionIsOptional)
{
    struct {
        const char *name;
        const char *value;   // null: key absent
        const char *logged;  // the trouble noted on the way
    } cases[] = {{"absent", nullptr, nullptr},
                 {"40 characters", k40Chars.c_str(), "Fail to read new product version"},
                 {"empty", "", nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass rewrites the whole file from the base table, so no case carries into the next.
        Write({{"productversion", c.value}});
        UPDT_PATCH_VERSION ver;
        int error;
        // A new capture per pass, so each case sees only its own lines.
        SyslogCapture log;
        EXPECT_EQ(Read(&ver, &error), 0);
        ExpectLogged(log.Lines(), c.logged, dir_.path());
        EXPECT_STREQ(ver.szProductVersion, "");
        EXPECT_EQ(ver.buildNumber, 42218);
    }
}

// The VERSION file itself is checked before any key is read.
TEST_F(PatchVersionTest, RefusesAnUnusableVersionFile)
{
    // Each make prepares one unusable VERSION, and every one is refused the same way, before any
    // key is looked at: even the missing unique gives the file error, not the unique one.
    struct {
        const char *name;
        std::function<void()> make;
    } cases[] = {
        {"absent", [] {}},
        {"zero bytes", [&] { std::ofstream(File()).flush(); }},
        {"mode 0044",
         [&] {
             Write({});
             // 0044 lets group and others read but not the owner; OwnerReadIsEnough shows that the
             // owner's read bit alone is enough.
             chmod(File().c_str(), 0044);
         }},
        {"mode 0044 and no unique",
         [&] {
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
        SyslogCapture log;
        EXPECT_EQ(Read(&ver, &error), -1);
        EXPECT_EQ(error, UPDT_ERR_PATCH_VERSION);
        ExpectLogged(log.Lines(), "the file [@/VERSION]", dir_.path());
        // Clears the file or the empty directory so the next case starts from none. The absent
        // case has nothing to clear.
        remove(File().c_str());
    }
}

TEST_F(PatchVersionTest, OwnerReadIsEnough)
{
    Write({});
    // 0400 leaves only the owner's read bit, and that is enough for the read to succeed.
    ASSERT_EQ(chmod(File().c_str(), 0400), 0);
    UPDT_PATCH_VERSION ver;
    int error;
    EXPECT_EQ(Read(&ver, &error), 0);
}

TEST(PatchVersion, NullArgumentsFailWithoutAnErrorNumber)
{
    UPDT_PATCH_VERSION ver = {};
    int error = -12345;
    // As for the system reader: a null directory or record gives -1 and leaves the error
    // untouched, and a null error pointer also gives -1.
    EXPECT_EQ(GetPatchVersion(nullptr, &ver, &error), -1);
    EXPECT_EQ(GetPatchVersion("/nonexistent-patch", nullptr, &error), -1);
    EXPECT_EQ(error, -12345);
    EXPECT_EQ(GetPatchVersion("/nonexistent-patch", &ver, nullptr), -1);
}

}  // namespace
