// The update tool's internal declarations: run settings, status reporting,
// version descriptors, the upgrade gate and the run modes.
#ifndef UPDATER_H
#define UPDATER_H

#include "vexasdk.h"

#include <string>

// ---- run settings and entry (updater.cpp) ----

// Run settings: set at start and by the options, read everywhere after.
extern char szUpgradeVolume[32];  // default "/volume1"
extern char szPatchDir[256];
extern char szLanguage[8];        // default "enu"
extern char szToolPath[1024];
extern bool blGroupUpdate;
extern bool blEmmcBoot;
extern bool blNoInitrd;           // "/initrd" missing: a network install

// Per-run mode flags kept by the option parser (the run settings above are
// set by it too).
struct UPDTModeFlags {
    bool blCheckDisk;        // -d: check the system on disk (network install only)
    bool blRecover;          // -a: verify the recover patch under szRecoverRoot
    bool blPrecheck;         // -p: compatibility precheck
    bool blHookPre;          // -k pre
    bool blHookPost;         // -k post
    bool blSilentFinish;     // -s: the last record of a successful update says "S"
    bool blDecompress;       // -x: always decompress the root archive when staging
    bool blMigrationBackup;  // -i: system-migration backup even in a small update
    bool blSmallUpdate;      // -r: small update
    char szRecoverRoot[32];  // argument of -a
};
extern UPDTModeFlags stModeFlags;

// What the option parser asks the entry point to do next.
enum UPDTParseResult {
    UPDT_PARSE_RUN = 0,      // options read: choose the run mode
    UPDT_PARSE_HELP,         // -h: banner and usage, exit 0
    UPDT_PARSE_BIOS,         // -b DIR: szPatchDir set, BIOS update
    UPDT_PARSE_FACTORY,      // -f DIR: szPatchDir set, factory-partition update
    UPDT_PARSE_BAD_OPTION,   // unknown option or missing argument
    UPDT_PARSE_BAD_HOOK,     // -k with a value other than "pre" or "post"
};

// Parses the command line in order into the run settings and *pFlags (both
// expected at their start values). Stops at the first option that acts at
// once (-h, -b, -f) or is invalid, so later options are not read. On
// UPDT_PARSE_BAD_OPTION *pBadChar receives the parser's character ('?').
UPDTParseResult UPDTParseOptions(int argc, char **argv, UPDTModeFlags *pFlags, int *pBadChar);

// Entry point. Returns the exit status (-1 shows as 255).
int UPDTMain(int argc, char **argv);

// A run mode this build does not have yet: logs it and returns 1, so that no
// caller can take it for success.
int UPDTModeNotAvailable(const char *szMode);

// ---- shell command lines (updater_shell.cpp) ----

// Single-quotes a value for /bin/sh so that no character of it (blanks,
// quotes, $, ;, newlines) can change what the command does.
std::string UPDTShellQuote(const char *szValue);
// snprintf into a fixed command buffer. Returns false, leaving the buffer
// empty, when the text does not fit: a command line cut short is never run.
bool UPDTFormatCommand(char *szBuf, size_t cbBuf, const char *szFormat, ...)
    __attribute__((format(printf, 3, 4)));
// Runs a command line through the shell and waits for it. Its exit code;
// 128 + signal when the command was killed (a killed command has no exit
// code, but must never read as success); -1 when the shell could not run.
int UPDTShellRun(const char *szCmd);

// ---- status reporting (updater_status.cpp) ----

#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_LOG_FILE "/var/log/vexaupdate.log"

void UPDTLog(const char *szText);
int UPDTSetProgress(char letter, int value);
int UPDTWriteLockedFile(const char *szPath, const char *szText, int blWait);
int UPDTExecute(const char *szCmd);
int UPDTUmount(const char *szMountPoint);

// ---- version descriptors (updater_util.cpp) and upgrade gate (updater_gate.cpp) ----

