// The upgrade gate: may the installed system go straight to the patch?
// Old systems must first pass through an intermediate release (the user is
// told which one in the message file); otherwise the patch build must be
// newer than the installed one, or equal where reinstalling is allowed.
#include "common/exit_status.h"
#include "common/report.h"
#include "common/settings.h"
#include "common/version.h"
#include "vexasdk.h"

#include <stdio.h>

namespace {

// Systems up to this build must climb the minimum-version ladder.
constexpr int kLastLadderBuild = 7320;

// The release to install first, by system version number and build.
const char *LadderMessage(int versionNumber, int buildNumber)
{
    if (versionNumber <= 200) return "Please upgrade to Orvane 2.1 first.";
    if (versionNumber <= 402) return "Please upgrade to Orvane 4.3 first.";
    if (versionNumber <= 499) return "Please upgrade to Orvane 5.0 first.";
    if (buildNumber <= 5564) return "Please upgrade to Orvane 5.2-5565 first.";
    return "Please upgrade to Orvane 6.0-7321 first.";
}

}  // namespace

int CheckUpgradeVersion(const UPDT_SYS_VERSION *pSys, const UPDT_PATCH_VERSION *pPatch,
                        int blNoInitrd, int blSameBuild, int *pError)
{
    if (pSys == nullptr || pPatch == nullptr || pError == nullptr) {
        VLOG(LOG_ERR, "bad parameters");
        return -1;
    }
    if (pSys->major < 2 || pPatch->major < 2) {
        VLOG(LOG_ERR, "orgMajorVersion=%d, patch version: %d", pSys->major, pPatch->major);
        *pError = UPDT_ERR_MAJOR_TOO_OLD;
        return -1;
    }

    // A network install rewrites the system anyway: no intermediate release.
    if (!blNoInitrd && pSys->buildNumber <= kLastLadderBuild) {
        VLOG(LOG_ERR, "orgOrvaneVersion=%d", pSys->versionNumber);
        const char *szMessage = LadderMessage(pSys->versionNumber, pSys->buildNumber);
        if (VLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, "extramsg", szMessage, "%s=\"%s\"\n") != 1) {
            VLOG(LOG_ERR, "Failed to VLIBCFileSetKeyValue" VLIB_ERR_FMT, VLIB_ERR_ARGS);
        }
        *pError = UPDT_ERR_NEED_STEP_RELEASE;
        return -1;
    }

    VLOG(LOG_ERR, "orgBuildNumber = %d, newBuildNumber=%d", pSys->buildNumber,
         pPatch->buildNumber);
    bool blEqualAllowed = blNoInitrd || blSameBuild;
    bool blAccept = blEqualAllowed ? pPatch->buildNumber >= pSys->buildNumber
                                   : pPatch->buildNumber > pSys->buildNumber;
    if (!blAccept) {
        *pError = UPDT_ERR_BUILD_NOT_NEWER;
        return -1;
    }

    char szLine[1024];
    if (pSys->szProductVersion[0] != '\0') {
        snprintf(szLine, sizeof(szLine), "Upgrade from version %s.%d to version %s.%d",
                 pSys->szProductVersion, pSys->buildNumber, pPatch->szProductVersion,
                 pPatch->buildNumber);
    } else {
        snprintf(szLine, sizeof(szLine), "Upgrade from version %d.%d.%d.%d to version %s.%d",
                 pSys->major, pSys->minor, pSys->buildPhase, pSys->buildNumber,
                 pPatch->szProductVersion, pPatch->buildNumber);
    }
    UPDTLog(szLine);
    return 0;
}
