// The holder process of a simulated appliance. It owns the appliance's
// mount, IPC, UTS and PID namespaces: it builds the overlay root, /dev with
// the loop-backed partitions and the /dev/log socket, starts the PID
// namespace's init (which mounts proc with the appliance's kernel values),
// mounts the data volumes, chroots into the merged tree and then collects
// syslog datagrams and install-flag writes until it is told to quit (or its
// owner dies). Processes that run "inside" the appliance join these
// namespaces and this root.
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "appliance/holder.h"
#include "host/helper_child.h"
#include "host/host.h"
#include "standins/standin_common.h"

namespace applsim {
namespace detail {
namespace {

void Mount(const std::string &source, const std::string &target, const char *type,
           unsigned long flags, const std::string &data)
{
    if (::mount(source.c_str(), target.c_str(), type, flags,
                data.empty() ? nullptr : data.c_str()) != 0)
        FailErrno("mount " + source + " on " + target +
                  (type ? std::string(" (") + type + ")" : ""));
}

void MakeNode(const std::string &path, mode_t mode, dev_t dev)
{
    if (::mknod(path.c_str(), mode, dev) != 0) FailErrno("mknod " + path);
    if (::chmod(path.c_str(), mode & 07777) != 0) FailErrno("chmod " + path);
}

// A few of this machine's kernel values that ordinary programs read; the
// appliance's own tmpfs hides the real directory.
const char *const kCopiedKernelValues[] = {
    "ostype",      "osrelease",   "version",      "hostname",    "domainname",  "pid_max",
    "threads-max", "ngroups_max", "cap_last_cap", "overflowuid", "overflowgid", "sem",
    "shmmax",      "shmall",      "shmmni",       "msgmax",      "msgmnb",      "msgmni",
};

void SetupKernelValues(const HolderConfig &cfg)
{
    std::map<std::string, std::string> values;
    for (const char *name : kCopiedKernelValues) {
        std::string content;
        if (ReadWholeFile(std::string("/proc/sys/kernel/") + name, &content))
            values[name] = content;
    }
    for (const auto &kv : cfg.kernel) values[kv.first] = kv.second;
    std::string dir = cfg.rootDir + "/proc/sys/kernel";
    Mount("applsim-kernel", dir, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555,size=1m");
    for (const auto &kv : values) {
        std::string path = dir + "/" + kv.first;
        for (size_t pos = kv.first.find('/'); pos != std::string::npos;
             pos = kv.first.find('/', pos + 1))
            (void)::mkdir((dir + "/" + kv.first.substr(0, pos)).c_str(), 0555);
        WriteHostFile(path, kv.second, 0644);
    }
}

void SetupDev(const HolderConfig &cfg)
{
    std::string dev = cfg.rootDir + "/dev";
    Mount("applsim-dev", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m");
    struct {
        const char *name;
        unsigned major, minor;
    } chars[] = {
        {"null", 1, 3}, {"zero", 1, 5}, {"full", 1, 7}, {"random", 1, 8}, {"urandom", 1, 9}};
    for (const auto &c : chars)
        MakeNode(dev + "/" + c.name, S_IFCHR | 0666, makedev(c.major, c.minor));
    const char *links[][2] = {{"fd", "/proc/self/fd"},
                              {"stdin", "/proc/self/fd/0"},
                              {"stdout", "/proc/self/fd/1"},
                              {"stderr", "/proc/self/fd/2"}};
    for (const auto &l : links)
        if (::symlink(l[1], (dev + "/" + l[0]).c_str()) != 0)
            FailErrno(std::string("symlink /dev/") + l[0]);
    (void)::mkdir((dev + "/shm").c_str(), 01777);
    (void)::chmod((dev + "/shm").c_str(), 01777);
    (void)::mkdir((dev + "/pts").c_str(), 0755);
    for (const DeviceNode &node : cfg.devices) {
        std::string path = dev + "/" + node.name;
        size_t slash = node.name.rfind('/');
        if (slash != std::string::npos) MakeHostDirs(dev + "/" + node.name.substr(0, slash));
        MakeNode(path, S_IFBLK | 0660, node.dev);
    }
}

void MountVolume(const HolderVolume &v)
{
    MakeHostDirs(v.path);
    if (v.fsType == "tmpfs") {
        std::string data = "size=" + std::to_string(v.sizeMiB) + "m";
        if (!v.options.empty() && v.options != "rw") data += "," + v.options;
        Mount("tmpfs", v.path, "tmpfs", 0, data);
        return;
    }
    // mount(8) takes any option text a test gives, as the appliance's own
    // start-up scripts would.
    RunResult r = RunHost({"/bin/mount", "-t", v.fsType, "-o", v.options.empty() ? "rw" : v.options,
                           v.device, v.path});
    if (r.exitStatus != 0) Fail("mount " + v.device + " on " + v.path + ": " + r.err);
}

void BringUpLoopback()
{
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.ok()) FailErrno("socket for the loopback device");
    struct ifreq ifr {};
    std::strcpy(ifr.ifr_name, "lo");
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0) FailErrno("loopback flags");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) != 0) FailErrno("loopback up");
}

int OpenAppend(const std::string &path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) FailErrno("cannot open " + path);
    return fd;
}

