// Line read and write wrappers for pipes to child programs: a signal arriving
// while the call waits (a child ending, for one) must not be taken for the
// end of the program's output or a failed write. Both leave the caller's
// errno as it was.
#include <errno.h>
#include <unistd.h>

#include "vlibc.h"

namespace {
constexpr int kMaxTries = 3;
}  // namespace

// fgets retried while it returns nothing because it was interrupted. The
// buffer, or null at end of input or on failure (0x0D00 for bad arguments).
char *VLIBCProcFgets(char *szBuf, int cbBuf, FILE *fp)
{
    if (!szBuf || cbBuf < 1 || !fp) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    int savedErrno = errno;
    char *szLine = nullptr;
    for (int i = 0; i < kMaxTries; ++i) {
        errno = 0;
        szLine = fgets(szBuf, cbBuf, fp);
        if (szLine || errno != EINTR) break;
    }
    errno = savedErrno;
    return szLine;
}

// write retried while it fails because it was interrupted; a partial write is
// returned as it is. Bytes written, or -1 (0x0D00 for bad arguments, 0x0B00
// when the write failed).
ssize_t VLIBCProcWrite(int fd, const void *pBuf, size_t cb)
{
    if (!pBuf || cb == 0 || fd < 0) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    int savedErrno = errno;
    ssize_t cbWritten = -1;
    for (int i = 0; i < kMaxTries; ++i) {
        cbWritten = write(fd, pBuf, cb);
        if (cbWritten >= 0 || errno != EINTR) break;
    }
    if (cbWritten < 0) VLIBC_ERR_SET(VLIB_ERR_WRITE);
    errno = savedErrno;
    return cbWritten;
}
