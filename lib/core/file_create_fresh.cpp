// Fixed-name scratch files in world-writable directories. Whatever is at the
// name may have been put there by someone else (a link to a system file, a
// file they can still write), so it is removed and a new file made in its
// place; only then may anything, a shell redirection included, write there.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "file_rewrite_internal.h"
#include "vlibc.h"
#include "vlibc_name.h"

namespace {

// Renames szPath to a new name "<szPath>.XXXXXX" that nothing had; 0 or -1.
int MoveAside(const char *szPath, char *szAside, size_t cbAside)
{
    return VLIBIClaimUniqueName(szPath, szAside, cbAside, [szPath](const char *szName) {
        return renameat2(AT_FDCWD, szPath, AT_FDCWD, szName, RENAME_NOREPLACE) == 0 ? 0 : -1;
    });
}

}  // namespace

int VLIBCFileClearName(const char *szPath)
{
    if (!szPath || !*szPath) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    struct stat st;
    if (lstat(szPath, &st) != 0) {
        if (errno == ENOENT) return 0;
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    const bool blPlain = S_ISREG(st.st_mode) && st.st_nlink == 1;
    if (S_ISDIR(st.st_mode)) {
        char szAside[4096];
        if (MoveAside(szPath, szAside, sizeof szAside) != 0) {
            int err = errno;
            VLIBC_ERR_SET(VLIB_ERR_OPEN);
            errno = err;
            VLOG(LOG_ERR, "found a directory at %s (owner %u) and cannot move it away: %m", szPath,
                 (unsigned)st.st_uid);
            return -1;
        }
        VLOG(LOG_ERR, "found a directory at %s (owner %u); moved it to %s", szPath,
             (unsigned)st.st_uid, szAside);
        return 0;
    }
    if (unlink(szPath) != 0 && errno != ENOENT) {
        int err = errno;
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        errno = err;
        VLOG(LOG_ERR, "found %s at %s (owner %u) and cannot remove it: %m", VLIBCFileKind(&st),
             szPath, (unsigned)st.st_uid);
        return -1;
    }
    if (!blPlain)
        VLOG(LOG_ERR, "found %s at %s (owner %u); removed it", VLIBCFileKind(&st), szPath,
             (unsigned)st.st_uid);
    return 0;
}

int VLIBCFileCreateFresh(const char *szPath)
{
    if (!szPath || !*szPath) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (VLIBCFileClearName(szPath) != 0) return -1;
    int fd = open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    return fd;
}
