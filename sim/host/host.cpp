// Host-side helpers of the simulator: descriptors, the work directory's
// files, running this machine's programs, and the CRC of the simulated cksum.
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "sim_internal.h"
#include "standin_common.h"

namespace applsim {
namespace detail {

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
    std::unique_lock<std::mutex> lock(ForkLock());
    pid_t pid = ::fork();
    int err = errno;
    // The child's copy of the lock was taken by this thread, which is its
    // only thread: released there as here.
    lock.unlock();
    errno = err;
    return pid;
}

std::unique_lock<std::mutex> WriteGuard()
{
    return std::unique_lock<std::mutex>(ForkLock());
}

std::string ReadHostFile(const std::string &path)
{
    std::string out;
    if (!ReadWholeFile(path, &out)) return "";
    return out;
}

void WriteHostFile(const std::string &path, const std::string &content, mode_t mode)
{
    auto guard = WriteGuard();
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.ok()) FailErrno("cannot create " + path);
    if (!WriteAll(fd.get(), content.data(), content.size())) FailErrno("cannot write " + path);
    if (::fchmod(fd.get(), mode) != 0) FailErrno("cannot chmod " + path);
}

void MakeHostDirs(const std::string &path, mode_t mode)
{
    for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
        std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) FailErrno("cannot create " + part);
        if (pos == std::string::npos) break;
    }
}

namespace {
int RemoveEntry(const char *path, const struct stat *, int type, struct FTW *)
{
    if (type == FTW_DP) return ::rmdir(path) == 0 || errno == ENOENT ? 0 : 0;
    (void)::unlink(path);
    return 0;
}
}  // namespace

void RemoveHostTree(const std::string &path)
{
    // FTW_MOUNT: a directory that is a mount point on this machine is never
    // entered, so a tree that is (wrongly) still mounted cannot lose the
    // mounted file system's contents.
    (void)::nftw(path.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

int StatusFromWait(int wstatus)
{
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

void DrainTwo(int outFd, int errFd, std::string *out, std::string *err)
{
    struct pollfd pfd[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string *sink[2] = {out, err};
    int open = (outFd >= 0) + (errFd >= 0);
    if (outFd < 0) pfd[0].fd = -1;
    if (errFd < 0) pfd[1].fd = -1;
    char buf[65536];
    while (open > 0) {
        if (::poll(pfd, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (pfd[i].fd < 0 || !(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(pfd[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                pfd[i].fd = -1;
                --open;
            } else {
                sink[i]->append(buf, static_cast<size_t>(n));
            }
        }
    }
}

RunResult RunHost(const std::vector<std::string> &argv, const std::string &input)
{
    int outPipe[2], errPipe[2], inPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) FailErrno("pipe");
    Fd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) FailErrno("pipe");
    Fd errRead(errPipe[0]), errWrite(errPipe[1]);
    if (::pipe2(inPipe, O_CLOEXEC) != 0) FailErrno("pipe");
    Fd inRead(inPipe[0]), inWrite(inPipe[1]);

    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    std::fflush(nullptr);
    pid_t pid = ForkChild();
    if (pid < 0) FailErrno("fork");
    if (pid == 0) {
        ::dup2(inRead.get(), STDIN_FILENO);
        ::dup2(outWrite.get(), STDOUT_FILENO);
        ::dup2(errWrite.get(), STDERR_FILENO);
        ::execvp(args[0], args.data());
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    outWrite.reset();
    errWrite.reset();
    inRead.reset();
    // Inputs here are small (a few KiB); a pipe holds them without a reader.
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old);
    (void)WriteAll(inWrite.get(), input.data(), input.size());
    ::sigaction(SIGPIPE, &old, nullptr);
    inWrite.reset();
    RunResult result;
    DrainTwo(outRead.get(), errRead.get(), &result.out, &result.err);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.exitStatus = StatusFromWait(wstatus);
    return result;
}

bool CrcFile(const std::string &path, unsigned long *crc, long long *bytes)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return false;
    std::vector<unsigned char> buf(1 << 20);
    uLong c = crc32(0L, Z_NULL, 0);
    long long total = 0;
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        c = crc32(c, buf.data(), static_cast<uInt>(n));
        total += n;
    }
    *crc = c;
    *bytes = total;
    return true;
}

}  // namespace detail
}  // namespace applsim
