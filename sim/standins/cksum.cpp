// Stand-in for the appliance's "/usr/bin/cksum". With "-o" "3" it prints the
// CRC-32 of IEEE 802.3 (zlib's crc32) of each file as "%u %lld %s\n":
// checksum, byte count, name. Without files it reads standard input and
// prints "%u %lld\n". A rules file for the program overrides the answer, so
// tests can make it fail.
#include <zlib.h>

#include <cstring>

#include "standin_runtime.h"

namespace {

bool CrcOf(int fd, unsigned long *crc, long long *bytes) {
    static unsigned char buf[1 << 20];
    uLong c = crc32(0L, Z_NULL, 0);
    long long total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        c = crc32(c, buf, static_cast<uInt>(n));
        total += n;
    }
    *crc = c;
    *bytes = total;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::string self = applsim::StandinSelfPath();
    applsim::StandinRecordCall(self, argc, argv);
    applsim::StandinRule rule;
    if (applsim::StandinFindRule(self, argc, argv, &rule)) return applsim::StandinAnswer(rule);

    std::vector<const char *> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-o") == 0) {
            // Only the one algorithm exists here; the appliance's tool is
            // always asked for algorithm 3.
            if (i + 1 >= argc || std::strcmp(argv[i + 1], "3") != 0) {
                std::fprintf(stderr, "cksum: unsupported algorithm\n");
                return 1;
            }
            ++i;
        } else {
            files.push_back(argv[i]);
        }
    }
    int status = 0;
    unsigned long crc = 0;
    long long bytes = 0;
    if (files.empty()) {
        if (!CrcOf(STDIN_FILENO, &crc, &bytes)) {
            std::fprintf(stderr, "cksum: stdin: %s\n", std::strerror(errno));
            return 1;
        }
        std::printf("%u %lld\n", static_cast<unsigned>(crc), bytes);
        return 0;
    }
    for (const char *f : files) {
        int fd = ::open(f, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || !CrcOf(fd, &crc, &bytes)) {
            std::fprintf(stderr, "cksum: %s: %s\n", f, std::strerror(errno));
            if (fd >= 0) ::close(fd);
            status = 1;
            continue;
        }
        ::close(fd);
        std::printf("%u %lld %s\n", static_cast<unsigned>(crc), bytes, f);
    }
    return status;
}
