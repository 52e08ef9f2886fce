// Boot and system partition steps of the tool: mounting the disk's system
// partition at "/tmpRoot" and the check of the system on disk (-d), which a
// network install runs to learn whether the patch may replace what the disk
// already holds.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "common/exit_status.h"
#include "common/settings.h"
#include "common/shell.h"
#include "common/version.h"
#include "update/update.h"
#include "vexasdk.h"

namespace {

// Releases the file-system record on every return path.
class FsInfoHolder {
public:
    FsInfoHolder() = default;
    ~FsInfoHolder() { FSInfoFree(pInfo_); }
    FsInfoHolder(const FsInfoHolder &) = delete;
    FsInfoHolder &operator=(const FsInfoHolder &) = delete;
    FS_INFO **out() { return &pInfo_; }
    const FS_INFO *get() const { return pInfo_; }

private:
    FS_INFO *pInfo_ = nullptr;
};

}  // namespace

int UPDTMountRootPartition(const char *szDevice)
{
    char szCmd[1024];

    if (!UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/mkdir -p %s > /dev/null 2>&1",
                           UPDTShellQuote(UPDT_SYSTEM_ROOT).c_str())) {
        VLOG(LOG_ERR, "fail to make directory :%s", UPDT_SYSTEM_ROOT);
        return -1;
    }
    errno = 0;
    int rc = UPDTShellRun(szCmd);
    int savedErrno = errno;
    if (rc != 0 && savedErrno != EEXIST) {
        VLOG(LOG_ERR, "fail to make directory :%s", UPDT_SYSTEM_ROOT);
        return rc;
    }

    FsInfoHolder info;
    // A lookup failure only means we cannot tell: mounting again is harmless.
    if (FSInfoGet(UPDT_SYSTEM_ROOT, info.out()) == 1 && info.get() && szDevice &&
        strcmp(info.get()->szDevice, szDevice) == 0) {
        VLOG(LOG_ERR, "already mounted. dev=%s, path=%s", szDevice, UPDT_SYSTEM_ROOT);
        return 0;
    }

    if (!UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/mount %s %s",
                           UPDTShellQuote(szDevice).c_str(),
                           UPDTShellQuote(UPDT_SYSTEM_ROOT).c_str())) {
        VLOG(LOG_ERR, "mount root partition failed. devPath=%s, path=%s", szDevice ? szDevice : "",
             UPDT_SYSTEM_ROOT);
        return -1;
    }
    rc = UPDTShellRun(szCmd);
    if (rc != 0) {
        VLOG(LOG_ERR, "mount root partition failed. devPath=%s, path=%s", szDevice ? szDevice : "",
             UPDT_SYSTEM_ROOT);
    }
    return rc;
}

UPDTSystemRootMount::~UPDTSystemRootMount()
{
    (void)UPDTUmount(UPDT_SYSTEM_ROOT);
}

int UPDTSystemRootMount::Mount()
{
    char szDevPath[32] = "";
    if (VEXADiskSysDevicePathGet(szDevPath, sizeof(szDevPath)) != 0 ||
        UPDTMountRootPartition(szDevPath) != 0) {
        VLOG(LOG_ERR, "fail to mount root partition at %s", UPDT_SYSTEM_ROOT);
        return -1;
    }
    return 0;
}

int UPDTCheckSystemOnDiskGate(UPDTSystemRootMount &root, const UPDT_PATCH_VERSION *pPatch,
                              const char *szPatchDir, int blNoInitrd)
{
    if (root.Mount() != 0) return UPDT_ERR_MOUNT_ROOT;

    UPDT_SYS_VERSION sys;
    memset(&sys, 0, sizeof(sys));
    int error = -1;
    // An empty or foreign disk has no system to protect: nothing to compare.
    if (GetSystemVersion(UPDT_SYSTEM_ROOT, &sys, &error) != 0) return 0;

    UPDT_PATCH_VERSION patch;
    if (!pPatch) {
        memset(&patch, 0, sizeof(patch));
        // Stays -1 unless the read names a cause, so a refusal never reads as 0.
        error = -1;
        if (GetPatchVersion(szPatchDir, &patch, &error) != 0) return error;
        pPatch = &patch;
    }

    error = -1;
    if (CheckUpgradeVersion(&sys, pPatch, blNoInitrd, 1, &error) != 0) return error;
    return 0;
}

int UPDTCheckSystemOnDisk(const char *szVolume)
{
    UPDTSystemRootMount root;
    return UPDTCheckSystemOnDiskGate(root, nullptr, szVolume, blNoInitrd ? 1 : 0);
}
