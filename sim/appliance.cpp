// The simulated appliance seen from outside: creation and teardown, files,
// runs inside the appliance, and what a run left behind.
#include "appliance.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "sim_internal.h"
#include "standin_common.h"

namespace applsim {

using detail::Fail;
using detail::FailErrno;
using detail::Fd;

namespace {

constexpr key_t kBootLockKey = 0x09335808;
const char kAbsent[] = "<absent>";
const char kStandinBinDir[] = "/.applsim/bin";
const char kIdFile[] = "/.applsim/id";  // the work directory of the appliance

// Programs the appliance has and this machine lacks (or must not run here),
// each installed as the generic stand-in with its default answer.
struct DefaultStandin {
    const char *path;
    int exitCode;
};
const DefaultStandin kDefaultStandins[] = {
    {"/sbin/sfdisk", 0},
    {"/usr/vexa/bin/vexapkg", 1},  // "version <id>": not installed
    {"/usr/vexa/etc/rc.d/J30DisableNCQ.sh", 0},
    {"/bin/crm_node", 0},
    {"/sbin/insmod", 0},
    {"/sbin/rmmod", 0},
};

std::map<std::string, std::string> Overlay(std::map<std::string, std::string> base,
                                           const std::map<std::string, std::string> &over) {
    for (const auto &kv : over) {
        if (kv.second == kAbsent) base.erase(kv.first);
        else base[kv.first] = kv.second;
    }
    return base;
}

std::string KeyValueText(const std::map<std::string, std::string> &kv) {
    std::string text;
    for (const auto &e : kv) text += e.first + "=\"" + e.second + "\"\n";
    return text;
}

std::string Lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Splits "/a/b/c" into {"a", "b", "c"}; "." and empty parts are dropped.
std::vector<std::string> Components(const std::string &path) {
    std::vector<std::string> parts;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/'))
        if (!part.empty() && part != ".") parts.push_back(part);
    return parts;
}

std::string Join(const std::vector<std::string> &parts, size_t n) {
    std::string path;
    for (size_t i = 0; i < n && i < parts.size(); ++i) path += "/" + parts[i];
    return path.empty() ? "/" : path;
}

std::string Relative(const std::string &path) {
    std::string rel = Join(Components(path), SIZE_MAX).substr(1);
    return rel.empty() ? "." : rel;
}

std::string ProcStartTime(pid_t pid) {
    std::string stat = detail::ReadHostFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return "";
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    // Field 22 (starttime) is the 20th after the command name.
    for (int i = 0; i < 20 && rest >> field; ++i) {
    }
    return field;
}

std::string NsOf(pid_t pid, const char *ns) {
    char buf[64];
    std::string link = "/proc/" + std::to_string(pid) + "/ns/" + ns;
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// `id`, when given, must also match the process's /.applsim/id: a namespace
// of a dead appliance may have handed its number on to a new one.
std::vector<pid_t> PidsInNamespace(const std::string &mntNs, pid_t except, const std::string &id = "") {
    std::vector<pid_t> pids;
    if (mntNs.empty()) return pids;
    DIR *d = ::opendir("/proc");
    if (!d) return pids;
    while (struct dirent *e = ::readdir(d)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end || pid <= 0 || pid == except) continue;
        if (NsOf(static_cast<pid_t>(pid), "mnt") != mntNs) continue;
        if (!id.empty() && detail::ReadHostFile("/proc/" + std::to_string(pid) + "/root" + kIdFile) != id) continue;
        pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return pids;
}

// Kills every process in the namespace, repeating while new ones appear
// (a dying shell's children); gives up after a few seconds.
void KillNamespace(const std::string &mntNs, pid_t except, const std::string &id = "") {
    for (int round = 0; round < 200; ++round) {
        std::vector<pid_t> pids = PidsInNamespace(mntNs, except, id);
        if (pids.empty()) return;
        for (pid_t p : pids) (void)::kill(p, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string WorkBase() {
    const char *env = std::getenv("APPLSIM_WORK_BASE");
    return env && *env ? env : APPLSIM_WORK_BASE;
}

// Work directories of appliances whose owner died (a crashed or killed test)
// are torn down by the next one: their leftover processes killed, loop
// devices detached, files removed.
void CleanStaleWorkDirs() {
    std::string base = WorkBase();
    DIR *d = ::opendir(base.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    while (struct dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string dir = base + "/" + e->d_name;
        std::istringstream owner(detail::ReadHostFile(dir + "/owner"));
        long pid = 0;
        std::string start;
        if (!(owner >> pid >> start)) {
            struct stat st;
            // A directory being created has no owner file for a moment.
            if (::stat(dir.c_str(), &st) == 0 && st.st_mtime > ::time(nullptr) - 60) continue;
        } else if (ProcStartTime(static_cast<pid_t>(pid)) == start) {
            continue;
        }
        stale.push_back(dir);
    }
    ::closedir(d);
    for (const std::string &dir : stale) {
        std::string ns = detail::ReadHostFile(dir + "/mntns");
        if (!ns.empty()) KillNamespace(ns, -1, dir);
        detail::DetachLoopsUnder(dir);
        detail::RemoveHostTree(dir);
    }
}

void MarkOpaque(const std::string &dir, mode_t mode) {
    detail::MakeHostDirs(dir, mode);
    if (::chmod(dir.c_str(), mode) != 0) FailErrno("chmod " + dir);
    if (::setxattr(dir.c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0) FailErrno("opaque " + dir);
}

// Deterministic filler for images that only need to be distinct.
std::string PseudoRandom(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x & 0xff);
    }
    return s;
}

void WriteTree(const std::string &root, const std::map<std::string, std::string> &files) {
    for (const auto &f : files) {
        std::string path = root + "/" + Relative(f.first);
        detail::MakeHostDirs(path.substr(0, path.rfind('/')));
        detail::WriteHostFile(path, f.second);
    }
}

}  // namespace

namespace detail {
std::string ChecksumLine(const std::string &dir, const std::string &name, uint32_t seed);
std::vector<std::string> BuildPatch(const std::string &stage, const std::map<std::string, std::string> &system,
                                    const std::map<std::string, std::string> &overrides, uint32_t seed);
}  // namespace detail

struct Appliance::Impl {
    ApplianceSpec desc;
    std::string work, upper, root;
    pid_t holder = -1;
    Fd ctl, rootFd, mntNsFd, ipcNsFd;
    std::string mntNs;
    std::map<std::string, std::string> images;   // partition -> image
    std::map<std::string, int> loopNumbers;      // partition -> loop device number
    std::map<std::string, std::string> versionKeys;
    std::map<std::string, std::string> defaultsConfKeys;
    std::map<std::string, std::vector<StandinRule>> rules;  // canonical path -> rules
    std::set<std::string> standins;                           // canonical paths holding a stand-in
    std::set<pid_t> started;
    size_t syslogSkip = 0;
    mutable std::mutex mu;
    bool updaterInstalled = false;  // the built tool copied in (guarded by mu)

    // --- paths inside the appliance ---
    Fd OpenIn(const std::string &path, int flags, mode_t mode = 0) const {
        struct open_how how;
        std::memset(&how, 0, sizeof how);
        how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
        how.mode = (flags & O_CREAT) ? mode : 0;
        // Absolute symbolic links inside the appliance resolve against its root.
        how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
        std::string rel = Relative(path);
        return Fd(static_cast<int>(::syscall(SYS_openat2, rootFd.get(), rel.c_str(), &how, sizeof how)));
    }

    // The directory holding `path` and the last component.
    Fd OpenParent(const std::string &path, std::string *leaf) const {
        std::vector<std::string> parts = Components(path);
        if (parts.empty()) Fail("no file name in \"" + path + "\"");
        *leaf = parts.back();
        Fd dir = OpenIn(Join(parts, parts.size() - 1), O_PATH | O_DIRECTORY);
        return dir;
    }

    // The path with every symbolic link resolved inside the appliance.
    std::string Canonical(const std::string &path) const {
        std::vector<std::string> todo = Components(path), done;
        std::reverse(todo.begin(), todo.end());
        int links = 0;
        while (!todo.empty()) {
            std::string part = todo.back();
            todo.pop_back();
            if (part == "..") {
                if (!done.empty()) done.pop_back();
                continue;
            }
            done.push_back(part);
            char buf[PATH_MAX];
            std::string rel = Relative(Join(done, done.size()));
            ssize_t n = ::readlinkat(rootFd.get(), rel.c_str(), buf, sizeof buf - 1);
            if (n <= 0) continue;
            if (++links > 40) Fail("too many symbolic links in " + path);
            done.pop_back();
            std::string target(buf, static_cast<size_t>(n));
            if (target[0] == '/') done.clear();
            std::vector<std::string> more = Components(target);
            for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(*it);
        }
        return Join(done, done.size());
    }

    void MakeDirs(const std::string &path, mode_t mode) const {
        std::vector<std::string> parts = Components(path);
        for (size_t i = 1; i <= parts.size(); ++i) {
            std::string prefix = Join(parts, i);
            if (OpenIn(prefix, O_PATH | O_DIRECTORY).ok()) continue;
            Fd parent = OpenIn(Join(parts, i - 1), O_PATH | O_DIRECTORY);
            if (!parent.ok()) FailErrno("cannot open " + Join(parts, i - 1) + " in the appliance");
            if (::mkdirat(parent.get(), parts[i - 1].c_str(), mode) != 0 && errno != EEXIST)
                FailErrno("cannot create " + prefix + " in the appliance");
            (void)::fchmodat(parent.get(), parts[i - 1].c_str(), mode, 0);
        }
    }

    // Replaces whatever is at `path` (a file, or a symbolic link of this
    // machine's tree) with a new file, through a temporary name and a rename.
    void Replace(const std::string &path, mode_t mode, const std::function<void(int tmpDir, const char *tmp)> &fill) const {
        std::vector<std::string> parts = Components(path);
        if (parts.empty()) Fail("no file name in \"" + path + "\"");
        MakeDirs(Join(parts, parts.size() - 1), 0755);
        std::string leaf;
        Fd dir = OpenParent(path, &leaf);
        if (!dir.ok()) FailErrno("cannot open the directory of " + path + " in the appliance");
        static std::atomic<unsigned> counter{0};
        std::string tmp = ".applsim." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        fill(dir.get(), tmp.c_str());
        if (::fchmodat(dir.get(), tmp.c_str(), mode, 0) != 0) {
            int err = errno;
            (void)::unlinkat(dir.get(), tmp.c_str(), 0);
            errno = err;
            FailErrno("cannot chmod " + path + " in the appliance");
        }
        if (::renameat(dir.get(), tmp.c_str(), dir.get(), leaf.c_str()) != 0) {
            int err = errno;
            (void)::unlinkat(dir.get(), tmp.c_str(), 0);
            errno = err;
            FailErrno("cannot write " + path + " in the appliance");
        }
    }

    void Write(const std::string &path, const std::string &content, mode_t mode) const {
        Replace(path, mode, [&](int dir, const char *tmp) {
            Fd fd(::openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (!fd.ok()) FailErrno("cannot create " + path + " in the appliance");
            if (!WriteAll(fd.get(), content.data(), content.size())) {
                int err = errno;
                (void)::unlinkat(dir, tmp, 0);
                errno = err;
                FailErrno("cannot write " + path + " in the appliance");
            }
        });
    }

    std::string Read(const std::string &path) const {
        Fd fd = OpenIn(path, O_RDONLY);
        if (!fd.ok()) return "";
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    void RemoveAt(int dir, const std::string &name) const {
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                DIR *d = ::fdopendir(sub);
                if (d) {
                    std::vector<std::string> names;
                    while (struct dirent *e = ::readdir(d))
                        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
                    for (const std::string &n : names) RemoveAt(::dirfd(d), n);
                    ::closedir(d);
                } else {
                    ::close(sub);
                }
            }
            if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) FailErrno("cannot remove " + name);
        } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
            FailErrno("cannot remove " + name);
        }
    }

    // --- the stand-ins ---
    void InstallStandin(const std::string &canonical, const char *binary) {
        std::string source = std::string(kStandinBinDir) + "/" + binary;
        Replace(canonical, 0755, [&](int dir, const char *tmp) {
            // A hard link of the one copy: the stand-in learns which program
            // it is from the name it was started by (/proc/self/exe).
            Fd src = OpenIn(source, O_PATH);
            if (!src.ok()) FailErrno("stand-in binary " + source + " missing");
            if (::linkat(src.get(), "", dir, tmp, AT_EMPTY_PATH) != 0)
                FailErrno("cannot link stand-in at " + canonical);
        });
        standins.insert(canonical);
    }

    void CopyIntoAppliance(const std::string &hostPath, const std::string &path, mode_t mode) {
        Fd in(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in.ok()) FailErrno("cannot open " + hostPath);
        struct stat st;
        if (::fstat(in.get(), &st) != 0) FailErrno("cannot stat " + hostPath);
        Replace(path, mode, [&](int dir, const char *tmp) {
            Fd out(::openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (!out.ok()) FailErrno("cannot create " + path);
            off_t offset = 0;
            while (offset < st.st_size) {
                ssize_t n = ::sendfile(out.get(), in.get(), &offset, static_cast<size_t>(st.st_size - offset));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) FailErrno("cannot copy " + hostPath + " to " + path);
            }
        });
    }

    void WriteRules(const std::string &canonical) {
        std::string text;
        for (const StandinRule &r : rules[canonical]) text += RuleLine(r);
        Write(std::string(kRulesDir) + canonical + ".rules", text, 0644);
    }

    void EnsureStandin(const std::string &canonical) {
        if (!standins.count(canonical)) InstallStandin(canonical, "standin");
    }

    // --- processes inside ---
    // In a forked child: joins the appliance's namespaces and root.
    bool Enter() const {
        if (::setns(ipcNsFd.get(), CLONE_NEWIPC) != 0) return false;
        if (::setns(mntNsFd.get(), CLONE_NEWNS) != 0) return false;
        if (::fchdir(rootFd.get()) != 0) return false;
        if (::chroot(".") != 0) return false;
        return ::chdir("/") == 0;
    }

    pid_t Fork(const std::function<int()> &body) const {
        // Buffered output of ours must not be written a second time by the child.
        std::fflush(nullptr);
        // A child of the main thread dies with the test process; children of
        // other threads (whose end would send the parent-death signal early)
        // are left to the teardown.
        bool mainThread = ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
        // The child says when it is inside, so that a started body is in the
        // appliance (and among its processes) once Start returns.
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) FailErrno("pipe");
        Fd enteredRead(p[0]), enteredWrite(p[1]);
        pid_t pid = ::fork();
        if (pid < 0) FailErrno("fork");
        if (pid == 0) {
            if (mainThread) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            enteredRead.reset();
            if (!Enter()) {
                std::fprintf(stderr, "applsim: cannot enter the appliance: %s\n", std::strerror(errno));
                ::_exit(126);
            }
            (void)!::write(enteredWrite.get(), "", 1);
            enteredWrite.reset();
            int rc = 126;
            try {
                rc = body();
            } catch (const std::exception &e) {
                std::fprintf(stderr, "applsim: exception inside the appliance: %s\n", e.what());
            }
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(rc & 0xff);
        }
        enteredWrite.reset();
        char byte;
        while (::read(enteredRead.get(), &byte, 1) < 0 && errno == EINTR) {
        }
        return pid;
    }

    static int WaitPid(pid_t pid) {
        int wstatus = 0;
        while (::waitpid(pid, &wstatus, 0) < 0) {
            if (errno != EINTR) return -1;
        }
        return detail::StatusFromWait(wstatus);
    }

    // Runs `body` inside and returns what it wrote to the pipe.
    std::string Capture(const std::function<std::string()> &body) const {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) FailErrno("pipe");
        Fd readEnd(p[0]), writeEnd(p[1]);
        int w = writeEnd.get();
        pid_t pid = Fork([&]() {
            std::string out = body();
            return WriteAll(w, out.data(), out.size()) ? 0 : 1;
        });
        writeEnd.reset();
        std::string out, err;
        detail::DrainTwo(readEnd.get(), -1, &out, &err);
        if (WaitPid(pid) != 0) Fail("a query inside the appliance failed");
        return out;
    }

