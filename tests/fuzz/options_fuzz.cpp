// The tool's command line on fuzz words: UPDTParseOptions must leave every
// run setting terminated inside its buffer, give the same answer for the same
// words whatever was parsed before, and, for command lines made of whole
// options, do exactly what the option table says.
//
// Input: an option byte (bit 0: eMMC-boot model, bit 1: raw words), then
// either NUL-separated raw words, or a sequence of options: a byte choosing
// the letter and, for letters that take one, an argument (a length byte and
// that many bytes; none when the input ends first).
#include <getopt.h>
#include <stdint.h>

#include "common/settings.h"
#include "entry/entry.h"
#include "fuzz_support.h"

namespace {

const char kToolPath[] = "/volume1/upd@te/updater";
const char kLetters[] = "hgxspvirdafbklz";  // 'z' stands for any unknown letter
const char kTakesArg[] = "vrdafbkl";

struct Settings {
    UPDTParseResult result;
    int badChar;
    std::string volume, patchDir, language, toolPath, recoverRoot;
    bool blGroup;
    bool rgbl[9];
    bool operator==(const Settings &o) const
    {
        return result == o.result && badChar == o.badChar && volume == o.volume &&
               patchDir == o.patchDir && language == o.language && toolPath == o.toolPath &&
               recoverRoot == o.recoverRoot && blGroup == o.blGroup &&
               memcmp(rgbl, o.rgbl, sizeof rgbl) == 0;
    }
};

template <size_t N>
std::string Terminated(const char (&sz)[N], const char *szName)
{
    size_t cch = strnlen(sz, N);
    FUZZ_CHECK(cch < N, "%s not terminated inside its %zu bytes", szName, N);
    return std::string(sz, cch);
}

Settings Parse(const std::vector<std::string> &words, bool blEmmc)
{
    snprintf(szUpgradeVolume, sizeof szUpgradeVolume, "%s", "/volume1");
    snprintf(szLanguage, sizeof szLanguage, "%s", "enu");
    szPatchDir[0] = '\0';
    szToolPath[0] = '\0';
    blGroupUpdate = false;
    blEmmcBoot = blEmmc;
    UPDTModeFlags flags = {};

    // getopt may permute argv: it gets its own copies.
    std::vector<std::string> copies = words;
    std::vector<char *> argv;
    for (std::string &w : copies) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    int badChar = 0;
    UPDTParseResult result = UPDTParseOptions((int)words.size(), argv.data(), &flags, &badChar);
    FUZZ_CHECK(result >= UPDT_PARSE_RUN && result <= UPDT_PARSE_BAD_HOOK, "result %d", result);

    Settings s;
    s.result = result;
    s.badChar = result == UPDT_PARSE_BAD_OPTION ? badChar : 0;
    s.volume = Terminated(szUpgradeVolume, "volume");
    s.patchDir = Terminated(szPatchDir, "patch directory");
    s.language = Terminated(szLanguage, "language");
    s.toolPath = Terminated(szToolPath, "tool path");
    // The -a argument is kept as given (it points into argv), so it matches
    // the word exactly, however long.
    s.recoverRoot = flags.szRecoverRootArg ? flags.szRecoverRootArg : "";
    s.blGroup = blGroupUpdate;
    const bool rgbl[9] = {flags.blCheckDisk,  flags.blRecover,         flags.blPrecheck,
                          flags.blHookPre,    flags.blHookPost,        flags.blSilentFinish,
                          flags.blDecompress, flags.blMigrationBackup, flags.blSmallUpdate};
    memcpy(s.rgbl, rgbl, sizeof rgbl);
    FUZZ_CHECK(!s.language.empty(), "language became empty");
    return s;
}

// What the option table documents for a command line of whole options.
Settings Model(const std::vector<std::pair<char, std::optional<std::string>>> &options, bool blEmmc)
{
    Settings s{UPDT_PARSE_RUN, 0, "/volume1", "", "enu", "", "", false, {}};
    auto cut = [](const std::string &v, size_t n) { return v.substr(0, n - 1); };
    enum { D, A, P, KPRE, KPOST, S, X, I, R };
    for (const auto &opt : options) {
        const char c = opt.first;
        if (strchr(kTakesArg, c) && !opt.second) {
            s.result = UPDT_PARSE_BAD_OPTION;
            s.badChar = '?';
            return s;
        }
        const std::string arg = opt.second.value_or("");
        switch (c) {
            case 'h':
                s.result = UPDT_PARSE_HELP;
                return s;
            case 'g':
                s.blGroup = true;
                if (blEmmc) s.volume = "/tmp";
                break;
            case 'x':
                s.rgbl[X] = true;
                break;
            case 's':
                s.rgbl[S] = true;
                break;
            case 'i':
                s.rgbl[I] = true;
                break;
            case 'p':
                s.rgbl[P] = true;
                s.toolPath = kToolPath;
                break;
            case 'v':
                s.volume = cut(arg, 32);
                break;
            case 'r':
                s.rgbl[R] = true;
                s.volume = cut(arg, 32);
                break;
            case 'd':
                s.rgbl[D] = true;
                s.volume = cut(arg, 32);
                break;
            case 'a':
                s.rgbl[A] = true;
                s.recoverRoot = arg;
                break;
            case 'f':
                s.patchDir = cut(arg, 256);
                s.result = UPDT_PARSE_FACTORY;
                return s;
            case 'b':
                s.patchDir = cut(arg, 256);
                s.result = UPDT_PARSE_BIOS;
                return s;
            case 'k':
                if (arg == "pre") {
                    s.rgbl[KPRE] = true;
                } else if (arg == "post") {
                    s.rgbl[KPOST] = true;
                } else {
                    s.result = UPDT_PARSE_BAD_HOOK;
                    return s;
                }
                break;
            case 'l':
                if (!arg.empty()) s.language = cut(arg, 8);
                break;
            default:
                s.result = UPDT_PARSE_BAD_OPTION;
                s.badChar = '?';
                return s;
        }
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::QuietSyslog();
    opterr = 0;  // the parser's own complaints to stderr are noise here
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const bool blEmmc = (data[0] & 1) != 0;
    const bool blRaw = (data[0] & 2) != 0;
    std::vector<std::string> words = {kToolPath};
    std::vector<std::pair<char, std::optional<std::string>>> options;

    size_t pos = 1;
    if (blRaw) {
        std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
        size_t start = 0;
        while (start <= rest.size() && words.size() < 24) {
            size_t nul = rest.find('\0', start);
            words.push_back(rest.substr(start, nul == std::string::npos ? nul : nul - start));
            if (nul == std::string::npos) break;
            start = nul + 1;
        }
    } else {
        while (pos < size && options.size() < 16) {
            char c = kLetters[data[pos++] % (sizeof kLetters - 1)];
            words.push_back(std::string("-") + c);
            std::optional<std::string> arg;
            if (strchr(kTakesArg, c) && pos < size) {
                size_t len = data[pos++] % 48;
                std::string a;
                for (; len > 0 && pos < size; --len) {
                    char ch = (char)data[pos++];
                    if (ch != '\0') a += ch;
                }
                arg = a;
                words.push_back(a);
            }
            options.emplace_back(c, arg);
        }
    }

    const Settings first = Parse(words, blEmmc);
    // A scan that stopped inside a cluster of options must not leak into the
    // next parse.
    (void)Parse({kToolPath, "-xhg", "-v"}, blEmmc);
    const Settings again = Parse(words, blEmmc);
    FUZZ_CHECK(first == again, "same words parsed differently after another parse");

    if (!blRaw) {
        const Settings want = Model(options, blEmmc);
        FUZZ_CHECK(first == want,
                   "options differ from the table: result %d/%d volume [%s]/[%s] language "
                   "[%s]/[%s] patch [%s]/[%s]",
                   first.result, want.result, first.volume.c_str(), want.volume.c_str(),
                   first.language.c_str(), want.language.c_str(), first.patchDir.c_str(),
                   want.patchDir.c_str());
    }
    return 0;
}
