// Runs a test body with a private "/run", for code with the fixed lock
// directory "/run/vexasdk/lock". A forked child enters a mount namespace of
// its own, makes every mount in it private (nothing propagates back to this
// machine) and mounts an empty tmpfs on /run; the namespace and the tmpfs go
// away with the child. The body may use gtest assertions: their messages are
// printed by the child, and the child's exit status tells the parent whether
// any failed.
#ifndef TESTS_UNIT_CORE_PRIVATE_RUN_H
#define TESTS_UNIT_CORE_PRIVATE_RUN_H

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace privaterun {

// Exit status of a child that could not set the namespace up.
constexpr int kUnavailable = 77;

// Runs body in the private namespace. Returns the child's exit status (0: the
// body passed, 1: an assertion failed), kUnavailable with *pWhy filled when
// there is no private /run to be had, or 128 + signal when the child died.
inline int Run(const std::function<void()> &body, std::string *pWhy)
{
    if (geteuid() != 0) {
        *pWhy = "needs root for a private mount namespace with its own /run";
        return kUnavailable;
    }
    int why[2];
    if (pipe2(why, O_CLOEXEC) != 0) {
        *pWhy = std::string("pipe: ") + strerror(errno);
        return kUnavailable;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        *pWhy = std::string("fork: ") + strerror(errno);
        close(why[0]);
        close(why[1]);
        return kUnavailable;
    }
    if (pid == 0) {
        close(why[0]);
        const char *szStep = nullptr;
        if (unshare(CLONE_NEWNS) != 0) {
            szStep = "unshare(CLONE_NEWNS)";
        } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            szStep = "making / private";
        } else if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
            szStep = "mounting a tmpfs on /run";
        }
        if (szStep) {
            std::string msg = std::string(szStep) + " failed: " + strerror(errno);
            (void)!write(why[1], msg.data(), msg.size());
            _exit(kUnavailable);
        }
        close(why[1]);
        alarm(60);  // a hung body fails the test instead of stalling the run
        body();
        fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    close(why[1]);
    char buf[256];
    ssize_t cb = read(why[0], buf, sizeof(buf));
    close(why[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    int rc = WEXITSTATUS(status);
    if (rc == kUnavailable) *pWhy = cb > 0 ? std::string(buf, static_cast<size_t>(cb)) : "unknown";
    return rc;
}

}  // namespace privaterun

// Runs body (a callable) with a private /run; skips the test with the reason
// when that cannot be had, and fails it when the body reported a failure.
#define RUN_WITH_PRIVATE_RUN(body)                                                   \
    do {                                                                             \
        std::string privateRunWhy;                                                   \
        int privateRunRc = privaterun::Run((body), &privateRunWhy);                  \
        if (privateRunRc == privaterun::kUnavailable)                                \
            GTEST_SKIP() << "no private /run: " << privateRunWhy;                    \
        EXPECT_EQ(privateRunRc, 0) << "the body failed in its private /run (above)"; \
    } while (0)

#endif  // TESTS_UNIT_CORE_PRIVATE_RUN_H
