// Entry of the update tool: start-up facts, the command line, the run settings
// and the choice of the one run mode this process performs. The mode's result
// is the exit status the update service reads.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/exit_status.h"
#include "common/report.h"
#include "common/settings.h"
#include "common/shell.h"
#include "entry/entry.h"
#include "hooks/hooks.h"
#include "media/media.h"
#include "precheck/precheck.h"
#include "update/update.h"
#include "vexasdk.h"

// The year of the build date: the compiler's date of this file ("Mmm dd yyyy"),
// so a tree configured once and built later still shows when it was built.
static int BuildYear()
{
    static const char szDate[] = __DATE__;
    return atoi(szDate + 7);
}

namespace {

constexpr const char kOptionString[] = "hgxspv:ir:d:a:f:b:k:l:";
constexpr const char kInitrdPath[] = "/initrd";
constexpr const char kDisableNcqScript[] = "/usr/vexa/etc/rc.d/J30DisableNCQ.sh";

// Bounded copy into a fixed setting buffer: cut at its size less one.
template <size_t N>
void CopySetting(char (&szDst)[N], const char *szSrc)
{
    snprintf(szDst, N, "%s", szSrc ? szSrc : "");
}

// The banner's fixed pieces are kept scrambled in the binary and unscrambled
// one character at a time while printing, so the plain text never sits in
// memory as a whole. The scrambling runs at compile time.
constexpr unsigned char BannerKey(size_t i)
{
    return (unsigned char)(0x5C + 7 * i);
}

template <size_t N>
struct ScrambledText {
    unsigned char rgb[N];
};

template <size_t N>
constexpr ScrambledText<N - 1> Scramble(const char (&sz)[N])
{
    ScrambledText<N - 1> text{};
    for (size_t i = 0; i + 1 < N; ++i) text.rgb[i] = (unsigned char)(sz[i] ^ BannerKey(i));
    return text;
}

constexpr auto kBannerHead = Scramble("Orvane Updater (c) ");
constexpr auto kBannerTail = Scramble(", Vexa Systems. All rights reserved.");
static_assert(sizeof(kBannerHead.rgb) == 19, "first banner piece has 19 characters");
static_assert(sizeof(kBannerTail.rgb) == 36, "second banner piece has 36 characters");

template <size_t N>
void PutScrambled(const ScrambledText<N> &text)
{
    for (size_t i = 0; i < N; ++i) putchar(text.rgb[i] ^ BannerKey(i));
}

void PrintBannerAndUsage()
{
    PutScrambled(kBannerHead);
    printf("%d", BuildYear());
    PutScrambled(kBannerTail);
    putchar('\n');

    static const char *const rgszUsage[] = {
        "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
        " -g: for group update",
        " -v: specify an avaible volume for upgrade task.",
        " -x: decompress hda1.tgz to VexaUpgrade.tar, default to mv hda1.tgz to "
        "VexaUpgrade.tar.gz",
        " -d: specify an upd@ter path and check version of system on disk.",
        " -a: check the recover patch is available or not.",
        " -k: execute pre/post hook",
        " -f: update factory partition.",
        " -b: update bios.",
    };
    for (const char *szLine : rgszUsage) printf("%s\n", szLine);
    fflush(stdout);
}

// Changes into the patch directory given to -b or -f (szArg, as given on the
// command line). 0, or UPDT_ERR_PATCH_DIR. A directory that does not fit the
// setting is refused rather than cut: a cut path can name another directory,
// and -b runs a program from it.
int EnterPatchDir(const char *szArg)
{
    if (!szArg || strlen(szArg) >= sizeof(szPatchDir)) {
        int err = ENAMETOOLONG;
        VLOG(LOG_ERR, "fail to chdir, errno = %d, %s", err, strerror(err));
        return UPDT_ERR_PATCH_DIR;
    }
    if (chdir(szPatchDir) != 0) {
        int err = errno;
        VLOG(LOG_ERR, "fail to chdir, errno = %d, %s", err, strerror(err));
        return UPDT_ERR_PATCH_DIR;
    }
    return 0;
}

// The appliance's NCQ script, only in a network install. Its outcome is
// informational: only success is logged, nothing else changes the run.
void DisableNcq()
{
    if (access(kDisableNcqScript, F_OK) != 0) return;
    char szCmd[1024];
    if (!UPDTFormatCommand(szCmd, sizeof(szCmd), "%s", UPDTShellQuote(kDisableNcqScript).c_str()))
        return;
    if (UPDTShellRun(szCmd) == 0) VLOG(LOG_ERR, "Disable NCQ done");
}

}  // namespace

