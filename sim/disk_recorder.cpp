// The recorder of what reaches the appliance's disks: a pass-through FUSE
// file system over the directory of image files, served by a process of the
// simulator outside the appliance, one request at a time so that the log
// keeps the order in which the loop driver handed writes and flushes on.
// The loop devices are attached to the files of this file system.
//
// With no writeback cache, every write the loop driver makes to its backing
// file arrives here before the driver completes it, and a flush of the loop
// device arrives as an fsync of the file: the log is exactly what a disk
// would have received. Also the reader of such a log and the builder of the
// disks a cut leaves.
#define FUSE_USE_VERSION 35
#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "appliance_impl.h"
#include "disk_record.h"

namespace applsim {

namespace {

using detail::Fail;
using detail::FailErrno;
using detail::Fd;

constexpr uint32_t kMagic = 0x4b534452;  // "RDSK"

struct OnDiskRecord {
    uint32_t magic;
    uint32_t kind;
    uint32_t disk;
    uint32_t reserved;
    uint64_t offset;
    uint64_t length;
};
static_assert(sizeof(OnDiskRecord) == 32, "the log's record header is 32 bytes");

bool WriteAll(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool PwriteAll(int fd, const char *p, size_t size, off_t at)
{
    while (size > 0) {
        ssize_t n = ::pwrite(fd, p, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

// --- the file system, served in a process of its own ------------------------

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

Server *gServer = nullptr;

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

void Record(uint32_t kind, size_t disk, uint64_t offset, const char *data, uint64_t length)
{
    if (gServer->log < 0) return;
    OnDiskRecord r{kMagic, kind, static_cast<uint32_t>(disk), 0, offset, length};
    if (!WriteAll(gServer->log, &r, sizeof r) ||
        (length > 0 && !WriteAll(gServer->log, data, length)))
        gServer->failed = true;
    ++gServer->count;
}

// --- progress records among the writes ------------------------------------

// The tool's progress file, watched while a record runs: each change to it
// is logged as a mark before the next request the file system serves, so
// that the log tells which writes reached the disks after which record.
struct ProgressMarks {
    int watch = -1;    // inotify descriptor, -1 when not watching
    std::string dir;   // the progress file's directory
    std::string name;  // and its name there
};

ProgressMarks gMarks;

std::string WatchProgress(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "E not a path: " + path;
    if (gMarks.watch >= 0) (void)::close(gMarks.watch);
    gMarks.dir = path.substr(0, slash);
    gMarks.name = path.substr(slash + 1);
    gMarks.watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (gMarks.watch < 0 || ::inotify_add_watch(gMarks.watch, gMarks.dir.c_str(), IN_MODIFY) < 0)
        return std::string("E cannot watch ") + path + ": " + std::strerror(errno);
    return "ok";
}

// Logs a mark for every change of the progress file seen since the last
// call, with the record the file holds now.
void LogProgressMarks()
{
    if (gMarks.watch < 0) return;
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = ::read(gMarks.watch, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const struct inotify_event *>(buf + at);
            at += static_cast<ssize_t>(sizeof *e + e->len);
            if (e->len == 0 || gMarks.name != e->name) continue;
            std::string text;
            try {
                text = detail::ReadHostFile(gMarks.dir + "/" + gMarks.name);
            } catch (const std::exception &) {
                text = "?";
            }
            const size_t end = text.find_first_of(" \n");
            if (end != std::string::npos) text.resize(end);
            Record(DiskRecord::kMark, 0, 0, text.data(), text.size());
        }
    }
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

// --- a failing disk ----------------------------------------------------------

// One armed fault: the Nth write to one disk (counted from the arming) ends
// with EIO, and with `persistent` every later write to it as well (a disk
// going bad); otherwise that one write only (a transient error). A failed
// write reaches neither the image nor the log: nothing of it is on the disk.
struct WriteFault {
    bool armed = false;
    size_t disk = 0;
    uint64_t at = 0;  // the write that fails first (1-based)
    bool persistent = false;
    uint64_t seen = 0;    // writes to the disk since the arming
    uint64_t failed = 0;  // writes answered with EIO
    uint64_t firstOffset = 0, firstLength = 0;
};

WriteFault gFault;

bool FailThisWrite(size_t disk, off_t offset, size_t size)
{
    if (!gFault.armed || disk != gFault.disk) return false;
    ++gFault.seen;
    if (gFault.seen < gFault.at || (gFault.seen > gFault.at && !gFault.persistent)) return false;
    if (gFault.failed++ == 0) {
        gFault.firstOffset = static_cast<uint64_t>(offset);
        gFault.firstLength = size;
    }
    return true;
}

// "F <partition> <n> once|on": arm; "F?": "ok <writes seen> <writes failed>
// <offset> <length>" (the first failed write); "F-": disarm, same answer.
std::string FaultCommand(const std::string &cmd)
{
    auto report = [] {
        return "ok " + std::to_string(gFault.seen) + " " + std::to_string(gFault.failed) + " " +
               std::to_string(gFault.firstOffset) + " " + std::to_string(gFault.firstLength);
    };
    if (cmd == "F?") return report();
    if (cmd == "F-") {
        std::string answer = report();
        gFault.armed = false;
        return answer;
    }
    std::istringstream in(cmd.substr(1));
    std::string name, kind;
    uint64_t at = 0;
    if (!(in >> name >> at >> kind) || at == 0 || (kind != "once" && kind != "on"))
        return "E bad fault command: " + cmd;
    for (size_t i = 0; i < gServer->disks.size(); ++i) {
        if (gServer->disks[i].name != name) continue;
        gFault = WriteFault{};
        gFault.armed = true;
        gFault.disk = i;
        gFault.at = at;
        gFault.persistent = kind == "on";
        return "ok";
    }
    return "E no disk " + name;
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
std::string Command(const std::string &cmd)
{
    if (cmd.compare(0, 1, "F") == 0) return FaultCommand(cmd);
    if (cmd.compare(0, 2, "P ") == 0) return WatchProgress(cmd.substr(2));
    if (cmd == "E") LogProgressMarks();
    if (cmd.compare(0, 2, "S ") == 0) {
        std::string dir = cmd.substr(2);
        try {
            detail::MakeHostDirs(dir + "/base", 0700);
            std::string names;
            for (const Disk &d : gServer->disks) {
                CopySparseFile("/proc/self/fd/" + std::to_string(d.fd), dir + "/base/" + d.file);
                names += d.name + "\n";
            }
            detail::WriteHostFile(dir + "/disks", names, 0600);
        } catch (const std::exception &e) {
            return std::string("E ") + e.what();
        }
        if (gServer->log >= 0) (void)::close(gServer->log);
        gServer->log =
            ::open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (gServer->log < 0)
            return std::string("E cannot create the log: ") + std::strerror(errno);
        gServer->count = 0;
        gServer->failed = false;
        return "ok";
    }
    if (cmd == "E") {
        if (gServer->log >= 0) {
            (void)::fsync(gServer->log);
            (void)::close(gServer->log);
        }
        gServer->log = -1;
        if (gServer->failed) return "E the log could not be written whole";
        return "ok " + std::to_string(gServer->count);
    }
    return "E unknown command";
}

[[noreturn]] void Serve(const std::string &imageDir, const std::string &mountPoint,
                        const std::vector<std::string> &names, int ctl, int readyFd)
{
    Server server;
    gServer = &server;
    auto fail = [&](const std::string &why) {
        std::string msg = "E " + why;
        (void)!::write(readyFd, msg.data(), msg.size());
        ::_exit(1);
    };
    for (const std::string &name : names) {
        Disk d;
        d.name = name;
        d.file = name + ".img";
        d.fd = ::open((imageDir + "/" + d.file).c_str(), O_RDWR | O_CLOEXEC);
        if (d.fd < 0) fail("cannot open " + imageDir + "/" + d.file + ": " + std::strerror(errno));
        server.disks.push_back(d);
    }
    struct fuse_lowlevel_ops ops;
    std::memset(&ops, 0, sizeof ops);
    ops.lookup = OpLookup;
    ops.getattr = OpGetattr;
    ops.setattr = OpSetattr;
    ops.open = OpOpen;
    ops.read = OpRead;
    ops.write = OpWrite;
    ops.fsync = OpFsync;
    ops.flush = OpFlush;
    ops.release = OpRelease;
    ops.fallocate = OpFallocate;
    ops.readdir = OpReaddir;
    char arg0[] = "applsim-disks";
    char *argv[] = {arg0, nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(1, argv);
    struct fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    if (!se) fail("cannot start the disk recorder's file system");
    if (fuse_session_mount(se, mountPoint.c_str()) != 0)
        fail("cannot mount the disk recorder on " + mountPoint);
    (void)!::write(readyFd, "ok", 2);
    (void)::close(readyFd);

    struct fuse_buf buf;
    std::memset(&buf, 0, sizeof buf);
    bool quit = false;
    while (!quit && !fuse_session_exited(se)) {
        struct pollfd fds[2] = {{fuse_session_fd(se), POLLIN, 0}, {ctl, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            int res = fuse_session_receive_buf(se, &buf);
            if (res == -EINTR || res == -EAGAIN) continue;
            if (res <= 0) break;
            LogProgressMarks();
            fuse_session_process_buf(se, &buf);
            continue;
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char msg[4096];
            ssize_t n = ::recv(ctl, msg, sizeof msg, 0);
            if (n <= 0 || std::string(msg, static_cast<size_t>(n)) == "Q") {
                quit = true;
                break;
            }
            std::string answer = Command(std::string(msg, static_cast<size_t>(n)));
            (void)::send(ctl, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    }
    free(buf.mem);
    if (server.log >= 0) (void)::close(server.log);
    fuse_session_unmount(se);
    fuse_session_destroy(se);
    ::_exit(0);
}

}  // namespace

// --- copies and logs ----------------------------------------------------------

void CopySparseFile(const std::string &from, const std::string &to)
{
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) FailErrno("cannot open " + from);
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out.ok()) FailErrno("cannot create " + to);
    // Where the file system shares blocks (reflink) the copy is instant, and
    // a write to it still leaves the source alone.
    if (::ioctl(out.get(), FICLONE, in.get()) == 0) return;
    struct stat st;
    if (::fstat(in.get(), &st) != 0) FailErrno("cannot stat " + from);
    if (::ftruncate(out.get(), st.st_size) != 0) FailErrno("cannot size " + to);
    std::vector<char> buf(1 << 20);
    off_t at = 0;
    while (at < st.st_size) {
        off_t data = ::lseek(in.get(), at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            data = at;                  // no hole support: copy everything
        }
        off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
        if (hole < 0) hole = st.st_size;
        for (off_t pos = data; pos < hole;) {
            size_t want =
                static_cast<size_t>(std::min<off_t>(hole - pos, static_cast<off_t>(buf.size())));
            ssize_t n = ::pread(in.get(), buf.data(), want, pos);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) FailErrno("cannot read " + from);
            if (!PwriteAll(out.get(), buf.data(), static_cast<size_t>(n), pos))
                FailErrno("cannot write " + to);
            pos += n;
        }
        at = hole;
    }
}

DiskLog::DiskLog(const std::string &dir) : dir_(dir)
{
    std::istringstream names(detail::ReadHostFile(dir + "/disks"));
    std::string line;
    while (std::getline(names, line))
        if (!line.empty()) disks_.push_back(line);
    if (disks_.empty()) Fail("no disk record in " + dir);
    Fd log(::open((dir + "/log").c_str(), O_RDONLY | O_CLOEXEC));
    if (!log.ok()) FailErrno("cannot open " + dir + "/log");
    struct stat st;
    if (::fstat(log.get(), &st) != 0) FailErrno("cannot stat " + dir + "/log");
    uint64_t at = 0;
    while (at < static_cast<uint64_t>(st.st_size)) {
        OnDiskRecord r;
        if (::pread(log.get(), &r, sizeof r, static_cast<off_t>(at)) !=
                static_cast<ssize_t>(sizeof r) ||
            r.magic != kMagic || r.disk >= disks_.size() ||
            (r.kind != DiskRecord::kWrite && r.kind != DiskRecord::kFlush &&
             r.kind != DiskRecord::kMark))
            Fail("the disk log " + dir + "/log is damaged at byte " + std::to_string(at));
        DiskRecord rec;
        rec.kind = static_cast<DiskRecord::Kind>(r.kind);
        rec.disk = r.disk;
        rec.offset = r.offset;
        rec.length = r.length;
        rec.dataAt = at + sizeof r;
        at = rec.dataAt + r.length;
        if (at > static_cast<uint64_t>(st.st_size))
            Fail("the disk log " + dir + "/log ends in a record");
        records_.push_back(rec);
    }
}

std::string DiskLog::MarkText(const DiskRecord &r) const
{
    if (r.kind != DiskRecord::kMark) return "";
    Fd log(::open((dir_ + "/log").c_str(), O_RDONLY | O_CLOEXEC));
    std::string text(r.length, '\0');
    if (!log.ok() || ::pread(log.get(), &text[0], r.length, static_cast<off_t>(r.dataAt)) !=
                         static_cast<ssize_t>(r.length))
        FailErrno("cannot read the disk log");
    return text;
}

std::string DiskLog::BaseImage(const std::string &partition) const
{
    return dir_ + "/base/" + partition + ".img";
}

CutDisks::CutDisks(const DiskLog &log, const std::string &dir) : log_(log), dir_(dir)
{
    detail::MakeHostDirs(dir, 0700);
    for (const std::string &disk : log.Disks()) CopySparseFile(log.BaseImage(disk), Image(disk));
}

void CutDisks::AdvanceTo(size_t n)
{
    if (n < applied_ || n > log_.Records().size())
        Fail("a cut cannot go back or past the log's end");
    if (n == applied_) return;
    Fd log(::open((log_.Dir() + "/log").c_str(), O_RDONLY | O_CLOEXEC));
    if (!log.ok()) FailErrno("cannot open the disk log");
    std::vector<Fd> images;
    for (const std::string &disk : log_.Disks()) {
        images.emplace_back(::open(Image(disk).c_str(), O_WRONLY | O_CLOEXEC));
        if (!images.back().ok()) FailErrno("cannot open " + Image(disk));
    }
    std::vector<char> buf;
    for (; applied_ < n; ++applied_) {
        const DiskRecord &r = log_.Records()[applied_];
        if (r.kind != DiskRecord::kWrite) continue;
        buf.resize(r.length);
        if (::pread(log.get(), buf.data(), r.length, static_cast<off_t>(r.dataAt)) !=
            static_cast<ssize_t>(r.length))
            FailErrno("cannot read the disk log");
        if (!PwriteAll(images[r.disk].get(), buf.data(), r.length, static_cast<off_t>(r.offset)))
            FailErrno("cannot write " + Image(log_.Disks()[r.disk]));
    }
}

void CutDisks::CopyImage(const std::string &partition, const std::string &path) const
{
    CopySparseFile(Image(partition), path);
}

std::map<uint32_t, std::vector<size_t>> UnflushedWrites(const DiskLog &log, size_t n)
{
    std::map<uint32_t, std::vector<size_t>> cached;
    const auto &recs = log.Records();
    for (size_t i = 0; i < n && i < recs.size(); ++i) {
        if (recs[i].kind == DiskRecord::kFlush) cached[recs[i].disk].clear();
        if (recs[i].kind == DiskRecord::kWrite) cached[recs[i].disk].push_back(i);
    }
    for (auto it = cached.begin(); it != cached.end();)
        it = it->second.empty() ? cached.erase(it) : std::next(it);
    return cached;
}

CacheCut::CacheCut(const DiskLog &log, const CutDisks &cut, const std::vector<size_t> &dropped)
{
    const auto &recs = log.Records();
    const size_t n = cut.Applied();
    std::vector<bool> isDropped(n, false);
    for (size_t i : dropped) {
        if (i >= n || recs[i].kind != DiskRecord::kWrite)
            Fail("only a write before the cut can be dropped");
        isDropped[i] = true;
    }
    Fd logFd(::open((log.Dir() + "/log").c_str(), O_RDONLY | O_CLOEXEC));
    if (!logFd.ok()) FailErrno("cannot open the disk log");
    auto readAt = [](int fd, char *p, size_t size, uint64_t at, const std::string &what) {
        ssize_t got = ::pread(fd, p, size, static_cast<off_t>(at));
        if (got < 0) FailErrno("cannot read " + what);
        // Past a base image's end (holes at its end) reads as zeros.
        std::memset(p + got, 0, size - static_cast<size_t>(got));
    };
    for (size_t d : dropped) {
        const DiskRecord &w = recs[d];
        const std::string disk = log.DiskOf(w);
        std::string bytes(w.length, '\0');
        {
            Fd base(::open(log.BaseImage(disk).c_str(), O_RDONLY | O_CLOEXEC));
            if (!base.ok()) FailErrno("cannot open " + log.BaseImage(disk));
            readAt(base.get(), &bytes[0], w.length, w.offset, log.BaseImage(disk));
        }
        // Every kept write before the cut, in order, over the base.
        for (size_t i = 0; i < n; ++i) {
            const DiskRecord &k = recs[i];
            if (isDropped[i] || k.kind != DiskRecord::kWrite || k.disk != w.disk) continue;
            const uint64_t from = std::max(k.offset, w.offset);
            const uint64_t to = std::min(k.offset + k.length, w.offset + w.length);
            if (from >= to) continue;
            readAt(logFd.get(), &bytes[from - w.offset], to - from, k.dataAt + (from - k.offset),
                   "the disk log");
        }
        Fd image(::open(cut.Image(disk).c_str(), O_RDWR | O_CLOEXEC));
        if (!image.ok()) FailErrno("cannot open " + cut.Image(disk));
        Saved saved{cut.Image(disk), w.offset, std::string(w.length, '\0')};
        readAt(image.get(), &saved.bytes[0], w.length, w.offset, cut.Image(disk));
        saved_.push_back(std::move(saved));
        if (!PwriteAll(image.get(), bytes.data(), bytes.size(), static_cast<off_t>(w.offset)))
            FailErrno("cannot write " + cut.Image(disk));
    }
}

void CacheCut::Undo()
{
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        Fd image(::open(it->image.c_str(), O_WRONLY | O_CLOEXEC));
        if (!image.ok() || !PwriteAll(image.get(), it->bytes.data(), it->bytes.size(),
                                      static_cast<off_t>(it->offset)))
            FailErrno("cannot put back " + it->image);
    }
    saved_.clear();
}

CacheCut::~CacheCut()
{
    try {
        Undo();
    } catch (const std::exception &) {
    }
}

namespace {

// debugfs ends 0 whatever happened and tells on its standard error: an image
// it could not open ("Filesystem not open"), a block or directory it could
// not read. True when it said only that `path` is not there; throws on
// anything else it said beyond its banner, so that a reader never takes a
// failure to read for a file that is absent.
bool DebugfsSaysNotFound(const RunResult &r, const std::string &image, const std::string &path)
{
    std::istringstream err(r.err);
    std::string line;
    bool blNotFound = false;
    while (std::getline(err, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (line.empty() || line.compare(0, 9, "debugfs 1") == 0) continue;
        if (line == path + ": File not found by ext2_lookup") {
            blNotFound = true;
            continue;
        }
        Fail("debugfs cannot read " + path + " of " + image + ": " + line);
    }
    return blNotFound;
}

}  // namespace

std::map<std::string, std::string> ImageFiles(const std::string &image, const std::string &dir)
{
    if (dir.find('"') != std::string::npos)
        Fail("image paths with a double quote are not supported");
    char tmpl[] = "/tmp/applsim-image-XXXXXX";
    if (!::mkdtemp(tmpl)) FailErrno("mkdtemp");
    const std::string out = tmpl;
    // rdump makes a directory named after the last component of `dir`
    // inside `out` ("/" dumps the root's entries straight into it).
    RunResult r = detail::RunHost({"/sbin/debugfs", "-R", "rdump \"" + dir + "\" " + out, image});
    std::string top = out;
    if (dir != "/") {
        std::string name = dir.substr(dir.find_last_of('/') + 1);
        top = out + "/" + name;
    }
    std::map<std::string, std::string> files;
    std::function<void(const std::string &)> walk = [&](const std::string &rel) {
        DIR *d = ::opendir((top + rel).c_str());
        if (!d) return;
        while (struct dirent *e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st;
            std::string inside = rel + "/" + name;
            if (::lstat((top + inside).c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode))
                walk(inside);
            else if (S_ISREG(st.st_mode))
                files[inside.substr(1)] = detail::ReadHostFile(top + inside);
        }
        ::closedir(d);
    };
    walk("");
    detail::RemoveHostTree(out);
    if (r.exitStatus != 0) Fail("cannot read " + image + ": " + r.err);
    if (DebugfsSaysNotFound(r, image, dir)) return {};
    return files;
}

bool ImageFile(const std::string &image, const std::string &path, std::string *content)
{
    if (path.find('"') != std::string::npos)
        Fail("image paths with a double quote are not supported");
    RunResult r = detail::RunHost({"/sbin/debugfs", "-R", "cat \"" + path + "\"", image});
    if (r.exitStatus != 0) Fail("cannot read " + path + " of " + image + ": " + r.err);
    if (DebugfsSaysNotFound(r, image, path)) return false;
    *content = r.out;
    return true;
}

void ReplayJournal(const std::string &image)
{
    RunResult r = detail::RunHost({"/sbin/e2fsck", "-y", "-E", "journal_only", image});
    // 0: nothing to do, 1: the journal was replayed.
    if (r.exitStatus != 0 && r.exitStatus != 1)
        Fail("replaying the journal of " + image + " failed (" + std::to_string(r.exitStatus) +
             "): " + r.err + r.out);
}

// --- the recorder of an appliance -------------------------------------------

void Appliance::Impl::StartRecorder(const std::vector<std::string> &names)
{
    std::string mountPoint = work + "/disks";
    detail::MakeHostDirs(mountPoint, 0700);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) FailErrno("socketpair");
    Fd mine(sv[0]), theirs(sv[1]);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) FailErrno("pipe");
    Fd readyRead(ready[0]), readyWrite(ready[1]);
    std::fflush(nullptr);
    pid_t pid = detail::ForkChild();
    if (pid < 0) FailErrno("fork");
    if (pid == 0) {
        mine.reset();
        readyRead.reset();
        Serve(work + "/img", mountPoint, names, theirs.get(), readyWrite.get());
    }
    recorder = pid;
    theirs.reset();
    readyWrite.reset();
    recorderCtl = std::move(mine);
    char msg[4096];
    ssize_t n;
    do {
        n = ::read(readyRead.get(), msg, sizeof msg);
    } while (n < 0 && errno == EINTR);
    std::string answer(msg, n > 0 ? static_cast<size_t>(n) : 0);
    if (answer != "ok")
        Fail(answer.empty() ? "the disk recorder died while starting" : answer.substr(2));
    detail::WriteHostFile(work + "/recorder.pid", std::to_string(pid) + "\n");
}

std::string Appliance::Impl::RecorderCommand(const std::string &cmd) const
{
    if (!recorderCtl.ok()) Fail("this appliance was built without recordDisks");
    if (::send(recorderCtl.get(), cmd.data(), cmd.size(), MSG_NOSIGNAL) < 0)
        FailErrno("the disk recorder is gone");
    char buf[4096];
    ssize_t n;
    do {
        n = ::recv(recorderCtl.get(), buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) Fail("the disk recorder is gone");
    std::string answer(buf, static_cast<size_t>(n));
    if (answer.compare(0, 2, "E ") == 0) Fail("disk recorder: " + answer.substr(2));
    return answer;
}

void Appliance::Impl::StopRecorder() noexcept
{
    if (recorder <= 0) return;
    if (recorderCtl.ok()) (void)::send(recorderCtl.get(), "Q", 1, MSG_NOSIGNAL);
    recorderCtl.reset();
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        int status;
        pid_t r = ::waitpid(recorder, &status, WNOHANG);
        gone = r == recorder || (r < 0 && errno != EINTR);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
        (void)::kill(recorder, SIGKILL);
        (void)WaitPid(recorder);
    }
    recorder = -1;
    (void)::umount2((work + "/disks").c_str(), MNT_DETACH);
}

namespace {
// The appliance's /tmp is its own directory in the overlay's upper layer.
const char kProgressInUpper[] = "/tmp/update.progress";
}  // namespace

void Appliance::StartDiskRecord(const std::string &dir)
{
    // What the appliance has written so far reaches its disks first: the
    // record starts from the disks as they are, not from a page cache.
    for (const auto &image : impl_->images) impl_->SyncPartition(image.first);
    detail::RemoveHostTree(dir);
    detail::MakeHostDirs(dir, 0700);
    (void)impl_->RecorderCommand("S " + dir);
    // The tool's progress records are marked among the writes.
    (void)impl_->RecorderCommand("P " + impl_->upper + kProgressInUpper);
}

size_t Appliance::StopDiskRecord()
{
    // What the tool left in page caches reaches the disks while the record
    // still runs: a cut after the tool's exit loses it, a later one keeps it.
    for (const auto &image : impl_->images) impl_->SyncPartition(image.first);
    std::string answer = impl_->RecorderCommand("E");
    return static_cast<size_t>(std::strtoull(answer.c_str() + 3, nullptr, 10));
}

void Appliance::FailDiskWrite(const std::string &partition, size_t n, bool persistent)
{
    // As for a record: the count starts from the disks as they are, not
    // from whatever a page cache still holds.
    for (const auto &image : impl_->images) impl_->SyncPartition(image.first);
    (void)impl_->RecorderCommand("F " + partition + " " + std::to_string(n) +
                                 (persistent ? " on" : " once"));
}

DiskWriteFault Appliance::WriteFaultReport(bool disarm)
{
    std::istringstream in(impl_->RecorderCommand(disarm ? "F-" : "F?").substr(3));
    applsim::DiskWriteFault f;
    in >> f.writes >> f.failed >> f.offset >> f.length;
    return f;
}

}  // namespace applsim
