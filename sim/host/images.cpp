// Partition and volume images of a simulated appliance, their sparse
// copies, and the loop devices that turn them into block devices.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "disk_record.h"
#include "host/images.h"

namespace applsim {
namespace detail {

void MakeExtImage(const std::string &image, long long sizeMiB, const std::string &fsType,
                  const std::string &populateDir, const std::string &label, bool reservedBlocks)
{
    {
        // The image is made sparse: ftruncate to sizeMiB << 20 bytes (64 gives 67108864) allocates
        // no blocks. The inner block closes the descriptor before mke2fs opens the file.
        Fd fd(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd.ok()) FailErrno("cannot create image " + image);
        if (::ftruncate(fd.get(), static_cast<off_t>(sizeMiB) << 20) != 0)
            FailErrno("cannot size image " + image);
    }
    // -F lets mke2fs work on a regular file. nodiscard skips discarding the new image's blocks,
    // and lazy_itable_init=1 leaves inode tables uninitialised.
    std::vector<std::string> argv = {
        "mke2fs", "-q", "-F", "-t", fsType, "-E", "nodiscard,lazy_itable_init=1"};
    // -m 0 reserves no blocks for root; otherwise mke2fs's default reserve applies.
    if (!reservedBlocks) {
        argv.push_back("-m");
        argv.push_back("0");
    }
    if (!label.empty()) {
        argv.push_back("-L");
        argv.push_back(label);
    }
    // -d copies populateDir's tree into the new file system.
    if (!populateDir.empty()) {
        argv.push_back("-d");
        argv.push_back(populateDir);
    }
    argv.push_back(image);
    RunResult r = RunHost(argv);
    // The failure message carries mke2fs's standard error.
    if (r.exitStatus != 0) Fail("mke2fs " + image + " failed: " + r.err);
}

LoopDevice AttachLoop(const std::string &image)
{
    Fd ctl(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!ctl.ok()) FailErrno("cannot open /dev/loop-control");
    // The image descriptor is needed only to configure the device. After LOOP_CONFIGURE the kernel
    // keeps its own reference to the backing file, so closing img on return leaves the device
    // attached.
    Fd img(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!img.ok()) FailErrno("cannot open image " + image);
    // Another appliance (or another test binary) may take the device we were
    // offered before we configure it: then ask again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The kernel names a free device number but does not reserve it, hence the EBUSY retry
        // below.
        int n = ::ioctl(ctl.get(), LOOP_CTL_GET_FREE);
        if (n < 0) FailErrno("no free loop device");
        std::string node = "/dev/loop" + std::to_string(n);
        Fd dev;
        // The node may not exist yet just after its number is handed out. ENOENT is retried up to
        // 100 times, 2 ms apart (about 0.2 s); any other error ends the wait at once.
        for (int wait = 0; wait < 100 && !dev.ok(); ++wait) {
            dev = Fd(::open(node.c_str(), O_RDWR | O_CLOEXEC));
            if (!dev.ok() && errno == ENOENT)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            else
                break;
        }
        if (!dev.ok()) FailErrno("cannot open " + node);
        struct loop_config cfg;
        // Zeroing leaves every unset field 0. It also keeps lo_file_name terminated, since strncpy
        // copies at most LO_NAME_SIZE - 1 bytes.
        std::memset(&cfg, 0, sizeof cfg);
        cfg.fd = static_cast<__u32>(img.get());
        // Autoclear: the device detaches itself once its last user (the
        // holder's descriptor, the appliance's mounts) is gone, even when
        // the test process is killed.
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        std::strncpy(reinterpret_cast<char *>(cfg.info.lo_file_name), image.c_str(),
                     LO_NAME_SIZE - 1);
        if (::ioctl(dev.get(), LOOP_CONFIGURE, &cfg) != 0) {
            // EBUSY means someone else configured the device in between. dev is closed by its
            // destructor and a new number is asked for.
            if (errno == EBUSY) continue;
            FailErrno("cannot attach " + image + " to " + node);
        }
        struct stat st;
        if (::fstat(dev.get(), &st) != 0) FailErrno("cannot stat " + node);
        LoopDevice loop;
        loop.number = n;
        // The node's st_rdev is the device's major:minor number.
        loop.dev = st.st_rdev;
        loop.fd = std::move(dev);
        loop.image = image;
        return loop;
    }
    // Reached only when 100 offered devices in a row were taken by someone else.
    Fail("no loop device could be attached to " + image);
}

std::vector<std::string> LoopsUnder(const std::string &dir)
{
    std::vector<std::string> found;
    // The trailing slash keeps dir "/w/a" from matching files under "/w/ab".
    std::string prefix = dir + "/";
    DIR *d = ::opendir("/sys/block");
    if (!d) return found;
    while (struct dirent *e = ::readdir(d)) {
        if (std::strncmp(e->d_name, "loop", 4) != 0) continue;
        // A loop device with no backing file has no backing_file attribute, so ReadHostFile gives
        // "" and it never matches. The newline sysfs appends does not affect a prefix test.
        std::string backing =
            ReadHostFile(std::string("/sys/block/") + e->d_name + "/loop/backing_file");
        if (backing.compare(0, prefix.size(), prefix) == 0)
            found.push_back(std::string("/dev/") + e->d_name);
    }
    ::closedir(d);
    return found;
}

void DetachLoopsUnder(const std::string &dir)
{
    // Best effort: failures to open or clear a device are ignored.
    for (const std::string &node : LoopsUnder(dir)) {
        Fd dev(::open(node.c_str(), O_RDWR | O_CLOEXEC));
        if (dev.ok()) (void)::ioctl(dev.get(), LOOP_CLR_FD, 0);
    }
}

}  // namespace detail

