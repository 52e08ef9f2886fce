/*
 * Runs helper processes that talk with their owner over a SOCK_SEQPACKET socket pair, so each send
 * and recv carries one whole message. Start forks the child and gives it one end. The owner then
 * calls WaitReady once for the child's first message, Ask for each request in turn, and Stop last.
 */
#include "host/helper_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

namespace applsim {
namespace detail {

void Tell(int ctl, const std::string &msg)
{
    (void)::send(ctl, msg.data(), msg.size(), MSG_NOSIGNAL);
}

void HelperChild::Start(const std::function<void(int ctl)> &main)
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) FailErrno("socketpair");
    Fd ownerEnd(sv[0]), childEnd(sv[1]);
    // Flushes stdio before the fork so buffered output is not written twice, once by each process.
    std::fflush(nullptr);
    pid_t pid = ForkChild();
    if (pid < 0) FailErrno("fork");
    if (pid == 0) {
        // With the owner's end closed here, the child's recv returns 0 once the owner closes its
        // end.
        ownerEnd.reset();
        main(childEnd.get());
        ::_exit(1);  // `main` does not return; should it, nothing else runs here
    }
    pid_ = pid;
    // The owner likewise drops the child's end, so its recv returns 0 when the child exits.
    childEnd.reset();
    ctl_ = std::move(ownerEnd);
}

std::string HelperChild::WaitReady(int timeoutMs, const std::string &late, const std::string &died)
{
    struct pollfd pfd = {ctl_.get(), POLLIN, 0};
    int ready;
    while ((ready = ::poll(&pfd, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) Fail(late);
    char msg[4096];
    ssize_t n;
    do {
        n = ::recv(ctl_.get(), msg, sizeof msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) Fail(died);
    std::string answer(msg, static_cast<size_t>(n));
    // "ready" gives "", "ready x" gives "x", and any other first message is thrown as the error.
    if (answer == kMsgReady) return "";
    std::string prefix = std::string(kMsgReady) + " ";
    if (answer.compare(0, prefix.size(), prefix) != 0) Fail(answer);
    return answer.substr(prefix.size());
}

std::string HelperChild::Ask(const std::string &request) const
{
    if (::send(ctl_.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0)
        FailErrno(name_ + " is gone");
    char buf[4096];
    ssize_t n;
    do {
        n = ::recv(ctl_.get(), buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) Fail(name_ + " is gone");
    std::string answer(buf, static_cast<size_t>(n));
    const std::string error = kMsgError;
    if (answer.compare(0, error.size(), error) == 0)
        Fail(name_ + ": " + answer.substr(error.size()));
    return answer;
}

void HelperChild::Stop(int waitMs) noexcept
{
    if (pid_ <= 0) return;
    if (ctl_.ok()) Tell(ctl_.get(), kMsgQuit);
    ctl_.reset();
    bool gone = false;
    // Checks every 10 ms: with waitMs 100, up to ten checks before SIGKILL. A waitpid error other
    // than EINTR also counts as gone.
    for (int waited = 0; waited < waitMs && !gone; waited += 10) {
        int wstatus = 0;
        pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
        gone = r == pid_ || (r < 0 && errno != EINTR);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
        (void)::kill(pid_, SIGKILL);
        (void)WaitPid(pid_);
    }
    pid_ = -1;
}

}  // namespace detail
}  // namespace applsim
