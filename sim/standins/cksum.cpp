// Stand-in for the appliance's "/usr/bin/cksum". Only with "-o" "3": it
// prints the CRC-32 of IEEE 802.3 (zlib's crc32, crc.h) of each file as
// "%u %lld %s\n": checksum, byte count, name. Without files it reads standard
// input and prints "%u %lld\n". Any other call fails. A rule for the program
// answers instead, so tests can make it fail.
#include <cstring>

#include "crc.h"
#include "standin_runtime.h"

namespace {

int Cksum(const applsim::StandinCall &call)
{
    std::vector<const char *> files;
    bool algorithm3 = false;
    for (size_t i = 1; i < call.argv.size(); ++i) {
        const std::string &arg = call.argv[i];
        if (arg == "-o") {
            // The appliance's default algorithm prints another checksum, so a
            // caller that forgets "-o" "3" must not pass here either.
            if (i + 1 >= call.argv.size() || call.argv[i + 1] != "3") {
                std::fprintf(stderr, "cksum: only algorithm 3 is simulated\n");
                return 1;
            }
            algorithm3 = true;
            ++i;
        } else {
            files.push_back(arg.c_str());
        }
    }
    if (!algorithm3) {
        std::fprintf(stderr,
                     "cksum: called without -o 3: the appliance would print another checksum\n");
        return 1;
    }
    int status = 0;
    unsigned long crc = 0;
    long long bytes = 0;
    if (files.empty()) {
        if (!applsim::CrcOfFd(STDIN_FILENO, &crc, &bytes)) {
            std::fprintf(stderr, "cksum: stdin: %s\n", std::strerror(errno));
            return 1;
        }
        std::printf("%u %lld\n", static_cast<unsigned>(crc), bytes);
        return 0;
    }
    for (const char *f : files) {
        int fd = ::open(f, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || !applsim::CrcOfFd(fd, &crc, &bytes)) {
            std::fprintf(stderr, "cksum: %s: %s\n", f, std::strerror(errno));
            if (fd >= 0) ::close(fd);
            status = 1;
            continue;
        }
        ::close(fd);
        std::printf("%u %lld %s\n", static_cast<unsigned>(crc), bytes, f);
    }
    std::fflush(stdout);
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    return applsim::StandinMain(argc, argv, Cksum);
}