// Update error numbers of the version reads and the gate (exit statuses).
#define UPDT_ERR_SYS_VERSION 6      // system VERSION unreadable or invalid
#define UPDT_ERR_PATCH_VERSION 7    // patch VERSION absent, unreadable, incomplete or invalid
#define UPDT_ERR_SYS_UNIQUE 8       // "unique" missing from the system's vexainfo.conf
#define UPDT_ERR_PATCH_UNIQUE 9     // "unique" missing from the patch VERSION
#define UPDT_ERR_BUILD_NOT_NEWER 10 // patch build not newer than the installed build
#define UPDT_ERR_MAJOR_TOO_OLD 13   // system or patch major version below 2
#define UPDT_ERR_NEED_STEP_RELEASE 20  // an intermediate release must be installed first

#define UPDT_VERSION_FILE "/etc.defaults/VERSION"
#define UPDT_DEFAULTS_INFO_FILE "/etc.defaults/vexainfo.conf"
#define UPDT_DEFAULT_OS_NAME "Orvane"

// What is installed: from <root>/etc.defaults/VERSION and vexainfo.conf.
// Callers zero it before GetSystemVersion.
struct UPDT_SYS_VERSION {
    int major;                    // majorversion
    int minor;                    // minorversion
    int versionNumber;            // major * 100 + minor % 100 (5.2 -> 502)
    int buildNumber;              // buildnumber
    int buildPhase;               // buildphase (0 when it starts with no digit)
    char szProductVersion[33];    // productversion, "" when missing
    char szUnique[129];           // model identifier ("unique" of vexainfo.conf)
    char szOsName[9];             // os_name, "Orvane" when missing
};

// What the patch brings: from <patch dir>/VERSION. Sizes are in KiB.
// Callers zero it before GetPatchVersion.
struct UPDT_PATCH_VERSION {
    char szUnique[129];
    char szProductVersion[33];
    int major;
    int minor;
    int buildPhase;
    int buildNumber;
    int versionNumber;               // major * 100 + minor % 100
    long long llExtractSize;         // extractsize: root archive unpacked
    long long llPackageExtractSize;  // packageextractsize
    long long llIndexdbExtractSize;  // indexdbextractsize
    long long llHdpackImgExtractSize;  // vexahdpackimgextractsize
};

// 0, or -1 with *pError set to UPDT_ERR_SYS_VERSION / UPDT_ERR_SYS_UNIQUE
// (null arguments: -1, *pError untouched). szRoot is "/" or a mounted root.
[[nodiscard]] int GetSystemVersion(const char *szRoot, UPDT_SYS_VERSION *pVer, int *pError);
// 0, or -1 with *pError set to UPDT_ERR_PATCH_VERSION / UPDT_ERR_PATCH_UNIQUE
// (null arguments: -1, *pError untouched).
[[nodiscard]] int GetPatchVersion(const char *szPatchDir, UPDT_PATCH_VERSION *pVer, int *pError);
// Whether the installed system may go straight to the patch: 0 to accept
// (logged to the update log), -1 with *pError set to UPDT_ERR_MAJOR_TOO_OLD,
// UPDT_ERR_NEED_STEP_RELEASE (message file written) or
// UPDT_ERR_BUILD_NOT_NEWER. blNoInitrd skips the minimum-version ladder;
// blNoInitrd or blSameBuild accept an equal build.
[[nodiscard]] int CheckUpgradeVersion(const UPDT_SYS_VERSION *pSys,
                                      const UPDT_PATCH_VERSION *pPatch, int blNoInitrd,
                                      int blSameBuild, int *pError);

// ---- boot and system partition (updater_boot.cpp) ----

// The -d mode: check of the system on disk against the patch in szVolume.
// Returns the exit status of the run.
int UPDTCheckSystemOnDisk(const char *szVolume);
// Mounts szDevice at "/tmpRoot" unless it is mounted there already. 0 when it
// is there afterwards; otherwise the failing command's non-zero exit code (-1
// when the command had none, e.g. killed by a signal).
int UPDTMountRootPartition(const char *szDevice);

#endif  // UPDATER_H
