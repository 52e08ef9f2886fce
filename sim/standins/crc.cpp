/*
 * Computes zlib's CRC-32 and byte count, either of an open descriptor read to its end in 1 MiB
 * blocks or of a file opened by path.
 */
#include "crc.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <vector>

namespace applsim {

bool CrcOfFd(int fd, unsigned long *crc, long long *bytes)
{
    std::vector<unsigned char> buf(1 << 20);
    uLong c = crc32(0L, Z_NULL, 0);
    long long total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        // A read interrupted by a signal is retried rather than reported as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        c = crc32(c, buf.data(), static_cast<uInt>(n));
        total += n;
    }
    *crc = c;
    *bytes = total;
    return true;
}

bool CrcFile(const std::string &path, unsigned long *crc, long long *bytes)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = CrcOfFd(fd, crc, bytes);
    // Saves errno so that close cannot overwrite the cause of a failed read.
    int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

}  // namespace applsim
