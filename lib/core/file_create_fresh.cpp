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

#include "vlibc.h"
#include "vlibc_name.h"

namespace {

// Renames szPath to a new name "<szPath>.XXXXXX" that nothing had; 0 or -1.
int MoveAside(const char *szPath, char *szAside, size_t cbAside)
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    int cch = snprintf(szAside, cbAside, "%s.XXXXXX", szPath);
    if (cch < 0 || (size_t)cch >= cbAside) {
        errno = ENAMETOOLONG;
        return -1;
    }
    unsigned long long seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != (ssize_t)sizeof seed)
        seed = (unsigned long long)getpid() * 2654435761ULL ^ (unsigned long long)time(nullptr);
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (int i = 0; i < 6; ++i) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            szAside[cch - 6 + i] = kChars[(seed >> 33) % (sizeof kChars - 1)];
        }
        if (renameat2(AT_FDCWD, szPath, AT_FDCWD, szAside, RENAME_NOREPLACE) == 0) return 0;
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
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