void CopySparseFile(const std::string &from, const std::string &to)
{
    detail::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) detail::FailErrno("cannot open " + from);
    detail::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out.ok()) detail::FailErrno("cannot create " + to);
    // Where the file system shares blocks (reflink) the copy is instant, and
    // a write to it still leaves the source alone.
    if (::ioctl(out.get(), FICLONE, in.get()) == 0) return;
    // Without a clone, the output is first sized to the source. Ranges left unwritten stay holes,
    // and a trailing hole still counts in the size.
    struct stat st;
    if (::fstat(in.get(), &st) != 0) detail::FailErrno("cannot stat " + from);
    if (::ftruncate(out.get(), st.st_size) != 0) detail::FailErrno("cannot size " + to);
    std::vector<char> buf(1 << 20);
    off_t at = 0;
    while (at < st.st_size) {
        // SEEK_DATA finds the next data at or after at. ENXIO means no data is left before the
        // end.
        off_t data = ::lseek(in.get(), at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            data = at;                  // no hole support: copy everything
        }
        // The data run ends at the next hole, and the end of the file counts as one. When
        // SEEK_HOLE fails, the rest of the file is copied.
        off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
        if (hole < 0) hole = st.st_size;
        // Copies [data, hole) in chunks of at most 1 MiB. A 10 MiB image with data only at 4..5
        // MiB is read as one 1 MiB chunk at offset 4 MiB; SEEK_DATA from 5 MiB then gives ENXIO
        // and the loop ends.
        for (off_t pos = data; pos < hole;) {
            size_t want =
                static_cast<size_t>(std::min<off_t>(hole - pos, static_cast<off_t>(buf.size())));
            ssize_t n = ::pread(in.get(), buf.data(), want, pos);
            if (n < 0 && errno == EINTR) continue;
            // n == 0 means the source ended before st_size, i.e. it shrank while being copied.
            if (n <= 0) detail::FailErrno("cannot read " + from);
            // Each chunk is written at its own offset, so data lands where it was in the source.
            if (!detail::PwriteAll(out.get(), buf.data(), static_cast<size_t>(n), pos))
                detail::FailErrno("cannot write " + to);
            pos += n;
        }
        at = hole;
    }
}

}  // namespace applsim
