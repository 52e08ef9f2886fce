// The spot check of a checksum line: four bytes of a file at a chosen offset,
// summed. A writer asks for a random offset and stores size + offset; a
// checker hands that stored position back and must land on the same bytes, so
// only offsets that would run past the end are ever moved.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <random>

#include "vexasdk.h"
#include "vlib_holders.h"

namespace {

// Fixed answers for files that have no content to sample.
constexpr long kBlockDevicePosition = 117;
constexpr long kBlockDeviceSum = 2552;
constexpr long kCharDevicePosition = 130;
constexpr long kCharDeviceSum = 1814;
constexpr long kFifoPosition = 51;
constexpr long kFifoSum = 1824;
constexpr long kEmptyFileSum = 2767;

constexpr long kSampleBytes = 4;

unsigned long long RandomNumber()
{
    static thread_local std::mt19937_64 gen = [] {
        unsigned long long seed = 0;
        if (getrandom(&seed, sizeof(seed), GRND_NONBLOCK) != (ssize_t)sizeof(seed))
            seed = (unsigned long long)time(nullptr) ^ ((unsigned long long)getpid() << 32);
        return std::mt19937_64(seed);
    }();
    return gen();
}

}  // namespace

int VEXACksumSample(const char *szPath, long *plPosition, long *plSum, long *plSize)
{
    if (!szPath || !plPosition || !plSum || !plSize) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return VLIB_ERR_BAD_PARAMETER;
    }

    struct stat st;
    if (lstat(szPath, &st) != 0) {
        VLIBC_ERR_SET(VLIB_ERR_STAT);
        return VLIB_ERR_STAT;
    }

    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        *plSize = 0;
        if (S_ISBLK(st.st_mode)) {
            *plPosition = kBlockDevicePosition;
            *plSum = kBlockDeviceSum;
        } else if (S_ISCHR(st.st_mode)) {
            *plPosition = kCharDevicePosition;
            *plSum = kCharDeviceSum;
        } else {
            *plPosition = kFifoPosition;
            *plSum = kFifoSum;
        }
        return 0;
    }

    const long lSize = (long)st.st_size;
    if (lSize == 0) {
        *plSize = 0;
        *plPosition = 0;
        *plSum = kEmptyFileSum;
        return 0;
    }

    long lOffset = *plPosition < 0 ? (long)(RandomNumber() % (unsigned long long)lSize)
                                   : *plPosition - lSize;
    if (lOffset < 0) {
        VLIBC_ERR_SET(VEXA_CKSUM_ERR_POSITION);
        return VEXA_CKSUM_ERR_POSITION;
    }

    if (S_ISLNK(st.st_mode)) {
        // A link is judged by its length only; its target may not exist.
        *plSize = lSize;
        *plPosition = lOffset;
        *plSum = lOffset;
        return 0;
    }

    // Non-blocking and not following links: if the file was swapped for a FIFO
    // or a link since lstat, the open must neither hang nor sample another file.
    vlib::FdHolder fd(open(szPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return VLIB_ERR_OPEN;
    }

    if (lOffset + (kSampleBytes - 1) >= lSize) {
        if (lOffset <= kSampleBytes - 1)
            lOffset = lSize < kSampleBytes ? 0 : lSize - kSampleBytes;
        else
            lOffset -= kSampleBytes;
    }

    if (lseek(fd.get(), (off_t)lOffset, SEEK_SET) == (off_t)-1) {
        VLIBC_ERR_SET(VEXA_CKSUM_ERR_SEEK);
        return VEXA_CKSUM_ERR_SEEK;
    }

    unsigned char rgb[kSampleBytes] = {0, 0, 0, 0};
    const size_t cbWant = (size_t)(lSize < kSampleBytes ? lSize : kSampleBytes);
    size_t cbGot = 0;
    while (cbGot < cbWant) {
        ssize_t n = read(fd.get(), rgb + cbGot, cbWant - cbGot);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        cbGot += (size_t)n;
    }
    if (cbGot < cbWant) {
        VLIBC_ERR_SET(VLIB_ERR_READ);
        return VLIB_ERR_READ;
    }

    *plSize = lSize;
    *plPosition = lOffset;
    *plSum = (long)rgb[0] + rgb[1] + rgb[2] + rgb[3];
    return 0;
}
