// Replacing one file on the boot partition so that, whenever the copy stops
// (a failed copy, a killed run, a power cut), the file holds either its old
// bytes or its new ones: the copy is written under a temporary name on the
// same partition, flushed, and renamed over the old file, and the rename is
// flushed before the next file is written. Copying straight over the file
// would truncate a working kernel first.
//
// A partition without room for the old and the new file side by side still
// gets the file, written over the old one as before: the backup folder holds
// the old set, and refusing would stop every update (and every rollback) of
// such a partition.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "updater.h"

namespace {

// Whether the partition lacks room for a second copy of szSource beside the
// file it replaces (so that only writing in place can work).
bool NoRoomBeside(const char *szSource)
{
    struct stat st;
    struct statvfs vfs;
    if (stat(szSource, &st) != 0 || statvfs(VEXA_BOOT_MOUNT_POINT, &vfs) != 0) return false;
    const unsigned long long ullFree = (unsigned long long)vfs.f_bavail * vfs.f_frsize;
    return ullFree < (unsigned long long)st.st_size;
}

// "/bin/cp -f <source> <dest>": 0, the copy's positive exit code, or -1.
int Copy(const char *szSource, const std::string &dest)
{
    char szCmd[4096] = "";
    int rc = -1;
    if (UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/cp -f %s %s", UPDTShellQuote(szSource).c_str(),
                          UPDTShellQuote(dest.c_str()).c_str()))
        rc = UPDTShellRun(szCmd);
    if (rc != 0) VLOG(LOG_ERR, "Cmd [%s] fail, ret = %d", szCmd, rc);
    return rc > 0 ? rc : (rc == 0 ? 0 : -1);
}

}  // namespace

int UPDTBootReplaceFile(const char *szSource, const char *szName)
{
    if (!szSource || !*szSource || !szName || !*szName || strchr(szName, '/')) return -1;

    const std::string target = std::string(VEXA_BOOT_MOUNT_POINT) + "/" + szName;
    const std::string temp = std::string(VEXA_BOOT_MOUNT_POINT) + "/." + szName + ".new";
    int rc = Copy(szSource, temp);
    if (rc != 0) {
        (void)unlink(temp.c_str());
        if (NoRoomBeside(szSource)) {
            VLOG(LOG_ERR, "no room for a second copy of %s on %s; writing it in place", szName,
                 VEXA_BOOT_MOUNT_POINT);
            return Copy(szSource, target);
        }
        return rc;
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

    // The new name must be on the partition before anything else is written
    // there: the old file's blocks are free from the rename on, and a later
    // file given them would show through the old name after a power cut.
    fd = open(VEXA_BOOT_MOUNT_POINT, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        int err = errno;
        if (fd >= 0) (void)close(fd);
        VLOG(LOG_ERR, "failed to flush %s, errno = %d, %s", VEXA_BOOT_MOUNT_POINT, err, strerror(err));
        return -1;
    }
    (void)close(fd);
    return 0;
}
