// Replacing one file on the boot partition so that, whenever the copy stops
// (a failed copy, a killed run, a power cut), the file holds either its old
// bytes or its new ones: the copy is written under a temporary name on the
// same partition, flushed, and renamed over the old file, and the rename is
// flushed before the next file is written. Copying straight over the file
// would truncate a working kernel first.
//
// A partition without room for the old and the new file side by side (the
// copy beside failed for want of room) still gets the file, written over the
// old one as before: the backup folder holds the old set, and refusing would
// stop every update (and every rollback) of such a partition. The new file
// keeps the old one's mode, as a copy over it would.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "boot/boot.h"
#include "common/shell.h"
#include "vexasdk.h"

namespace {

struct CopyResult {
    int rc = -1;             // 0, the copy's positive exit code, or -1
    bool blNoRoom = false;   // it failed for want of room (blocks, inodes or quota)
    std::string cmd;         // the command that ran
};

// "/bin/cp -f <source> <dest>", its messages read back so that a copy that
// ran out of room can be told from one that failed otherwise: only the
// copy's own error says so, as free blocks alone cannot (a new file also
// needs an inode and indirect blocks).
CopyResult Copy(const char *szSource, const std::string &dest)
{
    CopyResult r;
    char szCmd[4096] = "";
    if (!UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/cp -f %s %s", UPDTShellQuote(szSource).c_str(),
                           UPDTShellQuote(dest.c_str()).c_str())) {
        VLOG(LOG_ERR, "Cmd [%s] fail, ret = %d", szCmd, -1);
        return r;
    }
    r.cmd = szCmd;
    const std::string withMessages = r.cmd + " 2>&1";
    FILE *fp = popen(withMessages.c_str(), "r");
    if (fp) {
        std::string out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) out.append(buf, n);
        const int status = pclose(fp);
        if (status != -1 && WIFEXITED(status)) r.rc = WEXITSTATUS(status);
        else if (status != -1 && WIFSIGNALED(status)) r.rc = 128 + WTERMSIG(status);
        // The tool runs without a locale: cp's messages are this C library's.
        r.blNoRoom = r.rc != 0 && (out.find(strerror(ENOSPC)) != std::string::npos ||
                                   out.find(strerror(EDQUOT)) != std::string::npos);
    }
    if (r.rc != 0) VLOG(LOG_ERR, "Cmd [%s] fail, ret = %d", szCmd, r.rc);
    return r;
}

}  // namespace

int UPDTBootReplaceFile(const char *szSource, const char *szName, std::string *pCopyCmd)
{
    if (pCopyCmd) pCopyCmd->clear();
    if (!szSource || !*szSource || !szName || !*szName || strchr(szName, '/')) return -1;

    const std::string target = std::string(VEXA_BOOT_MOUNT_POINT) + "/" + szName;
    const std::string temp = std::string(VEXA_BOOT_MOUNT_POINT) + "/." + szName + ".new";
    CopyResult copy = Copy(szSource, temp);
    if (pCopyCmd) *pCopyCmd = copy.cmd;
    if (copy.rc != 0) {
        (void)unlink(temp.c_str());
        if (copy.blNoRoom) {
            VLOG(LOG_ERR, "no room for a second copy of %s on %s; writing it in place", szName,
                 VEXA_BOOT_MOUNT_POINT);
            copy = Copy(szSource, target);
            if (pCopyCmd) *pCopyCmd = copy.cmd;
        }
        return copy.rc > 0 ? copy.rc : (copy.rc == 0 ? 0 : -1);
    }

    // A copy over the old file would have kept its mode; other programs
    // read these files.
    struct stat st;
    if (stat(target.c_str(), &st) == 0 && chmod(temp.c_str(), st.st_mode & 07777) != 0) {
        int err = errno;
        VLOG(LOG_ERR, "failed to keep the mode of %s, errno = %d, %s", target.c_str(), err, strerror(err));
        (void)unlink(temp.c_str());
        return -1;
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
