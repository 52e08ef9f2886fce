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

const char *UPDTLadderRelease(int versionNumber, int buildNumber)
{
    if (versionNumber <= 200) return "2.1";
    if (versionNumber <= 402) return "4.3";
    if (versionNumber <= 499) return "5.0";
    if (buildNumber <= 5564) return "5.2-5565";
    return "6.0-7321";
}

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
    if (!blNoInitrd && pSys->buildNumber <= UPDT_LADDER_LAST_BUILD) {
        VLOG(LOG_ERR, "orgOrvaneVersion=%d", pSys->versionNumber);
        char szMessage[128];
        snprintf(szMessage, sizeof(szMessage), "Please upgrade to Orvane %s first.",
                 UPDTLadderRelease(pSys->versionNumber, pSys->buildNumber));
        UPDTSetMessage(szMessage);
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
