// Marker files: testing for a regular file and creating an empty one; what
// stands at a name, in words.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc.h"
#include "vlibc_name.h"

int VLIBCFileIsRegular(const char *szPath)
{
    struct stat st;
    if (!szPath || stat(szPath, &st) != 0) return 0;
    return S_ISREG(st.st_mode) ? 1 : 0;
}

const char *VLIBCFileKind(const struct stat *pSt)
{
    if (S_ISLNK(pSt->st_mode)) return "a symbolic link";
    if (S_ISDIR(pSt->st_mode)) return "a directory";
    if (S_ISFIFO(pSt->st_mode)) return "a FIFO";
    if (S_ISCHR(pSt->st_mode) || S_ISBLK(pSt->st_mode)) return "a device";
    if (S_ISSOCK(pSt->st_mode)) return "a socket";
    if (S_ISREG(pSt->st_mode) && pSt->st_nlink > 1) return "a file with further hard links";
    return "a file";
}

int VLIBCFileIsMarker(const char *szPath)
{
    struct stat st;
    if (!szPath || lstat(szPath, &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return 1;
    // Markers are made only as regular files: anything else at the name
    // (a link, above all) was put there by someone else, and says nothing.
    VLOG(LOG_ERR, "found %s at %s (owner %u): not taken as a marker", VLIBCFileKind(&st), szPath,
         (unsigned)st.st_uid);
    return 0;
}

int VLIBCFileTouch(const char *szPath)
{
    if (!szPath) {
        VLOG(LOG_ERR, "Bad parameters");
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    // An existing marker keeps its contents and times. The name itself is
    // looked at: a link, even to a regular file, is no marker of ours.
    struct stat stName;
    if (lstat(szPath, &stName) == 0) {
        if (S_ISREG(stName.st_mode)) return 0;
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        VLOG(LOG_ERR, "found %s at %s (owner %u): no marker made", VLIBCFileKind(&stName), szPath,
             (unsigned)stName.st_uid);
        errno = EEXIST;
        return -1;
    }

    // No O_TRUNC: a file that appears after the check above is not emptied.
    // O_NONBLOCK: a FIFO at the path must fail here rather than hang the run
    // waiting for a reader. O_NOFOLLOW: markers live in world-writable /tmp,
    // and a dangling link there would make us create its target.
    int fd =
        open(szPath, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0644);
    int err = errno;
    bool blRegular = false;
    if (fd >= 0) {
        struct stat st;
        blRegular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        (void)close(fd);
        // Opening a device or FIFO succeeds without leaving a marker file.
        err = EEXIST;
    }
    if (!blRegular) {
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        errno = err;
        VLOG(LOG_ERR, "file exist: %s, errno=%m", szPath);
        return -1;
    }
    return 0;
}
