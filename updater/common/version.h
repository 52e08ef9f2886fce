// Version descriptors of the installed system and of the patch, and the
// upgrade gate that decides whether one may go straight to the other.
#ifndef UPDATER_COMMON_VERSION_H
#define UPDATER_COMMON_VERSION_H

#include "vexasdk.h"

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
// Small update: the running system and the patch are for the same model.
// 0 passed, -1 not.
int UPDTCheckSmallUpdateUnique(void);

// Systems up to this build must first install an intermediate release
// (except in a network install, which rewrites the system anyway).
#define UPDT_LADDER_LAST_BUILD 7320
// The intermediate release a system must install first, by its version
// number and build: "2.1", "4.3", "5.0", "5.2-5565" or "6.0-7321".
const char *UPDTLadderRelease(int versionNumber, int buildNumber);
// Whether the installed system may go straight to the patch: 0 to accept
// (logged to the update log), -1 with *pError set to UPDT_ERR_MAJOR_TOO_OLD,
// UPDT_ERR_NEED_STEP_RELEASE (message file written) or
// UPDT_ERR_BUILD_NOT_NEWER. blNoInitrd skips the minimum-version ladder;
// blNoInitrd or blSameBuild accept an equal build.
[[nodiscard]] int CheckUpgradeVersion(const UPDT_SYS_VERSION *pSys,
                                      const UPDT_PATCH_VERSION *pPatch, int blNoInitrd,
                                      int blSameBuild, int *pError);

#endif  // UPDATER_COMMON_VERSION_H
