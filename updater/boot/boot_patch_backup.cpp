// Saving the boot partition's current boot files before they are replaced:
// each file the patch brings is copied into "vexab@ckup" on the upgrade
// volume, from where a failed update puts it back. The copies are on the
// volume's disk before the install may write the boot partition.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "boot/boot.h"
#include "common/settings.h"
#include "common/shell.h"
#include "vexasdk.h"

namespace {

// EEXIST as an exit code: the folder is there already, which is all we need.
constexpr int kExitExists = 17;

// The install overwrites the boot partition next; a power cut after that
// must find the old set on the upgrade volume's disk, not only in its page
// cache. Flushing the whole file system also commits the folder's own entry
// and those of the copies.
int FlushBackup(const std::string &folder)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || syncfs(fd) != 0) {
        int err = errno;
        if (fd >= 0) (void)close(fd);
        VLOG(LOG_ERR, "failed to flush the backup in %s, errno = %d, %s", folder.c_str(), err,
             strerror(err));
        return -1;
    }
    (void)close(fd);
    return 0;
}

}  // namespace

int VEXABootBackupPatch(VEXA_BOOT_IMAGE *pTable, int count)
{
    if (!pTable || count < 0) return -1;

    const std::string folder = std::string(szUpgradeVolume) + "/" + UPDT_BOOT_BACKUP_DIR;
    char szCmd[4096];
    int rc = -1;
    if (UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/mkdir -p %s",
                          UPDTShellQuote(folder.c_str()).c_str()))
        rc = UPDTShellRun(szCmd);
    if (rc != 0 && rc != kExitExists) {
        VLOG(LOG_ERR, "fail to create %s.", UPDT_BOOT_BACKUP_DIR);
        return -1;
    }

    // A run stopped during its install leaves a boot partition that fails
    // its own checksum list, and the only complete copy of the old images in
    // the folder. Copying the partition over that copy would leave a failing
    // update nothing sound to roll back to, so the folder is kept.
    if (VEXACksumCheckDir(VEXA_BOOT_MOUNT_POINT) != 0 && VEXACksumCheckDir(folder.c_str()) == 0) {
        VLOG(LOG_ERR, "boot partition fails its checksum list; keeping the backup in %s",
             folder.c_str());
        return FlushBackup(folder);
    }

    for (int i = 0; i < count; ++i) {
        const VEXA_BOOT_IMAGE &entry = pTable[i];
        if (entry.blInPatch != 1) continue;
        const std::string source = std::string(VEXA_BOOT_MOUNT_POINT) + "/" + entry.szName;
        rc = -1;
        if (UPDTFormatCommand(szCmd, sizeof(szCmd), "cp -f %s %s",
                              UPDTShellQuote(source.c_str()).c_str(),
                              UPDTShellQuote(folder.c_str()).c_str()))
            rc = UPDTShellRun(szCmd);
        // An optional file may simply not be on the boot partition yet; one
        // that is there must be saved, or a rollback would remove it.
        if (rc != 0 && (entry.blRequired || access(source.c_str(), F_OK) == 0)) {
            VLOG(LOG_ERR, "fail to backup images. %s", szCmd);
            return -1;
        }
    }
    return FlushBackup(folder);
}
