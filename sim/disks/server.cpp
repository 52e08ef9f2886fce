// The disk recorder's child: opens the images, mounts the file system
// (fuse_ops.cpp) and serves it and its owner's requests, one at a time:
// starting and ending a record, the progress marks among the writes, and a
// failing disk.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "disk_record.h"
#include "disks/recorder.h"
#include "disks/server.h"
#include "host/helper_child.h"
#include "host/host.h"
#include "standins/standin_common.h"

namespace applsim {
namespace detail {

Server *gServer = nullptr;

void Record(uint32_t kind, size_t disk, uint64_t offset, const char *data, uint64_t length)
{
    if (gServer->log < 0) return;
    OnDiskRecord r{kRecordMagic, kind, static_cast<uint32_t>(disk), 0, offset, length};
    if (!WriteAll(gServer->log, reinterpret_cast<const char *>(&r), sizeof r) ||
        (length > 0 && !WriteAll(gServer->log, data, length)))
        gServer->failed = true;
    ++gServer->count;
}

namespace {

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
    if (slash == std::string::npos) return std::string(kMsgError) + "not a path: " + path;
    if (gMarks.watch >= 0) (void)::close(gMarks.watch);
    gMarks.dir = path.substr(0, slash);
    gMarks.name = path.substr(slash + 1);
    gMarks.watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (gMarks.watch < 0 || ::inotify_add_watch(gMarks.watch, gMarks.dir.c_str(), IN_MODIFY) < 0)
        return std::string(kMsgError) + "cannot watch " + path + ": " + std::strerror(errno);
    return kMsgOk;
}

}  // namespace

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
                text = ReadHostFile(gMarks.dir + "/" + gMarks.name);
            } catch (const std::exception &) {
                text = "?";
            }
            const size_t end = text.find_first_of(" \n");
            if (end != std::string::npos) text.resize(end);
            Record(DiskRecord::kMark, 0, 0, text.data(), text.size());
        }
    }
}

namespace {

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

}  // namespace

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

namespace {

// kFaultArm: arm a fault; kFaultReport: "ok <writes seen> <writes failed>
// <offset> <length>" (the first failed write); kFaultDisarm: disarm, same
// answer.
std::string FaultRequest(const std::string &verb, const std::string &args)
{
    auto report = [] {
        return std::string(kMsgOk) + " " + std::to_string(gFault.seen) + " " +
               std::to_string(gFault.failed) + " " + std::to_string(gFault.firstOffset) + " " +
               std::to_string(gFault.firstLength);
    };
    if (verb == kFaultReport) return report();
    if (verb == kFaultDisarm) {
        std::string answer = report();
        gFault.armed = false;
        return answer;
    }
    std::istringstream in(args);
    std::string name, kind;
    uint64_t at = 0;
    if (!(in >> name >> at >> kind) || at == 0 || (kind != "once" && kind != "on"))
        return std::string(kMsgError) + "bad fault request: " + args;
    for (size_t i = 0; i < gServer->disks.size(); ++i) {
        if (gServer->disks[i].name != name) continue;
        gFault = WriteFault{};
        gFault.armed = true;
        gFault.disk = i;
        gFault.at = at;
        gFault.persistent = kind == "on";
        return kMsgOk;
    }
    return std::string(kMsgError) + "no disk " + name;
}

// kRecordStart: copies every disk to <dir>/base and logs to <dir>/log from
// now on.
std::string StartRecord(const std::string &dir)
{
    try {
        MakeHostDirs(dir + "/base", 0700);
        std::string names;
        for (const Disk &d : gServer->disks) {
            CopySparseFile("/proc/self/fd/" + std::to_string(d.fd), dir + "/base/" + d.file);
            names += d.name + "\n";
        }
        WriteHostFile(dir + "/disks", names, 0600);
    } catch (const std::exception &e) {
        return std::string(kMsgError) + e.what();
    }
    if (gServer->log >= 0) (void)::close(gServer->log);
    gServer->log = ::open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (gServer->log < 0)
        return std::string(kMsgError) + "cannot create the log: " + std::strerror(errno);
    gServer->count = 0;
    gServer->failed = false;
    return kMsgOk;
}

// kRecordEnd: the marks seen so far, then the log closed; answers the count.
std::string EndRecord()
{
    LogProgressMarks();
    if (gServer->log >= 0) {
        (void)::fsync(gServer->log);
        (void)::close(gServer->log);
    }
    gServer->log = -1;
    if (gServer->failed) return std::string(kMsgError) + "the log could not be written whole";
    return std::string(kMsgOk) + " " + std::to_string(gServer->count);
}

std::string Answer(const std::string &request)
{
    const size_t space = request.find(' ');
    const std::string verb = request.substr(0, space);
    const std::string args = space == std::string::npos ? "" : request.substr(space + 1);
    if (verb == kFaultArm || verb == kFaultReport || verb == kFaultDisarm)
        return FaultRequest(verb, args);
    if (verb == kWatchMarks) return WatchProgress(args);
    if (verb == kRecordStart) return StartRecord(args);
    if (verb == kRecordEnd) return EndRecord();
    return std::string(kMsgError) + "unknown request";
}

[[noreturn]] void Refuse(int ctl, const std::string &why)
{
    Tell(ctl, std::string(kMsgError) + why);
    ::_exit(1);
}

// The file system mounted on `mountPoint`, or the owner told why not.
struct fuse_session *MountDisks(const std::string &mountPoint, int ctl)
{
    struct fuse_lowlevel_ops ops;
    FillOps(&ops);
    char arg0[] = "applsim-disks";
    char *argv[] = {arg0, nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(1, argv);
    struct fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    if (!se) Refuse(ctl, "cannot start the disk recorder's file system");
    if (fuse_session_mount(se, mountPoint.c_str()) != 0)
        Refuse(ctl, "cannot mount the disk recorder on " + mountPoint);
    return se;
}

// Serves the file system and the owner's requests until the owner says
// quit or goes away, or the file system is unmounted.
void ServeRequests(struct fuse_session *se, int ctl)
{
    struct fuse_buf buf;
    std::memset(&buf, 0, sizeof buf);
    while (!fuse_session_exited(se)) {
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
            if (n <= 0 || std::string(msg, static_cast<size_t>(n)) == kMsgQuit) break;
            Tell(ctl, Answer(std::string(msg, static_cast<size_t>(n))));
        }
    }
    free(buf.mem);
}

}  // namespace

void ServeDisks(const std::string &imageDir, const std::string &mountPoint,
                const std::vector<std::string> &names, int ctl)
{
    Server server;
    gServer = &server;
    for (const std::string &name : names) {
        Disk d;
        d.name = name;
        d.file = name + ".img";
        d.fd = ::open((imageDir + "/" + d.file).c_str(), O_RDWR | O_CLOEXEC);
        if (d.fd < 0)
            Refuse(ctl, "cannot open " + imageDir + "/" + d.file + ": " + std::strerror(errno));
        server.disks.push_back(d);
    }
    struct fuse_session *se = MountDisks(mountPoint, ctl);
    Tell(ctl, kMsgReady);
    ServeRequests(se, ctl);
    if (server.log >= 0) (void)::close(server.log);
    fuse_session_unmount(se);
    fuse_session_destroy(se);
    ::_exit(0);
}

}  // namespace detail
}  // namespace applsim
