// Fixed-name scratch files in world-writable directories. Whatever is at the
// name may have been put there by someone else (a link to a system file, a
// file they can still write), so it is removed and a new file made in its
// place; only then may anything, a shell redirection included, write there.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "vlibc.h"

int VLIBCFileCreateFresh(const char *szPath)
{
    if (!szPath || !*szPath) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (unlink(szPath) != 0 && errno != ENOENT) {
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    int fd = open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    return fd;
}
