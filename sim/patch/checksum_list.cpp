// The checksum lists the simulator writes, line for line as the
// appliance's writer makes them: the cksum output "crc size name", the file
// size plus a sampled offset, the sum of the four sampled bytes; and the
// totals line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "host/host.h"
#include "patch/patch.h"
#include "standins/crc.h"

namespace applsim {
namespace detail {

// One line of a checksum list for `name` in `dir`, as a writer of the
// appliance makes it: the cksum output "crc size name", then the file size
// plus the sampled offset, then the sum of the four sampled bytes.
std::string ChecksumLine(const std::string &dir, const std::string &name, uint32_t seed)
{
    std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) FailErrno("cannot stat " + path);
    if (!S_ISREG(st.st_mode)) Fail("checksum lines are made for regular files only: " + path);
    unsigned long crc = 0;
    long long size = 0;
    if (!CrcFile(path, &crc, &size)) FailErrno("cannot read " + path);
    long long offset = 0;
    int sum = 2767;  // the fixed sum of an empty file
    if (size > 0) {
        std::mt19937_64 gen(seed);
        offset = static_cast<long long>(gen() % static_cast<unsigned long long>(size));
        // Four bytes that would run past the end move back, as the sampler does.
        if (offset + 3 >= size) offset = offset <= 3 ? (size < 4 ? 0 : size - 4) : offset - 4;
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        unsigned char b[4] = {0, 0, 0, 0};
        size_t want = size < 4 ? static_cast<size_t>(size) : 4;
        if (!fd.ok() || ::pread(fd.get(), b, want, offset) != static_cast<ssize_t>(want))
            FailErrno("cannot sample " + path);
        sum = b[0] + b[1] + b[2] + b[3];
    }
    char line[768];
    std::snprintf(line, sizeof line, "%u %lld %s %lld %d\n", static_cast<unsigned>(crc), size,
                  name.c_str(), size + offset, sum);
    return line;
}

// Totals line over the file lines of a list: sizes, positions, sums.
std::string ChecksumTotals(const std::string &list)
{
    long long sizes = 0, positions = 0, sums = 0;
    size_t start = 0;
    while (start < list.size()) {
        size_t nl = list.find('\n', start);
        std::string line = list.substr(start, nl - start);
        start = nl == std::string::npos ? list.size() : nl + 1;
        char crc[32], name[512];
        long long size = 0, pos = 0, sum = 0;
        if (std::sscanf(line.c_str(), "%31s %lld %511s %lld %lld", crc, &size, name, &pos, &sum) ==
            5) {
            sizes += size;
            positions += pos;
            sums += sum;
        }
    }
    return "# Vexacksum " + std::to_string(sizes) + " " + std::to_string(positions) + " " +
           std::to_string(sums) + "\n";
}

}  // namespace detail
}  // namespace applsim
