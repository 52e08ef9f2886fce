// Replacing one file on the boot partition so that, whenever the copy stops
// (a failed copy, a killed run, a power cut), the file holds either its old
// bytes or its new ones: the copy is written under a temporary name on the
// same partition, flushed, and renamed over the old file. Copying straight
// over the file would truncate a working kernel first.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "updater.h"

int UPDTBootReplaceFile(const char *szSource, const char *szName)
{
    if (!szSource || !*szSource || !szName || !*szName || strchr(szName, '/')) return -1;

    const std::string target = std::string(VEXA_BOOT_MOUNT_POINT) + "/" + szName;
    const std::string temp = std::string(VEXA_BOOT_MOUNT_POINT) + "/." + szName + ".new";
    char szCmd[4096];
    int rc = -1;
    if (UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/cp -f %s %s",
                          UPDTShellQuote(szSource).c_str(), UPDTShellQuote(temp.c_str()).c_str()))
        rc = UPDTShellRun(szCmd);
    if (rc != 0) {
        VLOG(LOG_ERR, "Cmd [%s] fail, ret = %d", szCmd, rc);
        (void)unlink(temp.c_str());
        return rc > 0 ? rc : -1;
    }

    // The new bytes must be on the partition before the name points at them.
    int fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        int err = errno;
        if (fd >= 0) (void)close(fd);
        VLOG(LOG_ERR, "failed to flush %s, errno = %d, %s", temp.c_str(), err, strerror(err));
        (void)unlink(temp.c_str());
        return -1;
    }
    (void)close(fd);

    if (rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        VLOG(LOG_ERR, "failed to rename %s to %s, errno = %d, %s", temp.c_str(), target.c_str(),
             err, strerror(err));
        (void)unlink(temp.c_str());
        return -1;
    }
    return 0;
}
