// Files inside a simulated appliance, reached from outside through the
// holder's root: every path is resolved inside the appliance (absolute
// symbolic links against its root), writes go through a temporary file and a
// rename, and Changes() reads what the appliance's own layer holds.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "appliance/appliance_impl.h"
#include "standins/standin_common.h"

namespace applsim {

using detail::Components;
using detail::Fail;
using detail::FailErrno;
using detail::Fd;
using detail::Join;
using detail::Relative;

Fd Appliance::Impl::OpenIn(const std::string &path, int flags, mode_t mode) const
{
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    // Absolute symbolic links inside the appliance resolve against its root.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    std::string rel = Relative(path);
    return Fd(
        static_cast<int>(::syscall(SYS_openat2, rootFd.get(), rel.c_str(), &how, sizeof how)));
}

// Only the directories above the leaf are resolved. The leaf is returned by name, so a symbolic
// link as the last component names the link itself. An empty path fails.
Fd Appliance::Impl::OpenParent(const std::string &path, std::string *leaf) const
{
    std::vector<std::string> parts = Components(path);
    if (parts.empty()) Fail("no file name in \"" + path + "\"");
    *leaf = parts.back();
    Fd dir = OpenIn(Join(parts, parts.size() - 1), O_PATH | O_DIRECTORY);
    return dir;
}

// Resolves one component at a time, calling readlinkat on each prefix under rootFd. A prefix that
// is no link or does not exist (n <= 0) is kept as written. A link is replaced by its target's
// components, pushed ahead of the rest, and an absolute target restarts from the root. Example:
// "/a/b" with a→"/x" gives components x, b. ".." at the root stays at the root. More than 40 links
// fail.
std::string Appliance::Impl::Canonical(const std::string &path) const
{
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

// Checks each prefix in turn and creates only the missing ones; existing directories keep their
// modes. EEXIST is tolerated when a directory appears meanwhile. fchmodat sets the exact mode,
// since mkdirat is subject to umask. A prefix that exists but is not a directory passes through
// mkdirat as EEXIST, and the next level then fails to open its parent.
void Appliance::Impl::MakeDirs(const std::string &path, mode_t mode) const
{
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

// fill must create `tmp` inside tmpDir. The temp file sits in the target's own directory, so
// renameat replaces the leaf in one step and readers see either the old or the whole new file. pid
// plus an atomic counter keep temp names distinct across this process's threads. errno is restored
// after the cleanup so the failure message reports the real cause.
void Appliance::Impl::Replace(const std::string &path, mode_t mode,
                              const std::function<void(int tmpDir, const char *tmp)> &fill) const
{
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

void Appliance::Impl::Write(const std::string &path, const std::string &content, mode_t mode) const
{
    Replace(path, mode, [&](int dir, const char *tmp) {
        auto guard = detail::WriteGuard();
        // The temp file starts at 0600 with O_EXCL, and Replace applies the final mode afterwards.
        // Replace's cleanup covers only the chmod and rename failures, so a failed write removes
        // its temp file here.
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

std::string Appliance::Impl::Read(const std::string &path) const
{
    Fd fd = OpenIn(path, O_RDONLY);
    // A missing or unreadable file and an empty one both give "". A read error after some data
    // returns what was read.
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

void Appliance::Impl::RemoveAt(int dir, const std::string &name) const
{
    struct stat st;
    // lstat semantics: a symbolic link to a directory is unlinked, not descended. A missing entry
    // is silently ignored.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
            DIR *d = ::fdopendir(sub);
            if (d) {
                std::vector<std::string> names;
                while (struct dirent *e = ::readdir(d))
                    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                        names.push_back(e->d_name);
                // Names are collected before any removal, so unlinking does not disturb the
                // readdir pass.
                for (const std::string &n : names) RemoveAt(::dirfd(d), n);
                ::closedir(d);
            } else {
                ::close(sub);
            }
        }
        // If the subdirectory could not be opened, its contents stay and this rmdir fails.
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) FailErrno("cannot remove " + name);
    } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
        FailErrno("cannot remove " + name);
    }
}

void Appliance::Impl::CopyIntoAppliance(const std::string &hostPath, const std::string &path,
                                        mode_t mode) const
{
    Fd in(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) FailErrno("cannot open " + hostPath);
    struct stat st;
    // The size is taken once up front, and SendAll copies that many bytes.
    if (::fstat(in.get(), &st) != 0) FailErrno("cannot stat " + hostPath);
    Replace(path, mode, [&](int dir, const char *tmp) {
        // The tool is executed right after its copy.
        auto guard = detail::WriteGuard();
        Fd out(::openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!out.ok()) FailErrno("cannot create " + path);
        if (!detail::SendAll(out.get(), in.get(), st.st_size))
            FailErrno("cannot copy " + hostPath + " to " + path);
    });
}

void Appliance::WriteFile(const std::string &path, const std::string &content, mode_t mode)
{
    impl_->Write(path, content, mode);
}

std::string Appliance::ReadFile(const std::string &path) const
{
    return impl_->Read(path);
}

bool Appliance::Exists(const std::string &path) const
{
    std::vector<std::string> parts = Components(path);
    // An empty path is the root, which always exists.
    if (parts.empty()) return true;
    std::string leaf;
    Fd dir = impl_->OpenParent(path, &leaf);
    struct stat st;
    // The leaf is checked without following it, so a dangling symbolic link counts as existing.
    return dir.ok() && ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void Appliance::Remove(const std::string &path)
{
    std::string leaf;
    Fd dir = impl_->OpenParent(path, &leaf);
    if (!dir.ok()) return;
    // Opens a readable descriptor of the same directory that OpenParent reached as O_PATH, and
    // RemoveAt works from it.
    Fd real(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!real.ok()) FailErrno("cannot open the directory of " + path);
    impl_->RemoveAt(real.get(), leaf);
}

void Appliance::MakeDir(const std::string &path, mode_t mode)
{
    impl_->MakeDirs(path, mode);
}

void Appliance::Symlink(const std::string &target, const std::string &path)
{
    std::vector<std::string> parts = Components(path);
    if (parts.empty()) Fail("no file name in \"" + path + "\"");
    impl_->MakeDirs(Join(parts, parts.size() - 1), 0755);
    std::string leaf;
    Fd dir = impl_->OpenParent(path, &leaf);
    if (!dir.ok()) FailErrno("cannot open the directory of " + path + " in the appliance");
    // The link is made under a temporary name and renamed over the leaf, replacing any existing
    // entry in one step. The temp name uses only the pid, so a leftover from an earlier call is
    // removed first. The target is stored as given, not resolved.
    std::string tmp = ".applsim.link." + std::to_string(::getpid());
    (void)::unlinkat(dir.get(), tmp.c_str(), 0);
    if (::symlinkat(target.c_str(), dir.get(), tmp.c_str()) != 0) FailErrno("cannot link " + path);
    if (::renameat(dir.get(), tmp.c_str(), dir.get(), leaf.c_str()) != 0) {
        int err = errno;
        (void)::unlinkat(dir.get(), tmp.c_str(), 0);
        errno = err;
        FailErrno("cannot link " + path);
    }
}

std::string Appliance::HostPath(const std::string &path) const
{
    std::string rel = Relative(path);
    // With holder pid 123, "/etc/x" gives "/proc/123/root/etc/x" and "/" gives "/proc/123/root".
    return "/proc/" + std::to_string(impl_->holder) + "/root" + (rel == "." ? "" : "/" + rel);
}

std::vector<std::string> Appliance::Changes() const
{
    std::vector<std::string> changes;
    // Walks the upper layer, so it reports only what the appliance changed or the build placed
    // there. `inside` is compared with the host path of the same name.
    detail::WalkTree(impl_->upper, [&](const std::string &inside, const struct stat &st) {
        if (inside == "/.applsim") return false;
        struct stat host;
        if (S_ISCHR(st.st_mode) && st.st_rdev == 0) {
            changes.push_back("- " + inside);  // a whiteout: removed from this machine's tree
        } else if (S_ISDIR(st.st_mode)) {
            // An upper directory is reported only when the host has no directory there. Opaque
            // directories over existing host directories, such as those of kOwnDirs, are not
            // listed.
            if (::lstat(inside.c_str(), &host) != 0 || !S_ISDIR(host.st_mode))
                changes.push_back("d " + inside);
        } else {
            changes.push_back("+ " + inside);
        }
        return true;
    });
    return changes;
}

std::map<std::string, Appliance::LayerStamp> Appliance::ChangeStamps() const
{
    std::map<std::string, LayerStamp> stamps;
    for (const std::string &c : Changes()) {
        LayerStamp s;
        struct stat st;
        // The key is the whole change line. substr(2) drops the "+ ", "- " or "d " prefix to find
        // the entry in the upper layer. If lstat fails, the stamp is left as default-constructed.
        if (::lstat((impl_->upper + c.substr(2)).c_str(), &st) == 0) {
            s.size = st.st_size;
            s.mtimeNs =
                static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        }
        stamps[c] = s;
    }
    return stamps;
}

std::map<std::string, long long> Appliance::Tree(const std::string &dir) const
{
    std::map<std::string, long long> tree;
    // "/" gives an empty base and "/var" gives "/var", so keys come out as absolute appliance
    // paths.
    const std::string base = Relative(dir) == "." ? "" : "/" + Relative(dir);
    detail::WalkTree(HostPath(dir), [&](const std::string &rel, const struct stat &st) {
        // The walk goes through HostPath, so it sees the merged view. Directories map to -1, other
        // entries to their size.
        tree[base + rel] = S_ISDIR(st.st_mode) ? -1 : st.st_size;
        return true;
    });
    return tree;
}

}  // namespace applsim
