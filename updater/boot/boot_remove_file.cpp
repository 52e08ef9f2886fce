// Removing one obsolete file from the boot partition, under the boot lock
// (held for the function, given back on every return).
#include <sys/stat.h>

#include <string>

#include "boot/boot.h"
#include "common/shell.h"
#include "vexasdk.h"

int UPDTBootRemoveFile(const char *szName)
{
    if (!szName || !*szName) return -1;

    UPDTPartitionHold boot;
    if (boot.Unlock() != 0) {
        VLOG(LOG_ERR, "Failed to mount boot partition");
        return -1;
    }

    int result = 0;
    const std::string path = std::string(VEXA_BOOT_MOUNT_POINT) + "/" + szName;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        char szCmd[4096];
        int rc = -1;
        if (UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/rm -f %s",
                              UPDTShellQuote(path.c_str()).c_str()))
            rc = UPDTShellRun(szCmd);
        if (rc != 0) {
            VLOG(LOG_ERR, "Failed to remove file:%s, Err[%d]", path.c_str(), rc);
            // Positive whatever went wrong: negative tells the caller that the
            // partition was never unlocked.
            result = rc > 0 ? rc : 1;
        }
    }

    return result;
}
