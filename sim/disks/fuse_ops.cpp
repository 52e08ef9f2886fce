// The disk recorder's file system: the image files, one a disk, passed
// through to their backing files. With no writeback cache, every write the
// loop driver makes to its backing file arrives here before the driver
// completes it, and a flush of the loop device arrives as an fsync of the
// file: the log is exactly what a disk would have received.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "disk_record.h"
#include "disks/server.h"
#include "host/host.h"

namespace applsim {
namespace detail {
namespace {

constexpr fuse_ino_t kFirstFileIno = 2;

bool FileOf(fuse_ino_t ino, size_t *index)
{
    if (ino < kFirstFileIno || ino - kFirstFileIno >= gServer->disks.size()) return false;
    *index = ino - kFirstFileIno;
    return true;
}

bool Stat(fuse_ino_t ino, struct stat *st)
{
    std::memset(st, 0, sizeof *st);
    if (ino == FUSE_ROOT_ID) {
        st->st_ino = ino;
        st->st_mode = S_IFDIR | 0700;
        st->st_nlink = 2;
        return true;
    }
    size_t i;
    if (!FileOf(ino, &i) || ::fstat(gServer->disks[i].fd, st) != 0) return false;
    st->st_ino = ino;
    return true;
}

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    if (parent != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    for (size_t i = 0; i < gServer->disks.size(); ++i) {
        if (gServer->disks[i].file != name) continue;
        struct fuse_entry_param e;
        std::memset(&e, 0, sizeof e);
        e.ino = kFirstFileIno + i;
        e.attr_timeout = 0;
        e.entry_timeout = 0;
        if (!Stat(e.ino, &e.attr)) {
            fuse_reply_err(req, EIO);
            return;
        }
        fuse_reply_entry(req, &e);
        return;
    }
    fuse_reply_err(req, ENOENT);
}

void OpGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *)
{
    struct stat st;
    if (!Stat(ino, &st)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_reply_attr(req, &st, 0);
}

void OpSetattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set,
               struct fuse_file_info *)
{
    size_t i;
    if (!FileOf(ino, &i)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    // A disk does not change its size while the appliance runs.
    if (to_set & FUSE_SET_ATTR_SIZE) {
        struct stat now;
        if (::fstat(gServer->disks[i].fd, &now) != 0 || now.st_size != attr->st_size) {
            fuse_reply_err(req, EPERM);
            return;
        }
    }
    struct stat st;
    (void)Stat(ino, &st);
    fuse_reply_attr(req, &st, 0);
}

void OpOpen(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    size_t i;
    if (!FileOf(ino, &i)) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    fi->fh = i;
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

void OpRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info *fi)
{
    std::vector<char> buf(size);
    ssize_t n;
    do {
        n = ::pread(gServer->disks[fi->fh].fd, buf.data(), size, off);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        fuse_reply_err(req, errno);
        return;
    }
    fuse_reply_buf(req, buf.data(), static_cast<size_t>(n));
}

void OpWrite(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t off,
             struct fuse_file_info *fi)
{
    if (FailThisWrite(fi->fh, off, size)) {
        fuse_reply_err(req, EIO);
        return;
    }
    if (!PwriteAll(gServer->disks[fi->fh].fd, buf, size, off)) {
        fuse_reply_err(req, errno ? errno : EIO);
        return;
    }
    Record(DiskRecord::kWrite, fi->fh, static_cast<uint64_t>(off), buf, size);
    fuse_reply_write(req, size);
}

void OpFsync(fuse_req_t req, fuse_ino_t, int, struct fuse_file_info *fi)
{
    Record(DiskRecord::kFlush, fi->fh, 0, nullptr, 0);
    fuse_reply_err(req, 0);
}

void OpFlush(fuse_req_t req, fuse_ino_t, struct fuse_file_info *)
{
    fuse_reply_err(req, 0);
}
void OpRelease(fuse_req_t req, fuse_ino_t, struct fuse_file_info *)
{
    fuse_reply_err(req, 0);
}

// Discards would zero blocks without a write in the log; our file systems
// are made and mounted without them.
void OpFallocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, struct fuse_file_info *)
{
    fuse_reply_err(req, EOPNOTSUPP);
}

void OpReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<char> buf(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(off); i < gServer->disks.size(); ++i) {
        struct stat st;
        (void)Stat(kFirstFileIno + i, &st);
        size_t need =
            fuse_add_direntry(req, buf.data() + used, size - used, gServer->disks[i].file.c_str(),
                              &st, static_cast<off_t>(i + 1));
        if (need > size - used) break;
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

// "S <dir>": copy every disk to <dir>/base and log to <dir>/log from now on.
// "E": stop logging; answers the count. "Q": unmount and end. "F...": a
// write fault (FaultCommand); "P <path>": progress marks (WatchProgress).
}  // namespace

void FillOps(struct fuse_lowlevel_ops *ops)
{
    std::memset(ops, 0, sizeof *ops);
    ops->lookup = OpLookup;
    ops->getattr = OpGetattr;
    ops->setattr = OpSetattr;
    ops->open = OpOpen;
    ops->read = OpRead;
    ops->write = OpWrite;
    ops->fsync = OpFsync;
    ops->flush = OpFlush;
    ops->release = OpRelease;
    ops->fallocate = OpFallocate;
    ops->readdir = OpReaddir;
}

}  // namespace detail
}  // namespace applsim