struct Collectors {
    int ctl = -1;  // the owner's control socket
    int logSock = -1;
    int flagFifo = -1;
    int syslogOut = -1;
    int flagOut = -1;
};

// Each datagram is stored as a 4-byte length and its bytes.
void DrainSyslog(const Collectors &c)
{
    if (c.logSock < 0) return;
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::recv(c.logSock, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        uint32_t len = static_cast<uint32_t>(n);
        std::string rec(reinterpret_cast<const char *>(&len), sizeof len);
        rec.append(buf.data(), static_cast<size_t>(n));
        (void)WriteAll(c.syslogOut, rec.data(), rec.size());
    }
}

void DrainFlag(const Collectors &c)
{
    if (c.flagFifo < 0) return;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(c.flagFifo, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        (void)WriteAll(c.flagOut, buf, static_cast<size_t>(n));
    }
}

// The first process of the appliance's PID namespace: it mounts the
// namespace's own proc (only a process inside can), with /proc/sys
// read-only but for the appliance's kernel values, then reaps orphans until
// the holder goes (and with it, by the kernel's rule, every process inside).
// It answers "ok" on `readyFd`, or why not.
[[noreturn]] void InitMain(const HolderConfig &cfg, int readyFd)
{
    // The holder lies outside this namespace (getppid() says 0 here); if it
    // died before this line, the holder's owner sees no "ok" and gives up.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string error;
    try {
        std::string proc = cfg.rootDir + "/proc";
        Mount("proc", proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
        // Nothing inside may change this machine's kernel settings.
        for (const char *ro : {"/sys", "/sysrq-trigger"}) {
            if (::access((proc + ro).c_str(), F_OK) != 0) continue;  // a kernel without it
            Mount(proc + ro, proc + ro, nullptr, MS_BIND, "");
            Mount("", proc + ro, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, "");
        }
        SetupKernelValues(cfg);
        if (::chroot(cfg.rootDir.c_str()) != 0) FailErrno("chroot " + cfg.rootDir);
        if (::chdir("/") != 0) FailErrno("chdir /");
    } catch (const std::exception &e) {
        error = e.what();
    }
    std::string answer = error.empty() ? "ok" : error;
    (void)WriteAll(readyFd, answer.data(), answer.size());
    ::close(readyFd);
    if (!error.empty()) ::_exit(1);
    for (int fd = 3; fd < 1024; ++fd) (void)::close(fd);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, nullptr);
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        (void)::sigwaitinfo(&chld, nullptr);
    }
}

// Nothing else of the owner's stays open here: another appliance's control
// socket held by this holder would hide its owner's death.
void CloseInherited(const HolderConfig &cfg, int ctl)
{
    std::set<int> keep(cfg.keepFds.begin(), cfg.keepFds.end());
    keep.insert(ctl);
    keep.insert(STDIN_FILENO);
    keep.insert(STDOUT_FILENO);
    keep.insert(STDERR_FILENO);
    std::vector<int> close;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (struct dirent *e = ::readdir(d)) {
            char *end = nullptr;
            long fd = std::strtol(e->d_name, &end, 10);
            if (*end == '\0' && end != e->d_name && fd != ::dirfd(d) &&
                !keep.count(static_cast<int>(fd)))
                close.push_back(static_cast<int>(fd));
        }
        ::closedir(d);
    }
    for (int fd : close) ::close(fd);
}

// The appliance's mount, IPC, UTS and network namespaces: a network of its
// own (loopback only: what the appliance talks to over the network is what a
// test starts there, never this machine's), its host name, the overlay root
// with this machine's build bound in, and its /dev.
void BuildNamespaces(const HolderConfig &cfg)
{
    if (::unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET) != 0)
        FailErrno("unshare");
    BringUpLoopback();
    if (::sethostname(cfg.hostname.data(), cfg.hostname.size()) != 0) FailErrno("sethostname");
    Mount("none", "/", nullptr, MS_REC | MS_PRIVATE, "");
    Mount("applsim-root", cfg.rootDir, "overlay", 0,
          "lowerdir=/,upperdir=" + cfg.upperDir + ",workdir=" + cfg.ovlWorkDir);
    for (const std::string &dir : cfg.hostBinds) {
        MakeHostDirs(cfg.rootDir + dir);
        Mount(dir, cfg.rootDir + dir, nullptr, MS_BIND | MS_REC, "");
        Mount("", cfg.rootDir + dir, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, "");
    }
    SetupDev(cfg);
}

