// Appending one line to a log file (the update log is written this way): one
// unbuffered write, then a sync of the file. The sync is a best effort and
// its failure is not reported, so this promises no more than an append.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "vlibc.h"

namespace {

// Writes every byte of the vector, resuming after partial writes and signals.
bool WriteAll(int fd, struct iovec *rgIov, int nIov)
{
    while (nIov > 0) {
        ssize_t cb = writev(fd, rgIov, nIov);
        if (cb < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        while (nIov > 0 && (size_t)cb >= rgIov->iov_len) {
            cb -= (ssize_t)rgIov->iov_len;
            ++rgIov;
            --nIov;
        }
        if (nIov > 0) {
            rgIov->iov_base = static_cast<char *>(rgIov->iov_base) + cb;
            rgIov->iov_len -= (size_t)cb;
        }
    }
    return true;
}

}  // namespace

int VLIBCErrorLogSet(const char *szPath, const char *szText)
{
    if (!szPath || !szText) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    int fd = open(szPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    // Text and line feed in one write where possible, so lines appended by
    // several writers do not interleave. Written unbuffered: a full disk is
    // reported here rather than lost in a buffer flush whose result is not.
    char szLf[] = "\n";
    struct iovec rgIov[2] = {{const_cast<char *>(szText), strlen(szText)}, {szLf, 1}};
    if (!WriteAll(fd, rgIov, 2)) {
        int err = errno;
        (void)close(fd);
        errno = err;
        VLIBC_ERR_SET(VLIB_ERR_WRITE);
        return -1;
    }
    // Sync and close failures are not failures of the append itself.
    (void)fsync(fd);
    (void)close(fd);
    return 0;
}
