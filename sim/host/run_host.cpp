// This machine's programs, run by the simulator without a shell, and the
// waiting and draining that running a child needs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "standins/standin_common.h"

namespace applsim {
namespace detail {

// A normal exit gives its code. A death by signal gives 128 + signal (SIGKILL, 9, gives 137).
// Anything else, such as a stopped child, gives -1.
int StatusFromWait(int wstatus)
{
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

// A negative descriptor is left out (poll skips fd -1) and counts as already closed. Neither
// descriptor is closed here.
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
            // A poll failure other than EINTR ends the drain with what was read so far.
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are read as well, so end of file (read returns 0) or an error is
            // seen and that descriptor dropped.
            if (pfd[i].fd < 0 || !(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(pfd[i].fd, buf, sizeof buf);
            // EINTR moves on to the other descriptor; the interrupted one is read again after the
            // next poll.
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

Pipe MakePipe()
{
    int p[2];
    // Close-on-exec keeps these pipes out of every other program the simulator starts. dup2 gives
    // the child's copies on 0..2 without that flag.
    if (::pipe2(p, O_CLOEXEC) != 0) FailErrno("pipe");
    return Pipe{Fd(p[0]), Fd(p[1])};
}

std::vector<char *> ExecVector(const std::vector<std::string> &strings)
{
    std::vector<char *> v;
    // The pointers stay valid only while `strings` is neither changed nor destroyed.
    for (const std::string &s : strings) v.push_back(const_cast<char *>(s.c_str()));
    v.push_back(nullptr);
    return v;
}

RunResult RunHost(const std::vector<std::string> &argv, const std::string &input)
{
    Pipe out = MakePipe(), err = MakePipe(), in = MakePipe();
    std::vector<char *> args = ExecVector(argv);
    // Flushing stdio before the fork keeps buffered output from being written twice, once by the
    // child.
    std::fflush(nullptr);
    pid_t pid = ForkChild();
    if (pid < 0) FailErrno("fork");
    if (pid == 0) {
        ::dup2(in.read.get(), STDIN_FILENO);
        ::dup2(out.write.get(), STDOUT_FILENO);
        ::dup2(err.write.get(), STDERR_FILENO);
        ::execvp(args[0], args.data());
        // This message goes to the err pipe, so a program that cannot be run shows up in
        // result.err with status 127.
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    // The parent's copies of the write ends must be closed, or DrainTwo would never see end of
    // file.
    out.write.reset();
    err.write.reset();
    in.read.reset();
    // Inputs here are small (a few KiB); a pipe holds them without a reader.
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old);
    (void)WriteAll(in.write.get(), input.data(), input.size());
    ::sigaction(SIGPIPE, &old, nullptr);
    // Closing the write end gives the child end of file on its standard input.
    in.write.reset();
    RunResult result;
    // Output is drained before waiting, because a child blocked on a full pipe would never exit.
    DrainTwo(out.read.get(), err.read.get(), &result.out, &result.err);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.exitStatus = StatusFromWait(wstatus);
    return result;
}

int WaitPid(pid_t pid)
{
    int wstatus = 0;
    // EINTR is retried; any other failure, such as no such child, gives -1.
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return StatusFromWait(wstatus);
}

}  // namespace detail
}  // namespace applsim
