// Host-side helpers of the simulator: descriptors, errors, forks, and the
// work directory's files and trees.
#include "host/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "standins/standin_common.h"

namespace applsim {
namespace detail {

// Closes the descriptor held before taking `fd`, then puts errno back. A FailErrno raised after an
// Fd goes out of scope therefore reports the failing call's error, not close's.
void Fd::reset(int fd)
{
    if (fd_ >= 0) {
        int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

void Fail(const std::string &what)
{
    throw std::runtime_error("applsim: " + what);
}

void FailErrno(const std::string &what)
{
    // errno is copied first: building the message allocates, and an allocation may change errno.
    int err = errno;
    Fail(what + ": " + std::strerror(err));
}

namespace {

std::mutex &ForkLock()
{
    static std::mutex mu;
    return mu;
}

}  // namespace

pid_t ForkChild()
{
    // The lock is held across fork, so at the moment of fork no other thread is between opening
    // and closing a file it writes under WriteGuard.
    std::unique_lock<std::mutex> lock(ForkLock());
    pid_t pid = ::fork();
    // fork's errno is kept across the unlock so the caller's FailErrno reports it.
    int err = errno;
    // The child's copy of the lock was taken by this thread, which is its
    // only thread: released there as here.
    lock.unlock();
    errno = err;
    return pid;
}

std::unique_lock<std::mutex> WriteGuard()
{
    // Returned already locked; the caller holds the lock until the returned object is destroyed.
    return std::unique_lock<std::mutex>(ForkLock());
}

std::string ReadHostFile(const std::string &path)
{
    std::string out;
    // A missing file and an empty one both give "".
    if (!ReadWholeFile(path, &out)) return "";
    return out;
}

void WriteHostFile(const std::string &path, const std::string &content, mode_t mode)
{
    auto guard = WriteGuard();
    // guard is declared before fd, so fd is destroyed (the file closed) before the lock is
    // released, also when a Fail below throws.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.ok()) FailErrno("cannot create " + path);
    if (!WriteAll(fd.get(), content.data(), content.size())) FailErrno("cannot write " + path);
    // fchmod sets the mode exactly. open's mode is reduced by the umask and is ignored for a file
    // that already exists.
    if (::fchmod(fd.get(), mode) != 0) FailErrno("cannot chmod " + path);
}

void MakeHostDirs(const std::string &path, mode_t mode)
{
    // Each prefix up to a slash is created in turn. The search starts at index 1, so a leading "/"
    // gives no empty prefix: "/a/b" makes "/a", then "/a/b". A directory that already exists
    // (EEXIST) is passed over.
    for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
        std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) FailErrno("cannot create " + part);
        // The last round uses the whole path, because pos is npos.
        if (pos == std::string::npos) break;
    }
}

namespace {
// nftw callback. With FTW_DEPTH a directory comes after its contents (FTW_DP) and is removed with
// rmdir; every other entry is unlinked.
int RemoveEntry(const char *path, const struct stat *, int type, struct FTW *)
{
    if (type == FTW_DP) return ::rmdir(path) == 0 || errno == ENOENT ? 0 : 0;
    (void)::unlink(path);
    return 0;
}
}  // namespace

// FTW_PHYS removes symbolic links as links and never follows them. nftw's result is discarded, so
// a missing tree raises no error. 32 is the most descriptors nftw keeps open.
void RemoveHostTree(const std::string &path)
{
    // FTW_MOUNT: a directory that is a mount point on this machine is never
    // entered, so a tree that is (wrongly) still mounted cannot lose the
    // mounted file system's contents.
    (void)::nftw(path.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// Advances the buffer and the file offset by each partial write until every byte is written. EINTR
// is retried, and a write of zero bytes ends with false.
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

// sendfile advances `offset` itself, so the loop only tests it. Copying starts at `in`'s offset 0,
// not its current position. A source shorter than `size` makes sendfile return 0, giving false.
bool SendAll(int out, int in, off_t size)
{
    off_t offset = 0;
    while (offset < size) {
        ssize_t n = ::sendfile(out, in, &offset, static_cast<size_t>(size - offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
    }
    return true;
}

void WalkTree(const std::string &top,
              const std::function<bool(const std::string &rel, const struct stat &st)> &visit)
{
    // walk takes a path relative to top ("" for top itself) and builds each child as rel + "/" +
    // name. For top "/w" holding directory "a" with entry "b", visit sees "/a", then "/a/b".
    std::function<void(const std::string &)> walk = [&](const std::string &rel) {
        DIR *d = ::opendir((top + rel).c_str());
        if (!d) return;
        std::vector<std::string> names;
        // Every name is read and the stream closed before any recursion, so one directory stream
        // is open at a time at any depth.
        while (struct dirent *e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        ::closedir(d);
        // Sorting gives byte-wise name order whatever order readdir returns.
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            const std::string inside = rel + "/" + name;
            struct stat st;
            // lstat does not follow symbolic links. A link to a directory is visited but never
            // descended into, because S_ISDIR is false for it.
            if (::lstat((top + inside).c_str(), &st) != 0) continue;
            if (visit(inside, st) && S_ISDIR(st.st_mode)) walk(inside);
        }
    };
    walk("");
}

}  // namespace detail
}  // namespace applsim