    void Sync() const {
        std::lock_guard<std::mutex> lock(mu);
        if (::send(ctl.get(), detail::kMsgSync, std::strlen(detail::kMsgSync), MSG_NOSIGNAL) < 0)
            FailErrno("the appliance's holder is gone");
        char buf[16];
        ssize_t n;
        do {
            n = ::recv(ctl.get(), buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) Fail("the appliance's holder is gone");
    }

    void Build();
    void Teardown() noexcept;
    void SyncPartition(const std::string &partition) const;
    std::string PartitionDevice(const std::string &partition) const;
};

// ----------------------------------------------------------------------------

std::string Appliance::Unsupported() {
    static std::once_flag once;
    static std::string reason;
    std::call_once(once, [] {
        if (::geteuid() != 0) {
            reason = "appliance tests need root (they mount, use loop devices and namespaces)";
            return;
        }
        std::string fs = detail::ReadHostFile("/proc/filesystems");
        if (fs.find("\toverlay\n") == std::string::npos) {
            reason = "appliance tests need overlay file system support in the kernel";
            return;
        }
        Fd ctl(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
        if (!ctl.ok() || ::ioctl(ctl.get(), LOOP_CTL_GET_FREE) < 0) {
            reason = "appliance tests need loop devices (/dev/loop-control)";
            return;
        }
        for (const char *tool : {"/sbin/mke2fs", "/sbin/debugfs"}) {
            if (::access(tool, X_OK) != 0) {
                reason = std::string("appliance tests need ") + tool + " (e2fsprogs)";
                return;
            }
        }
        // The real thing, once: namespaces and an overlay of "/" whose upper
        // layer lies where appliances keep theirs (which must not itself be
        // an overlay, for instance).
        std::string base = WorkBase(), probe;
        try {
            detail::MakeHostDirs(base, 0700);
            std::string tmpl = base + "/probe-XXXXXX";
            std::vector<char> buf(tmpl.begin(), tmpl.end());
            buf.push_back('\0');
            if (!::mkdtemp(buf.data())) FailErrno("mkdtemp");
            probe = buf.data();
            for (const char *d : {"/upper", "/work", "/merged"}) detail::MakeHostDirs(probe + d);
        } catch (const std::exception &e) {
            reason = std::string("appliance tests cannot use their work directory ") + base + ": " + e.what();
            if (!probe.empty()) detail::RemoveHostTree(probe);
            return;
        }
        std::fflush(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) ::_exit(1);
            if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(1);
            std::string opts = "lowerdir=/,upperdir=" + probe + "/upper,workdir=" + probe + "/work";
            if (::mount("applsim-probe", (probe + "/merged").c_str(), "overlay", 0, opts.c_str()) != 0) ::_exit(2);
            if (::setxattr((probe + "/upper").c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0) ::_exit(3);
            ::_exit(0);
        }
        int wstatus = 0;
        int code = pid < 0 || ::waitpid(pid, &wstatus, 0) < 0 || !WIFEXITED(wstatus) ? 1 : WEXITSTATUS(wstatus);
        detail::RemoveHostTree(probe);
        if (code == 1) reason = "appliance tests need mount and IPC namespaces (unshare)";
        else if (code == 2) reason = "appliance tests cannot mount an overlay of / with its upper layer in " + base;
        else if (code == 3) reason = "appliance tests need trusted extended attributes in " + base;
    });
    return reason;
}

void Appliance::CleanStale() { CleanStaleWorkDirs(); }

std::string BuiltUpdaterPath() { return APPLSIM_UPDATER_PATH; }

Appliance::Appliance(const ApplianceSpec &desc) : impl_(new Impl) {
    std::string why = Unsupported();
    if (!why.empty()) Fail(why);
    impl_->desc = desc;
    try {
        impl_->Build();
    } catch (...) {
        impl_->Teardown();
        throw;
    }
}

Appliance::~Appliance() { impl_->Teardown(); }

void Appliance::Impl::Build() {
    static std::once_flag cleaned;
    std::call_once(cleaned, CleanStaleWorkDirs);

    std::string base = WorkBase();
    detail::MakeHostDirs(base, 0700);
    std::string tmpl = base + "/a-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) FailErrno("cannot create a work directory in " + base);
    work = buf.data();
    detail::WriteHostFile(work + "/owner", std::to_string(::getpid()) + " " + ProcStartTime(::getpid()) + "\n");
    upper = work + "/upper";
    root = work + "/root";
    for (const char *d : {"/upper", "/ovlwork", "/root", "/img", "/stage"}) detail::MakeHostDirs(work + d, 0755);
    // An appliance boots with empty /tmp and /run; this machine's stay hidden.
    MarkOpaque(upper + "/tmp", 01777);
    MarkOpaque(upper + "/run", 0755);

    // The installed system.
    versionKeys = Overlay({{"majorversion", "6"},
                           {"minorversion", "2"},
                           {"productversion", "6.2.4"},
                           {"buildphase", "GM"},
                           {"buildnumber", "25556"},
                           {"smallfixnumber", "0"},
                           {"builddate", "2023/06/01"},
                           {"buildtime", "12:00:00"}},
                          desc.version);
    std::map<std::string, std::string> infoDefaults = {{"unique", "vexa_x86_64_" + Lower(desc.model)},
                                                       {"company_title", "Vexa"},
                                                       {"supportraid", desc.raid ? "yes" : "no"}};
    defaultsConfKeys = Overlay(infoDefaults, desc.defaultsConf);
    std::map<std::string, std::string> confKeys = Overlay(defaultsConfKeys, desc.conf);

    std::string stage = work + "/stage";
    WriteTree(stage + "/system", {{"etc.defaults/VERSION", KeyValueText(versionKeys)},
                                  {"etc.defaults/vexainfo.conf", KeyValueText(defaultsConfKeys)},
                                  {"etc/vexainfo.conf", KeyValueText(confKeys)}});

    // Boot and factory partitions with an installed kernel and ramdisk.
    std::string kernel = PseudoRandom(96 * 1024, 1), ramdisk = PseudoRandom(64 * 1024, 2);
    std::string grubCksum = "# boot loader checksums of the installed system\n";
    std::map<std::string, std::string> boot = Overlay({{"zImage", kernel},
                                                       {"rd.gz", ramdisk},
                                                       {"grub_cksum.vexa", grubCksum},
                                                       {"vendor", "vendor data\n"}},
                                                      {});
    bool bootListGiven = desc.bootFiles.count("checksum.vexa") > 0;
    boot = Overlay(boot, desc.bootFiles);
    WriteTree(stage + "/vexaboot2", boot);
    if (!bootListGiven) {
        std::string list;
        uint32_t seed = 7;
        for (const char *name : {"zImage", "rd.gz", "grub_cksum.vexa"})
            if (boot.count(name)) list += detail::ChecksumLine(stage + "/vexaboot2", name, seed++);
        detail::WriteHostFile(stage + "/vexaboot2/checksum.vexa", list);
    }
    std::map<std::string, std::string> factory = Overlay({{"GRUB_VER", "GRUB_VERSION=\"2\"\n"},
                                                          {"EFI/boot/VexaBootLoader.conf", "timeout 3\ndefault 0\n"},
                                                          {"EFI/boot/grub.conf", "menuentry \"Orvane\" {\n}\n"},
                                                          {"zImage", kernel},
                                                          {"rd.gz", ramdisk}},
                                                         desc.factoryFiles);
    WriteTree(stage + "/vexaboot1", factory);

    std::string img = work + "/img";
    images["vexaboot1"] = img + "/vexaboot1.img";
    images["vexaboot2"] = img + "/vexaboot2.img";
    detail::MakeExtImage(images["vexaboot1"], desc.bootPartitionMiB, "ext2", stage + "/vexaboot1", "");
    detail::MakeExtImage(images["vexaboot2"], desc.bootPartitionMiB, "ext2", stage + "/vexaboot2", "");
    if (desc.systemPartition) {
        images["system"] = img + "/system.img";
        detail::MakeExtImage(images["system"], desc.systemPartitionMiB, "ext4", stage + "/system", "");
    }

    detail::HolderConfig cfg;
    cfg.workDir = work;
    cfg.rootDir = root;
    cfg.upperDir = upper;
    cfg.ovlWorkDir = work + "/ovlwork";
    cfg.syslogFile = work + "/syslog";
    cfg.flagFile = work + "/install_flag";
    std::map<std::string, std::string> kernelValues = Overlay({{"vexa_hw_version", desc.model},
                                                               {"vexa_serial", "2040PCN012345\n"},
                                                               {"vexa_custom_serial", ""},
                                                               {"vexa_mac_addresses", "0011329a4b01\n0011329a4b02\n"},
                                                               {"vexa_internal_netif_num", "2\n"}},
                                                              desc.kernel);
    // The install flag is the kernel's reference count: a FIFO the holder
    // reads, unless a test gives a plain file or asks for none.
    auto flag = desc.kernel.find("vexa_install_flag");
    cfg.installFlagFifo = flag == desc.kernel.end();
    cfg.kernel = kernelValues;

    std::vector<detail::LoopDevice> loops;
    auto attach = [&](const std::string &partition, std::vector<std::string> nodes) {
        loops.push_back(detail::AttachLoop(images[partition]));
        loopNumbers[partition] = loops.back().number;
        for (const std::string &n : nodes) cfg.devices.push_back({n, loops.back().dev});
    };
    attach("vexaboot1", {"vexaboot1"});
    attach("vexaboot2", {"vexaboot2"});
    if (desc.systemPartition) attach("system", desc.raid ? std::vector<std::string>{"md0"} : std::vector<std::string>{"sda", "sda1"});
    for (size_t i = 0; i < desc.volumes.size(); ++i) {
        const VolumeSpec &v = desc.volumes[i];
        detail::HolderVolume hv;
        hv.path = v.path;
        hv.fsType = v.fsType;
        hv.options = v.mountOptions;
        hv.sizeMiB = v.sizeMiB;
        if (v.fsType != "tmpfs") {
            std::string name = "volume" + std::to_string(i);
            images[name] = img + "/" + name + ".img";
            detail::MakeExtImage(images[name], v.sizeMiB, v.fsType, "", "");
            hv.device = v.device.empty() ? "/dev/md" + std::to_string(2 + i) : v.device;
            if (hv.device.compare(0, 5, "/dev/") != 0) Fail("volume device must be under /dev: " + hv.device);
            attach(name, {hv.device.substr(5)});
        }
        cfg.volumes.push_back(hv);
    }
    // The tool and the test binaries are reached at their build paths; when
    // the build lives on another file system than "/", it is bound in.
    struct stat rootSt, buildSt;
    if (::stat("/", &rootSt) == 0 && ::stat(APPLSIM_BUILD_DIR, &buildSt) == 0 && rootSt.st_dev != buildSt.st_dev)
        cfg.hostBinds.push_back(APPLSIM_BUILD_DIR);

    for (const detail::LoopDevice &loop : loops) cfg.keepFds.push_back(loop.fd.get());
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) FailErrno("socketpair");
    Fd parentEnd(sv[0]), childEnd(sv[1]);
    pid_t parent = ::getpid();
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) FailErrno("fork");
    if (pid == 0) {
        parentEnd.reset();
        detail::HolderMain(cfg, childEnd.get(), parent);
    }
    holder = pid;
    childEnd.reset();
    ctl = std::move(parentEnd);
    // The holder keeps the loop devices open; ours go, so that the devices
    // clear themselves when the holder and its mounts are gone.
    loops.clear();

