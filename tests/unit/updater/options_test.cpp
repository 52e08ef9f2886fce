// The tool's command-line parser: run settings, mode flags, buffer cuts, and
// the options that end parsing at once.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "entry/entry.h"

namespace {

// Mode flags as one comparable line, so a mismatch shows every flag.
std::string Describe(const UPDTModeFlags &f)
{
    // Builds one short tag per set flag, always in the same order, and then the recovery root in
    // brackets. A null szRecoverRootArg prints like an empty one, so "root=[]" covers both. For
    // example, "-p -k pre" gives "p kpre root=[]".
    std::string s;
    if (f.blCheckDisk) s += "d ";
    if (f.blRecover) s += "a ";
    if (f.blPrecheck) s += "p ";
    if (f.blHookPre) s += "kpre ";
    if (f.blHookPost) s += "kpost ";
    if (f.blSilentFinish) s += "s ";
    if (f.blDecompress) s += "x ";
    if (f.blMigrationBackup) s += "i ";
    if (f.blSmallUpdate) s += "r ";
    s += "root=[" + std::string(f.szRecoverRootArg ? f.szRecoverRootArg : "") + "]";
    return s;
}

// One row per command line: the words to parse, the blEmmcBoot value to start from, and the
// expected result and parser-filled globals. The globals are compared after SetUp has put back
// their defaults.
struct Case {
    const char *szName;
    std::vector<std::string> args;  // after the program name
    // Copied into the blEmmcBoot global before parsing; with it set, "-g" moves the volume to /tmp
    // unless a later "-v" names one.
    bool blEmmc;                    // blEmmcBoot before parsing
    UPDTParseResult result;
    std::string volume;
    std::string language;
    std::string patchDir;
    std::string toolPath;
    bool blGroup;
    std::string flags;  // Describe() of the expected mode flags
};

// "-v" keeps 31 characters of this: the 9 of "/volume1/" plus 22 digits, giving the VolumeCutTo31
// value.
const std::string k40 = "/volume1/0123456789012345678901234567890";  // 40 characters
// A slash plus 299 characters, 300 in all, so the 255 that "-f" keeps into szPatchDir is a real
// cut.
const std::string k300 = "/" + std::string(299, 'p');

// The rows pin the parse order. "-h", "-b" and "-f" end parsing at once, so words after them are
// never read: "-g" after "-b" leaves blGroup false, and "-z" after "-f" is no error. Options
// before them still take effect. A refusal also keeps what came earlier, as "-g" before a bare
// "-v" shows.
const Case kCases[] = {
    {"NoOptions", {}, false, UPDT_PARSE_RUN, "/volume1", "enu", "", "", false, "root=[]"},
    {"VolumeCutTo31",
     {"-v", k40},
     false,
     UPDT_PARSE_RUN,
     "/volume1/0123456789012345678901",
     "enu",
     "",
     "",
     false,
     "root=[]"},
    {"EmptyLanguageKeepsDefault",
     {"-l", ""},
     false,
     UPDT_PARSE_RUN,
     "/volume1",
     "enu",
     "",
     "",
     false,
     "root=[]"},
    {"LanguageSet",
     {"-l", "cht"},
     false,
     UPDT_PARSE_RUN,
     "/volume1",
     "cht",
     "",
     "",
     false,
     "root=[]"},
    {"LanguageCutTo7",
     {"-l", "abcdefghij"},
     false,
     UPDT_PARSE_RUN,
     "/volume1",
     "abcdefg",
     "",
     "",
     false,
     "root=[]"},
    {"HookPre",
     {"-k", "pre"},
     false,
     UPDT_PARSE_RUN,
     "/volume1",
     "enu",
     "",
     "",
     false,
     "kpre root=[]"},
    {"HookPost",
     {"-k", "post"},
     false,
     UPDT_PARSE_RUN,
     "/volume1",
     "enu",
     "",
     "",
     false,
     "kpost root=[]"},
    {"HookUpperCaseRefused",
     {"-k", "PRE"},
     false,
     UPDT_PARSE_BAD_HOOK,
     "/volume1",
     "enu",
     "",
     "",
     false,
     "root=[]"},
    {"HookPrefixRefused",
     {"-k", "prefix"},
     false,
     UPDT_PARSE_BAD_HOOK,
     "/volume1",
     "enu",
     "",
     "",
     false,
     "root=[]"},
    {"UnknownOption",
     {"-z"},
     false,
     UPDT_PARSE_BAD_OPTION,
     "/volume1",
     "enu",
     "",
     "",
     false,
     "root=[]"},
    {"MissingArgument",
     {"-g", "-v"},
     false,
     UPDT_PARSE_BAD_OPTION,
     "/volume1",
     "enu",
     "",
     "",
     true,
     "root=[]"},
    {"HelpStopsParsing",
     {"-h", "-z", "-v", "/volume2"},
     false,
     UPDT_PARSE_HELP,
     "/volume1",
     "enu",
     "",
     "",
     false,
     "root=[]"},
    {"OptionsBeforeHelpAreRead",
     {"-v", "/volume2", "-h"},
     false,
     UPDT_PARSE_HELP,
     "/volume2",
     "enu",
     "",
     "",
     false,
     "root=[]"},
    {"BiosStopsBeforeGroup",
     {"-b", "/volume1/bios", "-g"},
     false,
     UPDT_PARSE_BIOS,
     "/volume1",
     "enu",
     "/volume1/bios",
     "",
     false,
     "root=[]"},
    {"GroupBeforeBios",
     {"-g", "-b", "/volume1/bios"},
     false,
     UPDT_PARSE_BIOS,
     "/volume1",
     "enu",
     "/volume1/bios",
     "",
     true,
     "root=[]"},
    {"Factory",
     {"-f", "/volume1/upd@te", "-z"},
     false,
     UPDT_PARSE_FACTORY,
     "/volume1",
     "enu",
     "/volume1/upd@te",
     "",
     false,
     "root=[]"},
    {"PatchDirCutTo255",
     {"-f", k300},
     false,
     UPDT_PARSE_FACTORY,
     "/volume1",
     "enu",
     k300.substr(0, 255),
     "",
     false,
     "root=[]"},
    {"GroupOnEmmcUsesTmp", {"-g"}, true, UPDT_PARSE_RUN, "/tmp", "enu", "", "", true, "root=[]"},
    {"VolumeAfterGroupOnEmmcWins",
     {"-g", "-v", "/volume3"},
     true,
     UPDT_PARSE_RUN,
     "/volume3",
     "enu",
     "",
     "",
     true,
     "root=[]"},
    {"PrecheckTakesToolPath",
     {"-p"},
     false,
     UPDT_PARSE_RUN,
     "/volume1",
     "enu",
     "",
     "/volume1/upd@te/updater",
     false,
     "p root=[]"},
    {"PrecheckAndHook",
     {"-p", "-k", "pre"},
     false,
     UPDT_PARSE_RUN,
     "/volume1",
     "enu",
     "",
     "/volume1/upd@te/updater",
     false,
     "p kpre root=[]"},
    {"CheckDisk",
     {"-d", "/volume2/upd@te"},
     false,
     UPDT_PARSE_RUN,
     "/volume2/upd@te",
     "enu",
     "",
     "",
     false,
     "d root=[]"},
    {"SmallUpdate",
     {"-r", "/volume2"},
     false,
     UPDT_PARSE_RUN,
     "/volume2",
     "enu",
     "",
     "",
     false,
     "r root=[]"},
    // The root is kept as given, uncut: a cut path can name another directory.
    {"RecoverRootKeptWhole",
     {"-a", k40},
     false,
     UPDT_PARSE_RUN,
     "/volume1",
     "enu",
     "",
     "",
     false,
     "a root=[" + k40 + "]"},
    {"PlainFlags",
     {"-x", "-s", "-i"},
     false,
     UPDT_PARSE_RUN,
     "/volume1",
     "enu",
     "",
     "",
     false,
     "s x i root=[]"},
};

// The parser writes process-wide globals, so without this reset one row's volume, patch directory
// or group flag would carry into the next row.
class ParseOptions : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        // The "%s" format copies the default as text and stays inside the buffer, always ending it
        // with a terminator.
        snprintf(szUpgradeVolume, sizeof(szUpgradeVolume), "%s", "/volume1");
        snprintf(szLanguage, sizeof(szLanguage), "%s", "enu");
        szPatchDir[0] = '\0';
        szToolPath[0] = '\0';
        blGroupUpdate = false;
        blEmmcBoot = false;
    }
};

