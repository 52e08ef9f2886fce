// The disk recorder's child: its state, shared by the FUSE operations
// (fuse_ops.cpp) and the serving loop with its requests (server.cpp).
#ifndef APPLSIM_DISKS_SERVER_H
#define APPLSIM_DISKS_SERVER_H

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace applsim {
namespace detail {

struct Disk {
    std::string name;  // partition name ("vexaboot2", "volume0", ...)
    std::string file;  // "<name>.img"
    int fd = -1;       // the backing image
};

struct Server {
    std::vector<Disk> disks;
    int log = -1;  // open while recording
    uint64_t count = 0;
    bool failed = false;  // a record could not be written: the log is not whole
};

extern Server *gServer;

// Appends one record to the log while a record runs.
void Record(uint32_t kind, size_t disk, uint64_t offset, const char *data, uint64_t length);
// Logs a mark for every change of the progress file seen since the last call.
void LogProgressMarks();
// Whether the armed fault fails this write (and counts it).
bool FailThisWrite(size_t disk, off_t offset, size_t size);
// The file system's operations.
void FillOps(struct fuse_lowlevel_ops *ops);

}  // namespace detail
}  // namespace applsim

#endif  // APPLSIM_DISKS_SERVER_H
