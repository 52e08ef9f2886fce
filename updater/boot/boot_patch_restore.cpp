// Putting the boot partition back as it was before the install: each boot
// file the patch brought is copied back from "vexab@ckup", or removed when
// no backup exists because the partition did not have it. Each file is
// replaced whole, as the install does. Every entry is
// tried even after one fails, so that as much as possible is old again.
#include <errno.h>
#include <unistd.h>

#include <string>

#include "boot/boot.h"
#include "common/settings.h"
#include "vexasdk.h"

namespace {

// 0 when the entry is in its old state afterwards.
int RestoreEntry(const VEXA_BOOT_IMAGE &entry)
{
    const std::string source =
        std::string(szUpgradeVolume) + "/" + UPDT_BOOT_BACKUP_DIR + "/" + entry.szName;
    const std::string target = std::string(VEXA_BOOT_MOUNT_POINT) + "/" + entry.szName;

    if (access(source.c_str(), F_OK) == 0) {
        int rc = UPDTBootReplaceFile(source.c_str(), entry.szName);
        VLOG(LOG_ERR, "Copying file [%s] as [%s], result[%d]", source.c_str(), target.c_str(), rc);
        return rc;
    }

    // No backup: the boot partition did not have the file before. One that
    // is not there now either (the patch brought it, the install removed or
    // never wrote it) is already as it was.
    int rc = unlink(target.c_str());
    if (rc != 0 && errno == ENOENT) rc = 0;
    VLOG(LOG_ERR, "Removing file [%s], result[%d]", target.c_str(), rc);
    return rc;
}

}  // namespace

int VEXABootRestorePatch(VEXA_BOOT_IMAGE *pTable, int count)
{
    if (!pTable || count < 0) return -1;

    bool blFailed = false;
    for (int i = 0; i < count; ++i) {
        const VEXA_BOOT_IMAGE &entry = pTable[i];
        if (entry.blInPatch != 1) {
            VLOG(LOG_ERR, "Skip restoring [%s]", entry.szName);
            continue;
        }
        VLOG(LOG_ERR, "Restoring [%s]", entry.szName);
        if (RestoreEntry(entry) != 0) {
            VLOG(LOG_ERR, "Restore [%s] fail, remove it from vexaboot", entry.szName);
            blFailed = true;
        }
    }
    return blFailed ? -1 : 0;
}