// A PID namespace of its own: nothing inside can see or signal a process of
// this machine. Its first child is its init; returns that child once it
// said it is ready, in *init as soon as it exists.
void StartInit(const HolderConfig &cfg, pid_t *init)
{
    if (::unshare(CLONE_NEWPID) != 0) FailErrno("unshare PID namespace");
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) FailErrno("pipe");
    *init = ForkChild();
    if (*init < 0) FailErrno("fork the appliance's init");
    if (*init == 0) {
        ::close(p[0]);
        InitMain(cfg, p[1]);
    }
    ::close(p[1]);
    std::string initError;
    char buf[512];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        initError.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    if (initError != "ok") Fail(initError.empty() ? "the appliance's init died" : initError);
}

// Inside the root: the install flag's FIFO (unless the flag is a plain
// file) and the /dev/log socket, whose datagrams the holder collects.
void OpenCollectors(const HolderConfig &cfg, Collectors *c)
{
    if (cfg.installFlagFifo) {
        const char *flag = "/proc/sys/kernel/vexa_install_flag";
        if (::mkfifo(flag, 0644) != 0) FailErrno("mkfifo install flag");
        // Read-write: the FIFO always has a writer, so poll never sees a hang-up.
        c->flagFifo = ::open(flag, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (c->flagFifo < 0) FailErrno("open install flag");
    }
    c->logSock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c->logSock < 0) FailErrno("socket");
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (::bind(c->logSock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0)
        FailErrno("bind /dev/log");
    (void)::chmod("/dev/log", 0666);
    int rcv = 4 << 20;
    (void)::setsockopt(c->logSock, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv);
}

// The appliance as a whole, up to its volumes; returns its init.
pid_t BuildAppliance(const HolderConfig &cfg, Collectors *c)
{
    pid_t init = -1;
    try {
        BuildNamespaces(cfg);
        c->syslogOut = OpenAppend(cfg.syslogFile);
        c->flagOut = OpenAppend(cfg.flagFile);
        StartInit(cfg, &init);
        if (::chroot(cfg.rootDir.c_str()) != 0) FailErrno("chroot " + cfg.rootDir);
        if (::chdir("/") != 0) FailErrno("chdir /");
        OpenCollectors(cfg, c);
        for (const HolderVolume &v : cfg.volumes) MountVolume(v);
    } catch (const std::exception &e) {
        Tell(c->ctl, std::string(kMsgError) + e.what());
        if (init > 0) (void)::kill(init, SIGKILL);
        ::_exit(1);
    }
    return init;
}

// Collects syslog datagrams and install-flag writes, and answers the owner,
// until the owner says quit or goes away.
[[noreturn]] void Serve(const Collectors &c)
{
    for (;;) {
        struct pollfd pfd[3] = {
            {c.ctl, POLLIN, 0}, {c.logSock, POLLIN, 0}, {c.flagFifo, POLLIN, 0}};
        if (::poll(pfd, 3, -1) < 0) {
            if (errno == EINTR) continue;
            ::_exit(1);
        }
        if (pfd[1].revents & POLLIN) DrainSyslog(c);
        if (pfd[2].revents & POLLIN) DrainFlag(c);
        if (pfd[0].revents) {
            char msg[64];
            ssize_t n = ::recv(c.ctl, msg, sizeof msg, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ::_exit(0);
            std::string m(msg, static_cast<size_t>(n));
            if (m == kMsgSync) {
                DrainSyslog(c);
                DrainFlag(c);
                Tell(c.ctl, kMsgOk);
            } else if (m == kMsgQuit) {
                ::_exit(0);
            }
        }
    }
}

}  // namespace

void HolderMain(const HolderConfig &cfg, int ctl, pid_t parent)
{
    // The owner's death is noticed through the control socket (end of file),
    // not a parent-death signal: that signal follows the thread that forked,
    // and appliances may be made on threads that end long before them.
    if (::getppid() != parent) ::_exit(1);
    CloseInherited(cfg, ctl);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    Collectors c;
    c.ctl = ctl;
    pid_t init = BuildAppliance(cfg, &c);
    Tell(ctl, std::string(kMsgReady) + " " + std::to_string(init));
    Serve(c);
}

}  // namespace detail
}  // namespace applsim
