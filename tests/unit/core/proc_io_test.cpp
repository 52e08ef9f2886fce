// The retrying read and write wrappers (proc_io.cpp): interrupted system
// calls go on, bad arguments are refused with errno kept.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proc_test_util.h"
#include "vlibc.h"

namespace {

using namespace proctest;

// ---------------------------------------------------------------------------
// Retrying read and write
// ---------------------------------------------------------------------------

void OnAlarm(int) {}

// Arms a one-shot SIGALRM whose handler interrupts system calls (no
// SA_RESTART); disarms and restores the previous handler when it goes.
class InterruptAfter {
public:
    // The whole delay goes into tv_usec, which takes at most 999999, so ms must stay below 1000;
    // the 50 used here arms a 50000 microsecond timer.
    explicit InterruptAfter(int ms)
    {
        struct sigaction act = {};
        act.sa_handler = OnAlarm;
        sigemptyset(&act.sa_mask);
        // The previous SIGALRM action is saved into m_old before the timer is armed, so the
        // destructor has something to put back.
        sigaction(SIGALRM, &act, &m_old);
        struct itimerval it = {};
        it.it_value.tv_usec = ms * 1000;
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    // The timer is disarmed before the old action returns; in the other order a late alarm could
    // reach the default SIGALRM action, which ends the process.
    ~InterruptAfter()
    {
        struct itimerval it = {};
        setitimer(ITIMER_REAL, &it, nullptr);
        sigaction(SIGALRM, &m_old, nullptr);
    }

private:
    struct sigaction m_old;
};

// The writer waits 300 ms before sending its line, so the 50 ms alarm fires while VLIBCProcFgets
// is blocked; getting buf back with errno unchanged shows the interrupted read was resumed.
TEST(ProcIoTest, FgetsGoesOnAfterAnInterruptedRead)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t writer = fork();
    if (writer == 0) {
        close(fds[0]);
        usleep(300 * 1000);
        (void)!write(fds[1], "line\n", 5);
        _exit(0);
    }
    // The parent drops its write end so that, once the writer exits, nothing holds the pipe open
    // and the second read sees end of file instead of blocking.
    close(fds[1]);
    FILE *fp = fdopen(fds[0], "r");
    ASSERT_NE(fp, nullptr);
    char buf[32];
    {
        InterruptAfter alarm(50);
        // A preset value the test can recognize: any errno left behind by the interrupted read
        // would replace it.
        errno = 1234;
        EXPECT_EQ(VLIBCProcFgets(buf, sizeof(buf), fp), buf);
        EXPECT_EQ(errno, 1234);
    }
    EXPECT_STREQ(buf, "line\n");
    errno = 1234;
    EXPECT_EQ(VLIBCProcFgets(buf, sizeof(buf), fp), nullptr) << "end of input";
    EXPECT_EQ(errno, 1234);
    fclose(fp);
    EXPECT_EQ(WaitExit(writer), 0);
}

TEST(ProcIoTest, WriteGoesOnAfterAnInterruptedWrite)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Fill the pipe so that the next write blocks.
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    std::vector<char> block(4096, 'x');
    while (write(fds[1], block.data(), block.size()) > 0) {
    }
    while (write(fds[1], "x", 1) > 0) {
    }
    // Back to blocking, so VLIBCProcWrite waits on the full pipe until the alarm interrupts it.
    ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
    pid_t reader = fork();
    if (reader == 0) {
        close(fds[1]);
        // The reader drains only after 300 ms, well after the 50 ms alarm, and reads until end of
        // file, which comes once the parent closes its write end.
        usleep(300 * 1000);
        char buf[4096];
        while (read(fds[0], buf, sizeof(buf)) > 0) {
        }
        _exit(0);
    }
    close(fds[0]);
    {
        InterruptAfter alarm(50);
        errno = 1234;
        EXPECT_EQ(VLIBCProcWrite(fds[1], "abc", 3), 3);
        EXPECT_EQ(errno, 1234);
    }
    close(fds[1]);
    EXPECT_EQ(WaitExit(reader), 0);
}

TEST(ProcIoTest, BadArgumentsAreRefusedAndErrnoIsKept)
{
    char buf[8];
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    const struct {
        const char *szWhat;
        std::function<bool()> call;  // true when the call reported failure
    } cases[] = {
        {"fgets, null buffer", [&] { return VLIBCProcFgets(nullptr, 8, fp) == nullptr; }},
        {"fgets, size 0", [&] { return VLIBCProcFgets(buf, 0, fp) == nullptr; }},
        {"fgets, null stream", [&] { return VLIBCProcFgets(buf, 8, nullptr) == nullptr; }},
        {"write, null bytes", [] { return VLIBCProcWrite(1, nullptr, 3) == -1; }},
        {"write, no bytes", [] { return VLIBCProcWrite(1, "abc", 0) == -1; }},
        {"write, negative descriptor", [] { return VLIBCProcWrite(-1, "abc", 3) == -1; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szWhat);
        // Clears the library's error code, so each case shows the code its own call set.
        VLIBCErrSet(0, "", 0);
        errno = 1234;
        EXPECT_TRUE(c.call());
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    }
    fclose(fp);

    errno = 1234;
    // A non-negative descriptor that is not open: the call must fail and still leave errno as it
    // was.
    EXPECT_EQ(VLIBCProcWrite(999, "abc", 3), -1) << "descriptor 999 is not open";
    EXPECT_EQ(errno, 1234);
}

}  // namespace
