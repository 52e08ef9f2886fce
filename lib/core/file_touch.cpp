// Marker files: testing for a regular file and creating an empty one.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc.h"

int VLIBCFileIsRegular(const char *szPath)
{
    struct stat st;
    if (!szPath || stat(szPath, &st) != 0) return 0;
    return S_ISREG(st.st_mode) ? 1 : 0;
}

int VLIBCFileTouch(const char *szPath)
{
    if (!szPath) {
        VLOG(LOG_ERR, "Bad parameters");
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    // An existing marker keeps its contents and times.
    if (VLIBCFileIsRegular(szPath)) return 0;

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
