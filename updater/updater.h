// The update tool's internal declarations: run settings, status reporting,
// version descriptors, the upgrade gate and the run modes.
#ifndef UPDATER_H
#define UPDATER_H

#include "updater_exit_status.h"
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
    bool blRecover;          // -a: verify the recover patch under szRecoverRootArg
    bool blPrecheck;         // -p: compatibility precheck
    bool blHookPre;          // -k pre
    bool blHookPost;         // -k post
    bool blSilentFinish;     // -s: the last record of a successful update says "S"
    bool blDecompress;       // -x: always decompress the root archive when staging
    bool blMigrationBackup;  // -i: system-migration backup even in a small update
    bool blSmallUpdate;      // -r: small update
    const char *szRecoverRootArg;  // argument of -a as given, uncut (it lives in argv)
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

#define UPDT_VERSION_FILE "/etc.defaults/VERSION"
#define UPDT_DEFAULTS_INFO_FILE VLIB_DEFAULTS_INFO_CONF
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
// is there afterwards; otherwise the failing command's result as
// UPDTShellRun gives it: its exit code, 128 + the signal when it was killed,
// -1 when the shell could not run it or the command line did not fit.
int UPDTMountRootPartition(const char *szDevice);

// ---- boot images (updater_boot_patch_*.cpp, updater_boot_{remove,replace}_file.cpp) ----
//
// The operations below that work on the boot partition expect it unlocked
// (mounted at VEXA_BOOT_MOUNT_POINT) and the patch directory as the working
// directory, so that patch file names are relative names.

#define UPDT_BOOT_BACKUP_DIR "vexab@ckup"  // in the upgrade volume
#define UPDT_BOOT_IMAGE_COUNT 8

// One boot file: its name on the boot partition and in the patch.
struct VEXA_BOOT_IMAGE {
    char szName[64];                // on the boot partition; key of its checksum line
    char szPatchFile[64];           // in the patch directory
    unsigned long long ullSize;     // allocated bytes (blocks x 512), set by init
    int blInPatch;                  // 1 when the patch holds the file, set by init
    int blRequired;                 // 1 when the patch must hold the file
};

// The eight boot files in their fixed order; copied into a working table at
// the start of every flash update.
extern const VEXA_BOOT_IMAGE gBootImageTemplate[UPDT_BOOT_IMAGE_COUNT];

// Describes the patch's boot files. 0, or -1 when a required one is missing
// or a file cannot be examined (nothing is changed).
[[nodiscard]] int VEXABootInitPatch(VEXA_BOOT_IMAGE *pTable, int count);
// Saves the boot partition's copies of the patch's boot files in
// <upgrade volume>/vexab@ckup. 0, or -1 (folder or a required copy failed).
[[nodiscard]] int VEXABootBackupPatch(VEXA_BOOT_IMAGE *pTable, int count);
// Writes the patch's boot files to the boot partition (or removes those that
// do not belong there) and, unless blSmallUpdate, a new checksum list made
// of the patch's lines for them. 0; -1 when a step fails; the update error
// number when a version descriptor cannot be read.
[[nodiscard]] int VEXABootInstallPatch(VEXA_BOOT_IMAGE *pTable, int count, int blSmallUpdate);
// Puts every boot file of the patch back as the backup has it (a file
// without backup did not exist before and is removed). Goes through every
// entry; 0, or -1 when any of them failed.
[[nodiscard]] int VEXABootRestorePatch(VEXA_BOOT_IMAGE *pTable, int count);
// Checks szDir against its checksum list. 0 or -1.
[[nodiscard]] int VEXABootVerifyPatch(const char *szDir);
// Replaces VEXA_BOOT_MOUNT_POINT/szName with a copy of szSource, through a
// temporary name on the partition so that the file is always either old or
// new, keeping the old file's mode. 0; the copy's positive exit code; -1
// otherwise. The old file is untouched on failure, unless the partition had
// no room for the copy beside it and it was written in place. *pCopyCmd
// (when given) is the copy command that ran last ("" when none did).
[[nodiscard]] int UPDTBootReplaceFile(const char *szSource, const char *szName, std::string *pCopyCmd = nullptr);
// Removes one file from the boot partition, unlocking and locking it around
// the removal. 0 when the file is gone or was never there; the removal's
// positive exit code; -1 when the partition cannot be unlocked.
[[nodiscard]] int UPDTBootRemoveFile(const char *szName);

// ---- recover patch (updater_migration.cpp) ----

#define UPDT_RECOVER_PATCH_DIR "/.vexa/patch"  // under a system root

// Keeps the patch's files and their checksum lines in "/tmpRoot/.vexa/patch"
// on the disk's system partition; "/tmpRoot" is unmounted afterwards. 0 or -1.
int UPDTBackupForMigration(void);
// The -a mode: verifies <szRoot>/.vexa/patch. The exit status, 0 or -1.
int UPDTCheckRecoverPatch(const char *szRoot);

// ---- compatibility precheck (updater_precheck.cpp) ----

#define UPDT_REASON_FILE "/tmp/customized_reason"

// The -p mode: writes the reason file from the patch's strings file (tool
// directory of szToolPath, szLanguage). 0 nothing to report (or the passive
// node of a high-availability pair), 62 a reason was written or the check
// failed.
int PrecheckUpdate(void);
// Whether some internal data volume has more than twice the patch's package
// size free (or there is no internal volume): 0; -1 otherwise or when the
// volumes cannot be listed.
int CheckPackageSizeFullVolume(const UPDT_PATCH_VERSION *pPatch);
// Fills a patch text's one "%s" (its first) with szValue into szOut, cut to
// cbOut - 1 characters. The template is never a format: every other byte,
// "%" included, is copied as it is.
void UPDTSubstituteTemplate(const char *szTemplate, const char *szValue, char *szOut, size_t cbOut);
// Replaces line feeds by blanks in place: a reason-file value is one line.
void UPDTReasonOneLine(char *szText);

#endif  // UPDATER_H
