// Forking (proc_fork.cpp): what a forked child is given by each flag
// (streams, environment, working directory, session, priority,
// descriptors), detached forks, and the fork with the streams closed.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "proc_test_util.h"
#include "scratch_dir.h"
#include "vlibc.h"

extern char **environ;

namespace {

using namespace proctest;

bool IsDevNull(int fd)
{
    struct stat st, stNull;
    return fstat(fd, &st) == 0 && stat("/dev/null", &stNull) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == stNull.st_rdev;
}

// ---------------------------------------------------------------------------
// Fork flags
// ---------------------------------------------------------------------------

// What a forked child finds about itself, as bits of its exit status.
enum Fact {
    kStdioOnDevNull = 0x01,
    kEnvIsOnlyPath = 0x02,
    kCwdIsRoot = 0x04,
    kSessionLeader = 0x08,
    kNiceZero = 0x10,
    kNoFdAbove2 = 0x20,
};

std::string DescribeFacts(int facts)
{
    static const std::pair<int, const char *> kNames[] = {
        {kStdioOnDevNull, "stdio on /dev/null"},
        {kEnvIsOnlyPath, "environment only PATH"},
        {kCwdIsRoot, "cwd /"},
        {kSessionLeader, "session leader"},
        {kNiceZero, "nice 0"},
        {kNoFdAbove2, "no descriptor above 2"},
    };
    std::string text;
    for (const auto &n : kNames) {
        if (facts & n.first) text += std::string(text.empty() ? "" : ", ") + n.second;
    }
    return "{" + text + "}";
}

const char kScenarioPath[] = "/usr/local/bin:/usr/bin:/bin";

int ObserveSelf(bool blPathSet)
{
    int facts = 0;
    if (IsDevNull(0) && IsDevNull(1) && IsDevNull(2)) facts |= kStdioOnDevNull;

    std::vector<std::string> env;
    for (char **pp = environ; pp && *pp; ++pp) env.push_back(*pp);  // null once cleared
    std::vector<std::string> onlyPath;
    if (blPathSet) onlyPath.push_back(std::string("PATH=") + kScenarioPath);
    if (env == onlyPath) facts |= kEnvIsOnlyPath;

    char szCwd[PATH_MAX];
    if (getcwd(szCwd, sizeof(szCwd)) && strcmp(szCwd, "/") == 0) facts |= kCwdIsRoot;
    if (getsid(0) == getpid()) facts |= kSessionLeader;
    errno = 0;
    if (getpriority(PRIO_PROCESS, 0) == 0 && errno == 0) facts |= kNiceZero;

    DIR *dir = opendir("/proc/self/fd");
    if (dir) {
        bool blOnlyStdio = true;
        while (const struct dirent *de = readdir(dir)) {
            if (de->d_name[0] == '.') continue;
            int fd = atoi(de->d_name);
            if (fd > 2 && fd != dirfd(dir)) blOnlyStdio = false;
        }
        closedir(dir);
        if (blOnlyStdio) facts |= kNoFdAbove2;
    }
    return facts;
}

// In a scratch process that differs from a fresh child in every respect the
// flags change (nice 5, an extra variable, another directory, stdio and one
// more descriptor on a file), forks with flags; returns the child's facts.
int ForkScenarioFacts(int flags, bool blPathSet, const std::string &dir)
{
    fflush(nullptr);
    pid_t scenario = fork();
    if (scenario == 0) {
        (void)setpriority(PRIO_PROCESS, 0, 5);
        setenv("VEXA_TEST_EXTRA", "1", 1);
        if (blPathSet)
            setenv("PATH", kScenarioPath, 1);
        else
            unsetenv("PATH");
        if (chdir(dir.c_str()) != 0) _exit(254);
        int fd = open((dir + "/stdio").c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 3) _exit(254);
        for (int target = 0; target <= 2; ++target) dup2(fd, target);
        int pid = VLIBCProcFork(flags);
        if (pid == 0) _exit(ObserveSelf(blPathSet));
        if (pid < 0) _exit(255);
        _exit(WaitExit(pid));
    }
    return WaitExit(scenario);
}

TEST(ProcForkTest, FlagsTakeEffectInTheChild)
{
    const int kStd = kStdioOnDevNull | kEnvIsOnlyPath | kCwdIsRoot | kSessionLeader | kNiceZero;
    const struct {
        int flags;
        bool blPathSet;
        int facts;
    } cases[] = {
        {0, true, 0},
        {FORK_NULL_STDIO, true, kStdioOnDevNull},
        {FORK_CLOSE_LOCKS, true, 0},
        {FORK_CLOSE_FDS, true, kNoFdAbove2},
        {FORK_CLEAR_ENV, true, kEnvIsOnlyPath},
        {FORK_CLEAR_ENV, false, kEnvIsOnlyPath},  // nothing at all is left
        {FORK_CHDIR_ROOT, true, kCwdIsRoot},
        {FORK_SETSID, true, kSessionLeader},
        {FORK_RESET_PRIORITY, true, kNiceZero},
        {VLIB_EXEC_FLAGS_STD, true, kStd},
        {VLIB_EXEC_FLAGS_KEEP_CWD, true, kStd & ~kCwdIsRoot},
        {VLIB_EXEC_FLAGS_STD | FORK_CLOSE_FDS, true, kStd | kNoFdAbove2},
    };
    // Without privilege a raised nice value cannot be lowered again.
    const int ignored = geteuid() == 0 ? 0 : kNiceZero;
    if (ignored) fprintf(stderr, "not root: FORK_RESET_PRIORITY is not checked\n");
    unittest::ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    for (const auto &c : cases) {
        SCOPED_TRACE("flags 0x" + std::to_string(c.flags) + (c.blPathSet ? "" : ", no PATH"));
        int facts = ForkScenarioFacts(c.flags, c.blPathSet, dir.path());
        ASSERT_LT(facts, 0x40) << "the scenario failed: " << facts;
        EXPECT_EQ(facts & ~ignored, c.facts & ~ignored)
            << "child saw " << DescribeFacts(facts) << ", expected " << DescribeFacts(c.facts);
    }
}

TEST(ProcForkTest, DetachReturnsOneAndTheGrandchildIsNotOurs)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t self = getpid();
    int rc = VLIBCProcFork(FORK_DETACH);
    if (rc == 0) {
        pid_t parent = getppid();
        (void)!write(fds[1], &parent, sizeof(parent));
        _exit(0);
    }
    close(fds[1]);
    EXPECT_EQ(rc, 1);
    pid_t grandchildParent = 0;
    EXPECT_EQ(read(fds[0], &grandchildParent, sizeof(grandchildParent)),
              static_cast<ssize_t>(sizeof(grandchildParent)));
    close(fds[0]);
    EXPECT_NE(grandchildParent, self);
    // The intermediate child was collected and the grandchild is not a child
    // of ours: nothing is left to wait for.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcForkTest, ForkCloseIOPutsTheChildsStreamsOnDevNull)
{
    unittest::ScratchDir dir;
    fflush(nullptr);
    pid_t scenario = fork();
    if (scenario == 0) {
        int fd = open(dir.Path("stdio").c_str(), O_RDWR | O_CREAT, 0600);
        for (int target = 0; target <= 2; ++target) dup2(fd, target);
        int pid = VLIBCProcForkCloseIO();
        if (pid == 0) _exit(IsDevNull(0) && IsDevNull(1) && IsDevNull(2) ? 0 : 1);
        if (pid < 0) _exit(2);
        // The caller's own streams stay where they were.
        _exit(IsDevNull(1) ? 3 : WaitExit(pid));
    }
    EXPECT_EQ(WaitExit(scenario), 0);
}

TEST(ProcForkTest, ForkCloseIOLeavesNoBufferedOutputToWriteTwice)
{
    unittest::ScratchDir dir;
    fflush(nullptr);
    pid_t scenario = fork();
    if (scenario == 0) {
        FILE *f = fopen(dir.Path("report").c_str(), "w");
        if (!f) _exit(2);
        fputs("once\n", f);  // still in the stream's buffer
        int pid = VLIBCProcForkCloseIO();
        if (pid == 0) exit(0);  // exit() flushes whatever the child's streams hold
        if (pid < 0) _exit(3);
        int rc = WaitExit(pid);
        _exit(fclose(f) == 0 ? rc : 4);
    }
    EXPECT_EQ(WaitExit(scenario), 0);
    EXPECT_EQ(ReadFile(dir.Path("report")), "once\n");
}

}  // namespace