UPDTParseResult UPDTParseOptions(int argc, char **argv, UPDTModeFlags *pFlags, int *pBadChar)
{
    // 0 rather than 1 makes the parser forget any earlier scan completely.
    optind = 0;
    int ch;
    while ((ch = getopt(argc, argv, kOptionString)) != -1) {
        switch (ch) {
            case 'h':
                return UPDT_PARSE_HELP;
            case 'g':
                blGroupUpdate = true;
                // eMMC-boot models stage the update in memory-backed /tmp.
                if (blEmmcBoot) CopySetting(szUpgradeVolume, "/tmp");
                break;
            case 'x':
                pFlags->blDecompress = true;
                break;
            case 's':
                pFlags->blSilentFinish = true;
                break;
            case 'p':
                pFlags->blPrecheck = true;
                CopySetting(szToolPath, argc > 0 ? argv[0] : "");
                break;
            case 'v':
                CopySetting(szUpgradeVolume, optarg);
                break;
            case 'i':
                pFlags->blMigrationBackup = true;
                break;
            case 'r':
                pFlags->blSmallUpdate = true;
                CopySetting(szUpgradeVolume, optarg);
                break;
            case 'd':
                pFlags->blCheckDisk = true;
                CopySetting(szUpgradeVolume, optarg);
                break;
            case 'a':
                pFlags->blRecover = true;
                pFlags->szRecoverRootArg = optarg;
                break;
            case 'f':
                CopySetting(szPatchDir, optarg);
                return UPDT_PARSE_FACTORY;
            case 'b':
                CopySetting(szPatchDir, optarg);
                return UPDT_PARSE_BIOS;
            case 'k':
                if (strcmp(optarg, "pre") == 0) {
                    pFlags->blHookPre = true;
                } else if (strcmp(optarg, "post") == 0) {
                    pFlags->blHookPost = true;
                } else {
                    return UPDT_PARSE_BAD_HOOK;
                }
                break;
            case 'l':
                if (optarg[0] != '\0') CopySetting(szLanguage, optarg);
                break;
            default:
                if (pBadChar) *pBadChar = ch;
                return UPDT_PARSE_BAD_OPTION;
        }
    }
    return UPDT_PARSE_RUN;
}

int UPDTMain(int argc, char **argv)
{
    blEmmcBoot = VLIBCConfDefaultKeyIsYes("support_emmc_boot") == 1;

    VLOG(LOG_ERR, "Start of the updater...");
    UPDTLog("Start of the update...");

    CopySetting(szUpgradeVolume, "/volume1");
    CopySetting(szLanguage, "enu");

    int badChar = 0;
    switch (UPDTParseOptions(argc, argv, &stModeFlags, &badChar)) {
        case UPDT_PARSE_HELP:
            PrintBannerAndUsage();
            return UPDT_EXIT_OK;
        case UPDT_PARSE_BAD_OPTION:
            VLOG(LOG_ERR, "updater: invalid option [%c]", badChar);
            UPDTSetProgress('A', -21);
            return UPDT_EXIT_FAILURE;
        case UPDT_PARSE_BAD_HOOK:
            VLOG(LOG_ERR, "updater: invalid option for -k [pre/post]");
            UPDTSetProgress('A', -21);
            return UPDT_EXIT_FAILURE;
        // The parser returns as soon as it reads -b or -f, so optarg still holds
        // that option's argument, uncut.
        case UPDT_PARSE_BIOS: {
            int ret = EnterPatchDir(optarg);
            if (ret != 0) return ret;
            if (UPDTBiosUpdate() == -1) {
                VLOG(LOG_ERR, "fail to upgrade BIOS");
                return UPDT_ERR_FLASH;
            }
            return UPDT_EXIT_OK;
        }
        case UPDT_PARSE_FACTORY: {
            int ret = EnterPatchDir(optarg);
            if (ret != 0) return ret;
            return UPDTFactoryUpdate();
        }
        case UPDT_PARSE_RUN:
            break;
    }

    // Existence only: whatever "/initrd" is, its presence means a booted system.
    blNoInitrd = access(kInitrdPath, F_OK) != 0;

    if (blNoInitrd) DisableNcq();

    if (stModeFlags.blCheckDisk) {
        if (!blNoInitrd) {
            VLOG(LOG_ERR, "Bad parameters: is network install: %d", blNoInitrd ? 1 : 0);
            return UPDT_EXIT_FAILURE;
        }
        return UPDTCheckSystemOnDisk(szUpgradeVolume);
    }
    if (stModeFlags.blRecover) return UPDTCheckRecoverPatch(stModeFlags.szRecoverRootArg);
    if (blNoInitrd) return UPDTUpdate(argc > 0 ? argv[0] : "");
    if (stModeFlags.blPrecheck) return PrecheckUpdate();
    if (stModeFlags.blHookPre) return UPDTHookRun(UPDT_HOOK_KIND_PRE);
    if (stModeFlags.blHookPost) return UPDTHookRun(UPDT_HOOK_KIND_POST);
    return UPDTUpdate(argc > 0 ? argv[0] : "");
}