    struct pollfd pfd = {ctl.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 60000) <= 0) Fail("the appliance did not come up in time");
    char msg[4096];
    ssize_t n = ::recv(ctl.get(), msg, sizeof msg, 0);
    if (n <= 0) Fail("the appliance's holder died while setting up");
    std::string answer(msg, static_cast<size_t>(n));
    if (answer != detail::kMsgReady) Fail(answer);

    std::string proc = "/proc/" + std::to_string(holder);
    rootFd = Fd(::open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    mntNsFd = Fd(::open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    ipcNsFd = Fd(::open((proc + "/ns/ipc").c_str(), O_RDONLY | O_CLOEXEC));
    if (!rootFd.ok() || !mntNsFd.ok() || !ipcNsFd.ok()) FailErrno("cannot reach the appliance's holder");
    mntNs = NsOf(holder, "mnt");
    detail::WriteHostFile(work + "/mntns", mntNs);

    Write(kIdFile, work, 0644);
    // The running system's files.
    Write("/etc.defaults/VERSION", KeyValueText(versionKeys), 0644);
    Write("/etc.defaults/vexainfo.conf", KeyValueText(defaultsConfKeys), 0644);
    Write("/etc/vexainfo.conf", KeyValueText(confKeys), 0644);
    if (desc.initrd) MakeDirs("/initrd", 0755);

    // Stand-ins: one copy of each binary, hard-linked at every path.
    MakeDirs(kStandinBinDir, 0755);
    CopyIntoAppliance(APPLSIM_STANDIN_PATH, std::string(kStandinBinDir) + "/standin", 0755);
    CopyIntoAppliance(APPLSIM_CKSUM_PATH, std::string(kStandinBinDir) + "/cksum", 0755);
    InstallStandin(Canonical("/usr/bin/cksum"), "cksum");
    for (const DefaultStandin &s : kDefaultStandins) {
        std::string canonical = Canonical(s.path);
        InstallStandin(canonical, "standin");
        StandinRule any;
        any.exitCode = s.exitCode;
        rules[canonical] = {any};
    }
    // The old sector listing of the system disk, consistent with the system
    // partition's real size: partition 1 the system, 2 swap, 3 data.
    long long sysSectors = desc.systemPartitionMiB * 2048;
    long long p1Start = 2048, p1End = p1Start + sysSectors - 1;
    long long p2Start = p1End + 1, p2Size = 4194304, p2End = p2Start + p2Size - 1;
    long long p3Start = p2End + 1 + 2048, p3Size = 7800000000LL, p3End = p3Start + p3Size - 1;
    auto line = [](int n, long long start, long long end, long long size) {
        char b[160];
        std::snprintf(b, sizeof b, "/dev/sda%d   %10lld %10lld %10lld  fd  Linux raid autodetect\n", n, start, end, size);
        return std::string(b);
    };
    std::string sfdisk = Canonical("/sbin/sfdisk");
    std::string l1 = line(1, p1Start, p1End, sysSectors), l2 = line(2, p2Start, p2End, p2Size),
                l3 = line(3, p3Start, p3End, p3Size);
    std::vector<StandinRule> &sf = rules[sfdisk];
    sf.clear();
    for (auto &entry : std::vector<std::pair<std::string, std::string>>{{"-N1", l1}, {"-N2", l2}, {"-N3", l3}}) {
        StandinRule r;
        r.anyArgs = false;
        r.args = {"-l", "-uS", entry.first, "/dev/sda"};
        r.out = entry.second;
        sf.push_back(r);
    }
    StandinRule all;
    all.out = l1 + l2 + l3;
    sf.push_back(all);
    for (const auto &r : rules) WriteRules(r.first);
}

void Appliance::Impl::Teardown() noexcept {
    try {
        if (!mntNs.empty()) KillNamespace(mntNs, holder);
        for (pid_t p : started) {
            (void)::kill(p, SIGKILL);
            (void)WaitPid(p);
        }
        started.clear();
        if (holder > 0) {
            if (ctl.ok()) (void)::send(ctl.get(), detail::kMsgQuit, std::strlen(detail::kMsgQuit), MSG_NOSIGNAL);
            ctl.reset();
            int wstatus = 0;
            bool gone = false;
            for (int i = 0; i < 300 && !gone; ++i) {
                pid_t r = ::waitpid(holder, &wstatus, WNOHANG);
                gone = r == holder || (r < 0 && errno != EINTR);
                if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!gone) {
                (void)::kill(holder, SIGKILL);
                (void)WaitPid(holder);
            }
            holder = -1;
        }
        // Our handles keep the namespaces (and so the mounts) alive.
        rootFd.reset();
        mntNsFd.reset();
        ipcNsFd.reset();
        if (!work.empty()) {
            // The loop devices clear themselves once the last mount is gone.
            for (int i = 0; i < 500 && !detail::LoopsUnder(work).empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            detail::DetachLoopsUnder(work);
            detail::RemoveHostTree(work);
        }
    } catch (...) {
    }
}

// ----------------------------------------------------------------------------

void Appliance::WriteFile(const std::string &path, const std::string &content, mode_t mode) {
    impl_->Write(path, content, mode);
}

std::string Appliance::ReadFile(const std::string &path) const { return impl_->Read(path); }

bool Appliance::Exists(const std::string &path) const {
    std::vector<std::string> parts = Components(path);
    if (parts.empty()) return true;
    std::string leaf;
    Fd dir = impl_->OpenParent(path, &leaf);
    struct stat st;
    return dir.ok() && ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void Appliance::Remove(const std::string &path) {
    std::string leaf;
    Fd dir = impl_->OpenParent(path, &leaf);
    if (!dir.ok()) return;
    Fd real(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!real.ok()) FailErrno("cannot open the directory of " + path);
    impl_->RemoveAt(real.get(), leaf);
}

void Appliance::MakeDir(const std::string &path, mode_t mode) { impl_->MakeDirs(path, mode); }

std::string Appliance::HostPath(const std::string &path) const {
    std::string rel = Relative(path);
    return "/proc/" + std::to_string(impl_->holder) + "/root" + (rel == "." ? "" : "/" + rel);
}

void Appliance::SetProgram(const std::string &path, int exitCode, const std::string &out) {
    std::string canonical = impl_->Canonical(path);
    impl_->EnsureStandin(canonical);
    std::vector<StandinRule> &rules = impl_->rules[canonical];
    rules.erase(std::remove_if(rules.begin(), rules.end(), [](const StandinRule &r) { return r.anyArgs; }),
                rules.end());
    StandinRule any;
    any.exitCode = exitCode;
    any.out = out;
    rules.push_back(any);
    impl_->WriteRules(canonical);
}

void Appliance::SetProgramCall(const std::string &path, const std::vector<std::string> &args, int exitCode,
                               const std::string &out) {
    std::string canonical = impl_->Canonical(path);
    impl_->EnsureStandin(canonical);
    std::vector<StandinRule> &rules = impl_->rules[canonical];
    rules.erase(std::remove_if(rules.begin(), rules.end(),
                               [&](const StandinRule &r) { return !r.anyArgs && r.args == args; }),
                rules.end());
    StandinRule r;
    r.anyArgs = false;
    r.args = args;
    r.exitCode = exitCode;
    r.out = out;
    rules.insert(rules.begin(), r);
    impl_->WriteRules(canonical);
}

std::vector<std::vector<std::string>> Appliance::Calls(const std::string &path) const {
    std::string text = impl_->Read(std::string(kCallLogDir) + impl_->Canonical(path) + ".log");
    std::vector<std::vector<std::string>> calls;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) calls.push_back(ParseCallLine(line));
    return calls;
}

void Appliance::InstallPatch(const std::string &dir, const std::map<std::string, std::string> &version) {
    static std::atomic<unsigned> count{0};
    unsigned n = count++;
    std::string stage = impl_->work + "/stage/patch" + std::to_string(n);
    std::map<std::string, std::string> system = impl_->versionKeys;
    auto unique = impl_->defaultsConfKeys.find("unique");
    if (unique != impl_->defaultsConfKeys.end()) system["unique"] = unique->second;
    std::vector<std::string> names = detail::BuildPatch(stage, system, version, 1000 + n);
    impl_->MakeDirs(dir, 0755);
    for (const std::string &name : names)
        impl_->CopyIntoAppliance(stage + "/patch/" + name, dir + "/" + name, 0644);
    detail::RemoveHostTree(stage);
}

RunResult Appliance::Run(const std::vector<std::string> &argv, const std::string &cwd) const {
    if (argv.empty()) Fail("Run without a program");
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) FailErrno("pipe");
    Fd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) FailErrno("pipe");
    Fd errRead(errPipe[0]), errWrite(errPipe[1]);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    char pathEnv[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *env[] = {pathEnv, nullptr};
    int out = outWrite.get(), err = errWrite.get();
    pid_t pid = impl_->Fork([&]() {
        // Like the update service: its own session, no terminal, nothing on
        // standard input, default signal handling.
        (void)::setsid();
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::syscall(SYS_close_range, 3, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        ::umask(022);
        if (::chdir(cwd.c_str()) != 0) {
            std::fprintf(stderr, "applsim: cannot change into %s: %s\n", cwd.c_str(), std::strerror(errno));
            return 126;
        }
        if (std::strchr(args[0], '/')) {
            ::execve(args[0], args.data(), env);
        } else {
            // A bare name is looked up in the PATH the program gets.
            for (const char *dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
                std::string full = std::string(dir) + args[0];
                ::execve(full.c_str(), args.data(), env);
                if (errno != ENOENT) break;
            }
        }
        std::fprintf(stderr, "applsim: cannot run %s: %s\n", args[0], std::strerror(errno));
        return 127;
    });
    outWrite.reset();
    errWrite.reset();
    RunResult result;
    detail::DrainTwo(outRead.get(), errRead.get(), &result.out, &result.err);
    result.exitStatus = Impl::WaitPid(pid);
    return result;
}

std::string Appliance::UpdaterPath() const {
    // The build tree may lie anywhere on this machine, /tmp included, which the
    // appliance hides behind its own; so the tool is copied in, once.
    static const std::string kPath = std::string(kStandinBinDir) + "/updater";
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->updaterInstalled) {
        impl_->CopyIntoAppliance(BuiltUpdaterPath(), kPath, 0755);
        impl_->updaterInstalled = true;
    }
    return kPath;
}

RunResult Appliance::RunUpdater(const std::vector<std::string> &args, const std::string &cwd) const {
    std::vector<std::string> argv = {UpdaterPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, cwd);
}

int Appliance::RunInside(const std::function<int()> &body) const { return Impl::WaitPid(impl_->Fork(body)); }

pid_t Appliance::Start(const std::function<int()> &body) const {
    pid_t pid = impl_->Fork(body);
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->started.insert(pid);
    return pid;
}

int Appliance::Wait(pid_t pid) const {
    int status = Impl::WaitPid(pid);
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->started.erase(pid);
    return status;
}

namespace {
SyslogLine ParseSyslog(const std::string &raw) {
    SyslogLine line;
    line.raw = raw;
    size_t pos = 0;
    if (raw.size() > 2 && raw[0] == '<') {
        size_t close = raw.find('>');
        if (close != std::string::npos && close > 1) {
            int pri = std::atoi(raw.substr(1, close - 1).c_str());
            line.priority = pri & 7;
            line.facility = pri >> 3;
            pos = close + 1;
        }
    }
    std::string rest = raw.substr(pos);
    // "Mmm dd hh:mm:ss " as the C library writes it.
    if (rest.size() >= 16 && rest[3] == ' ' && rest[6] == ' ' && rest[9] == ':' && rest[12] == ':' && rest[15] == ' ')
        rest = rest.substr(16);
    size_t tagEnd = rest.find(": ");
    line.text = tagEnd == std::string::npos ? rest : rest.substr(tagEnd + 2);
    return line;
}
}  // namespace

std::vector<SyslogLine> Appliance::Syslog() const {
    impl_->Sync();
    std::string data = detail::ReadHostFile(impl_->work + "/syslog");
    std::vector<SyslogLine> lines;
    size_t pos = impl_->syslogSkip;
    while (pos + 4 <= data.size()) {
        uint32_t len;
        std::memcpy(&len, data.data() + pos, sizeof len);
        pos += 4;
        if (pos + len > data.size()) break;
        lines.push_back(ParseSyslog(data.substr(pos, len)));
        pos += len;
    }
    return lines;
}

void Appliance::ClearSyslog() {
    impl_->Sync();
    impl_->syslogSkip = detail::ReadHostFile(impl_->work + "/syslog").size();
}

std::string Appliance::UpdateLog() const { return ReadFile("/var/log/vexaupdate.log"); }
std::string Appliance::Progress() const { return ReadFile("/tmp/update.progress"); }
std::string Appliance::Message() const { return ReadFile("/tmp/update.message"); }

int Appliance::SemaphoreValue() const {
    std::string value = impl_->Capture([]() {
        int id = ::semget(kBootLockKey, 1, 0);
        if (id < 0) return std::string("-1");
        return std::to_string(::semctl(id, 0, GETVAL));
    });
    return std::atoi(value.c_str());
}

std::string Appliance::InstallFlagWrites() const {
    impl_->Sync();
    return detail::ReadHostFile(impl_->work + "/install_flag");
}

int Appliance::InstallFlagCount() const {
    std::string writes = InstallFlagWrites();
    return static_cast<int>(std::count(writes.begin(), writes.end(), '1') -
                            std::count(writes.begin(), writes.end(), '0'));
}

std::string Appliance::Impl::PartitionDevice(const std::string &partition) const {
    if (partition == "vexaboot1" || partition == "vexaboot2") return "/dev/" + partition;
    if (partition == "system") return desc.raid ? "/dev/md0" : "/dev/sda1";
    Fail("unknown partition \"" + partition + "\"");
}

std::string Appliance::PartitionDevice(const std::string &partition) const {
    return impl_->PartitionDevice(partition);
}

std::string Appliance::PartitionImage(const std::string &partition) const {
    auto it = impl_->images.find(partition);
    if (it == impl_->images.end() || partition.compare(0, 6, "volume") == 0)
        Fail("no partition \"" + partition + "\" in this appliance");
    return it->second;
}

// Whatever the appliance wrote through a mounted partition, or straight to
// its device node, reaches the image before we read it.
void Appliance::Impl::SyncPartition(const std::string &partition) const {
    std::string device = PartitionDevice(partition);
    std::vector<std::string> mounts;
    std::string text = Capture([]() {
        std::string t;
        ReadWholeFile("/proc/mounts", &t);
        return t;
    });
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string dev, dir;
        f >> dev >> dir;
        if (dev != device && !(partition == "system" && dev == "/dev/sda")) continue;
        // Mount points in /proc/mounts escape blanks as octal.
        std::string unescaped;
        for (size_t i = 0; i < dir.size(); ++i) {
            if (dir[i] == '\\' && i + 3 < dir.size() + 0 && std::isdigit(static_cast<unsigned char>(dir[i + 1]))) {
                unescaped += static_cast<char>(std::stoi(dir.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                unescaped += dir[i];
            }
        }
        Fd fd = OpenIn(unescaped, O_RDONLY | O_DIRECTORY);
        if (fd.ok()) (void)::syncfs(fd.get());
    }
    auto loop = loopNumbers.find(partition);
    if (loop != loopNumbers.end()) {
        Fd dev(::open(("/dev/loop" + std::to_string(loop->second)).c_str(), O_RDONLY | O_CLOEXEC));
        if (dev.ok()) (void)::fsync(dev.get());
    }
}

namespace {
std::string DebugfsPath(const std::string &path) {
    if (path.find('"') != std::string::npos) Fail("partition paths with a double quote are not supported");
    return "\"" + Join(Components(path), SIZE_MAX) + "\"";
}
}  // namespace

std::string Appliance::PartitionFile(const std::string &partition, const std::string &path) const {
    if (!PartitionHasFile(partition, path)) return "";
    RunResult r = detail::RunHost({"/sbin/debugfs", "-R", "cat " + DebugfsPath(path), PartitionImage(partition)});
    return r.exitStatus == 0 ? r.out : "";
}

bool Appliance::PartitionHasFile(const std::string &partition, const std::string &path) const {
    std::string image = PartitionImage(partition);
    impl_->SyncPartition(partition);
    RunResult r = detail::RunHost({"/sbin/debugfs", "-R", "stat " + DebugfsPath(path), image});
    return r.exitStatus == 0 && r.err.find("File not found") == std::string::npos &&
           r.out.find("Inode:") != std::string::npos;
}

std::vector<std::string> Appliance::PartitionDir(const std::string &partition, const std::string &dir) const {
    std::string image = PartitionImage(partition);
    impl_->SyncPartition(partition);
    // "ls -p" prints one "/inode/mode/uid/gid/name/size/" line per entry.
    RunResult r = detail::RunHost({"/sbin/debugfs", "-R", "ls -p " + DebugfsPath(dir), image});
    std::vector<std::string> names;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, '/')) f.push_back(part);
        // f[0] is empty (the line starts with '/'); the name is the sixth field.
        if (f.size() < 6 || f[5] == "." || f[5] == ".." || f[1].empty()) continue;
        names.push_back(f[5]);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> Appliance::Mounts() const {
    std::string text = impl_->Capture([]() {
        std::string t;
        ReadWholeFile("/proc/mounts", &t);
        return t;
    });
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::vector<std::string> Appliance::Changes() const {
    std::vector<std::string> changes;
    std::function<void(const std::string &)> walk = [&](const std::string &rel) {
        std::string dirPath = impl_->upper + rel;
        DIR *d = ::opendir(dirPath.c_str());
        if (!d) return;
        std::vector<std::string> names;
        while (struct dirent *e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
        ::closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            std::string inside = rel + "/" + name;
            if (inside == "/.applsim") continue;
            struct stat st, host;
            if (::lstat((impl_->upper + inside).c_str(), &st) != 0) continue;
            if (S_ISCHR(st.st_mode) && st.st_rdev == 0) {
                changes.push_back("- " + inside);  // a whiteout: removed from this machine's tree
            } else if (S_ISDIR(st.st_mode)) {
                if (::lstat(inside.c_str(), &host) != 0 || !S_ISDIR(host.st_mode)) changes.push_back("d " + inside);
                walk(inside);
            } else {
                changes.push_back("+ " + inside);
            }
        }
    };
    walk("");
    return changes;
}

std::vector<pid_t> Appliance::Processes() const { return PidsInNamespace(impl_->mntNs, impl_->holder); }

pid_t Appliance::HolderPid() const { return impl_->holder; }

const std::string &Appliance::WorkDir() const { return impl_->work; }

}  // namespace applsim
