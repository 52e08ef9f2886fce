// Checking boot files against the checksum list beside them: the boot
// partition after an install, or a recover patch kept for system migration.
#include "boot/boot.h"
#include "vexasdk.h"

int VEXABootVerifyPatch(const char *szDir)
{
    if (VEXACksumCheckDir(szDir) != 0) {
        VLOG(LOG_ERR, "%s(%d): fail to copy checksum file.", "VEXABootVerifyPatch", __LINE__);
        return -1;
    }
    return 0;
}