TEST_P(ParseOptions, SettingsAndResult)
{
    const Case &c = GetParam();
    // Set before parsing, since the volume chosen for "-g" depends on it.
    blEmmcBoot = c.blEmmc;

    // getopt may permute argv, so it gets its own mutable copies.
    std::vector<std::string> words = {"/volume1/upd@te/updater"};
    // Word zero is the program path, and it is what "-p" copies into szToolPath.
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    // data() gives a writable char pointer into each string. words must not grow or be destroyed
    // while argv is in use, or these pointers dangle.
    for (std::string &w : words) argv.push_back(w.data());
    // A null entry follows the last word, as argv[argc] is null in a real program; the count
    // passed in excludes it.
    argv.push_back(nullptr);

    // Zeroed so that Describe shows only flags the parser itself set.
    UPDTModeFlags flags = {};
    int badChar = 0;
    UPDTParseResult result = UPDTParseOptions((int)words.size(), argv.data(), &flags, &badChar);

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(szUpgradeVolume, c.volume);
    EXPECT_EQ(szLanguage, c.language);
    EXPECT_EQ(szPatchDir, c.patchDir);
    EXPECT_EQ(szToolPath, c.toolPath);
    EXPECT_EQ(blGroupUpdate, c.blGroup);
    EXPECT_EQ(Describe(flags), c.flags);
    // The unknown "-z" and the "-v" with no argument both report '?', so the row table needs no
    // separate column for it.
    if (c.result == UPDT_PARSE_BAD_OPTION) {
        EXPECT_EQ(badChar, '?');
    }
}

// Names the instances by szName, so each row's name must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ParseOptions, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.szName);
                         });

}  // namespace
