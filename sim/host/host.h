// This machine as the simulator uses it: descriptors, errors, forks, the
// work directory's files and trees, and this machine's programs.
#ifndef APPLSIM_HOST_HOST_H
#define APPLSIM_HOST_HOST_H

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "appliance.h"

namespace applsim {
namespace detail {

// Owns a file descriptor; closes it on every path, keeping errno.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

[[noreturn]] void Fail(const std::string &what);       // throws runtime_error
[[noreturn]] void FailErrno(const std::string &what);  // ... with strerror(errno)

// A child holds every descriptor open at its fork until it execs or exits,
// and a file that some process holds open for writing cannot be executed
// (ETXTBSY). So no fork of the simulator may fall while another of its
// threads holds a file open for writing: every fork goes through ForkChild,
// and every file the simulator writes is opened, written and closed under
// WriteGuard. Both take one lock; the child starts with it free.
pid_t ForkChild();
std::unique_lock<std::mutex> WriteGuard();

// Host-side files (the simulator's own work directory).
std::string ReadHostFile(const std::string &path);  // "" when missing
void WriteHostFile(const std::string &path, const std::string &content, mode_t mode = 0644);
void MakeHostDirs(const std::string &path, mode_t mode = 0755);
void RemoveHostTree(const std::string &path);  // never crosses mounts
// Writes every byte at `at` (a short write goes on); false with errno set.
bool PwriteAll(int fd, const char *p, size_t size, off_t at);
// Copies `size` bytes from `in` to `out` (sendfile); false with errno set.
bool SendAll(int out, int in, off_t size);

// Walks the tree below `top` (not `top` itself), each directory's entries in
// name order, with each entry's path relative to `top` ("/a/b") and its
// lstat; descends into a directory when `visit` returns true for it. A
// directory that cannot be opened is passed over, as is an entry that is gone.
void WalkTree(const std::string &top,
              const std::function<bool(const std::string &rel, const struct stat &st)> &visit);

// A pipe (close-on-exec); throws when none can be made.
struct Pipe {
    Fd read, write;
};
Pipe MakePipe();
// The argument (or environment) vector exec takes: pointers into `strings`,
// which must outlive it, ended by a null pointer.
std::vector<char *> ExecVector(const std::vector<std::string> &strings);

// Runs a program on this machine (not inside an appliance), without a shell.
RunResult RunHost(const std::vector<std::string> &argv, const std::string &input = "");

// Reads everything from two descriptors until both reach end of file.
void DrainTwo(int outFd, int errFd, std::string *out, std::string *err);
int StatusFromWait(int wstatus);
// Waits for the child `pid`; its exit status, 128 + signal, or -1.
int WaitPid(pid_t pid);

}  // namespace detail
}  // namespace applsim

#endif  // APPLSIM_HOST_HOST_H
