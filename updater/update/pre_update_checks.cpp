// The pre-update checks: CheckPackageSize, which a whole update runs before
// it touches anything. It reads the patch's version, then applies the space
// checks (space.cpp), the upgrade gate and the model check, and in a network
// install the gate against the system on disk as well. The first refusal
// ends the checks with its update error number.
#include <stdio.h>
#include <string.h>

#include "common/exit_status.h"
#include "common/report.h"
#include "common/settings.h"
#include "common/version.h"
#include "update/update.h"
#include "vexasdk.h"

namespace {

const char kSystemVolumeMessage[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore "
    "to factory default.";

// Systems up to this build also need room on a data volume.
constexpr int kVolumeTestBuildLimit = 7277;

// The volume test of the update: a refusal names the megabytes needed in the
// message file. 0 or 16.
int CheckDataVolumes(const UPDT_PATCH_VERSION *pPatch)
{
    static const char kFunc[] = "CheckPackageSize";
    long long needed = 0;
    int test = UPDTDataVolumeTest(pPatch, kFunc, &needed);
    if (test == 1) {
        char szMsg[256];
        snprintf(szMsg, sizeof(szMsg),
                 "Insufficient capacity for update. Please make sure the volume has at "
                 "least %.2f MB available.",
                 (double)(needed / 1024 + 1));
        UPDTSetMessage(szMsg);
    }
    int result = test == 0 ? 0 : -1;
    VLOG(LOG_ERR, "%s, err=%d", kFunc, result);
    return result == 0 ? 0 : UPDT_ERR_NO_SPACE;
}

// The checks; in a network install (pRoot given) the last of them mounts the
// system on disk through pRoot.
int CheckAll(UPDT_PATCH_VERSION *pPatch, UPDTSystemRootMount *pRoot)
{
    const int blNoInitrd = pRoot ? 1 : 0;
    int error = UPDT_ERR_PATCH_VERSION;
    if (GetPatchVersion(szPatchDir, pPatch, &error) != 0) return error;

    if (!CheckSystemPartitionSize(pPatch->llExtractSize)) {
        UPDTSetMessage(kSystemVolumeMessage);
        return UPDT_ERR_NO_SPACE;
    }

    UPDT_SYS_VERSION sys;
    memset(&sys, 0, sizeof(sys));
    error = UPDT_ERR_SYS_VERSION;
    if (GetSystemVersion("/", &sys, &error) != 0) return error;

    error = UPDT_ERR_BUILD_NOT_NEWER;
    if (CheckUpgradeVersion(&sys, pPatch, blNoInitrd, 0, &error) != 0) return error;

    if (strncmp(sys.szUnique, pPatch->szUnique, 128) != 0) {
        VLOG(LOG_ERR, "Org Unique = [%s], New Unique=[%s]", sys.szUnique, pPatch->szUnique);
        return UPDT_ERR_MODEL_MISMATCH;
    }

    if (sys.buildNumber <= kVolumeTestBuildLimit) {
        int ret = CheckDataVolumes(pPatch);
        if (ret != 0) return ret;
    }

    if (!pRoot) return 0;

    // A network install replaces whatever the disk holds: the gate also
    // guards the system found there.
    return UPDTCheckSystemOnDiskGate(*pRoot, pPatch, nullptr, blNoInitrd);
}

}  // namespace

int CheckPackageSize(int blNoInitrd, UPDT_PATCH_VERSION *pPatch)
{
    if (!pPatch) return UPDT_ERR_PATCH_VERSION;
    memset(pPatch, 0, sizeof(*pPatch));
    if (!blNoInitrd) return CheckAll(pPatch, nullptr);
    // "/tmpRoot" is given back whatever the checks decide, also when they
    // stop before they mount it.
    UPDTSystemRootMount root;
    return CheckAll(pPatch, &root);
}
