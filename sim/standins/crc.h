// The checksum of the appliance's "cksum -o 3": CRC-32 of IEEE 802.3
// (zlib's crc32). One source for the checksum stand-in and for the
// simulator's own checksum lists, so the two agree by construction.
#ifndef APPLSIM_STANDINS_CRC_H
#define APPLSIM_STANDINS_CRC_H

#include <string>

namespace applsim {

// Reads `fd` to its end: its CRC and byte count. False (errno set) when a
// read failed.
bool CrcOfFd(int fd, unsigned long *crc, long long *bytes);
// The same for the file at `path`; false when it cannot be opened or read.
bool CrcFile(const std::string &path, unsigned long *crc, long long *bytes);

}  // namespace applsim

#endif  // APPLSIM_STANDINS_CRC_H
