// Process execution: what a forked child is given (streams, environment,
// working directory, session, priority, descriptors), detached forks, exit
// statuses of executed programs, SIGCHLD settings that would hide them, pipe
// launches with their modes, the retrying read and write wrappers and pid
// files. Programs run are this machine's /bin/sh and /bin/true.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vlibc.h"

// The process environment, walked by ObserveSelf to see which variables a forked child kept.
extern char **environ;

namespace {

// Waits for pid and returns its exit code, or 128 plus the signal number when a signal ended it,
// so SIGKILL gives 137. A wait interrupted by a signal is repeated.
int WaitExit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Scratch directory of this test, removed with everything in it.
class TempDir {
public:
    // mkdtemp replaces the six X with unique characters and creates the directory with mode 0700;
    // on failure m_path stays empty, which tests check through Path().
    TempDir()
    {
        char szTemplate[] = "/tmp/vlibc_proc_test.XXXXXX";
        if (mkdtemp(szTemplate)) m_path = szTemplate;
    }
    // The error_code form of remove_all keeps a failed removal from throwing out of the
    // destructor.
    ~TempDir()
    {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    const std::string &Path() const { return m_path; }
    std::string File(const char *szName) const { return m_path + "/" + szName; }

private:
    std::string m_path;
};

// A file that cannot be opened yields an empty string.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string &path, const std::string &text)
{
    // The temporary stream truncates the file and closes at the end of the statement, so the text
    // is on disk before the next line runs.
    std::ofstream(path) << text;
}

// Reads until fread returns 0 at end of file or on an error; on a pipe that happens only once
// every writer has closed it.
std::string ReadStream(FILE *fp)
{
    std::string text;
    char buf[512];
    size_t cb;
    while ((cb = fread(buf, 1, sizeof(buf), fp)) > 0) text.append(buf, cb);
    return text;
}

// Waits up to five seconds for a file to appear with content.
bool WaitForContent(const std::string &path)
{
    // 500 polls 10 ms apart make the five seconds. A size above zero is required because a shell
    // redirection creates the file before the text is written.
    for (int i = 0; i < 500; ++i) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
        usleep(10 * 1000);
    }
    return false;
}

// Compares the device numbers of character devices rather than path names, so any descriptor open
// on the /dev/null device matches.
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
    // All six bits together make 0x3F, so a facts value stays below 0x40 and cannot be taken for
    // the scenario's failure codes 254 and 255 or for 128 plus a signal number.
    kStdioOnDevNull = 0x01,
    kEnvIsOnlyPath = 0x02,
    kCwdIsRoot = 0x04,
    kSessionLeader = 0x08,
    kNiceZero = 0x10,
    kNoFdAbove2 = 0x20,
};

// Renders a set of bits for failure messages; 0x05, for example, gives "{stdio on /dev/null, cwd
// /}".
std::string DescribeFacts(int facts)
{
    static const std::pair<int, const char *> kNames[] = {
        {kStdioOnDevNull, "stdio on /dev/null"}, {kEnvIsOnlyPath, "environment only PATH"},
        {kCwdIsRoot, "cwd /"},                   {kSessionLeader, "session leader"},
        {kNiceZero, "nice 0"},                   {kNoFdAbove2, "no descriptor above 2"},
    };
    std::string text;
    for (const auto &n : kNames) {
        if (facts & n.first) text += std::string(text.empty() ? "" : ", ") + n.second;
    }
    return "{" + text + "}";
}

// The PATH the scenario sets; with FORK_CLEAR_ENV and PATH set, it is expected as the child's one
// and only variable.
const char kScenarioPath[] = "/usr/local/bin:/usr/bin:/bin";

// Collects the facts for the calling process; blPathSet decides whether "PATH=" plus kScenarioPath
// or nothing at all counts as a cleared environment.
int ObserveSelf(bool blPathSet)
{
    int facts = 0;
    if (IsDevNull(0) && IsDevNull(1) && IsDevNull(2)) facts |= kStdioOnDevNull;

    std::vector<std::string> env;
    for (char **pp = environ; pp && *pp; ++pp) env.push_back(*pp);  // null once cleared
    std::vector<std::string> onlyPath;
    if (blPathSet) onlyPath.push_back(std::string("PATH=") + kScenarioPath);
    // The comparison is exact and ordered, so any extra variable, such as the scenario's
    // VEXA_TEST_EXTRA, leaves the bit clear.
    if (env == onlyPath) facts |= kEnvIsOnlyPath;

    char szCwd[PATH_MAX];
    if (getcwd(szCwd, sizeof(szCwd)) && strcmp(szCwd, "/") == 0) facts |= kCwdIsRoot;
    if (getsid(0) == getpid()) facts |= kSessionLeader;
    // getpriority can return -1 as a real value, so errno is reset first and checked afterwards to
    // tell a failure from a result.
    errno = 0;
    if (getpriority(PRIO_PROCESS, 0) == 0 && errno == 0) facts |= kNiceZero;

    DIR *dir = opendir("/proc/self/fd");
    if (dir) {
        bool blOnlyStdio = true;
        // "." and ".." are skipped, and the descriptor opendir itself holds is left out through
        // dirfd, or the bit could never be set.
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
    // Flushed before forking so nothing buffered in the test runner is written again by the
    // scenario.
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
        // open must give a descriptor above 2, or it would be one of the stdio slots that dup2
        // overwrites; 254 reports that setup failure. The descriptor stays open as the extra one
        // FORK_CLOSE_FDS must close.
        int fd = open((dir + "/stdio").c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 3) _exit(254);
        for (int target = 0; target <= 2; ++target) dup2(fd, target);
        // The grandchild exits with its facts, a failed fork gives 255, and the scenario passes
        // the grandchild's status on, so the facts reach the test through two exit statuses.
        int pid = VLIBCProcFork(flags);
        if (pid == 0) _exit(ObserveSelf(blPathSet));
        if (pid < 0) _exit(255);
        _exit(WaitExit(pid));
    }
    return WaitExit(scenario);
}

TEST(ProcForkTest, FlagsTakeEffectInTheChild)
{
    // The facts expected from VLIB_EXEC_FLAGS_STD; it is not expected to close descriptors, which
    // the last case adds with FORK_CLOSE_FDS.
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
    // Only an unprivileged run skips the check, and it says so on stderr.
    if (ignored) fprintf(stderr, "not root: FORK_RESET_PRIORITY is not checked\n");
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    for (const auto &c : cases) {
        SCOPED_TRACE("flags 0x" + std::to_string(c.flags) + (c.blPathSet ? "" : ", no PATH"));
        int facts = ForkScenarioFacts(c.flags, c.blPathSet, dir.Path());
        // A value of 0x40 or more is a scenario failure: 254 or 255 from setup, or 128 plus a
        // signal number from WaitExit.
        ASSERT_LT(facts, 0x40) << "the scenario failed: " << facts;
        // When the nice bit cannot be checked it is masked on both sides, so the other five facts
        // are still compared.
        EXPECT_EQ(facts & ~ignored, c.facts & ~ignored)
            << "child saw " << DescribeFacts(facts) << ", expected " << DescribeFacts(c.facts);
    }
}

TEST(ProcForkTest, DetachReturnsOneAndTheGrandchildIsNotOurs)
{
    int fds[2];
    // The pipe carries the grandchild's parent pid back to the test, since the grandchild is not a
    // child the test can wait for.
    ASSERT_EQ(pipe(fds), 0);
    pid_t self = getpid();
    // The caller is expected to get 1 and the detached process 0.
    int rc = VLIBCProcFork(FORK_DETACH);
    if (rc == 0) {
        pid_t parent = getppid();
        (void)!write(fds[1], &parent, sizeof(parent));
        // _exit keeps this copy of the test runner from running exit handlers or flushing the
        // runner's buffers.
        _exit(0);
    }
    // After this only the grandchild holds a write end, so the read waits for its pid value.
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
    TempDir dir;
    fflush(nullptr);
    pid_t scenario = fork();
    // The scenario first points its own stdio at a file, so /dev/null in the child proves
    // VLIBCProcForkCloseIO put it there. Exit codes: 0 success, 1 child streams wrong, 2 fork
    // failed, 3 the caller's own output moved too.
    if (scenario == 0) {
        int fd = open(dir.File("stdio").c_str(), O_RDWR | O_CREAT, 0600);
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
    TempDir dir;
    fflush(nullptr);
    pid_t scenario = fork();
    if (scenario == 0) {
        // Traced: if "once\n" were still buffered at the fork, the child's exit() and the parent's
        // fclose would each write a copy and the file would read "once\nonce\n"; only one copy is
        // expected.
        FILE *f = fopen(dir.File("report").c_str(), "w");
        if (!f) _exit(2);
        fputs("once\n", f);  // still in the stream's buffer
        int pid = VLIBCProcForkCloseIO();
        if (pid == 0) exit(0);  // exit() flushes whatever the child's streams hold
        if (pid < 0) _exit(3);
        int rc = WaitExit(pid);
        _exit(fclose(f) == 0 ? rc : 4);
    }
    EXPECT_EQ(WaitExit(scenario), 0);
    EXPECT_EQ(ReadFile(dir.File("report")), "once\n");
}

// What the header promises for pipe streams: with SIGCHLD ignored the kernel
// reaps the program and its failure cannot be seen.
TEST(ProcPopenTest, PcloseUnderAnIgnoredSigchldCannotSeeTheStatus)
{
    // Flushed first, so forking copies no pending output.
    fflush(nullptr);
    pid_t scenario = fork();
    // SIGCHLD is ignored only inside this scenario process; the same launch runs before and after,
    // so 768 from the first close against 0 from the second shows the status is lost once the
    // kernel reaps the program.
    if (scenario == 0) {
        FILE *fp = VLIBCPopen("/bin/sh", "r", "-c", "exit 3", static_cast<char *>(nullptr));
        int normal = fp ? VLIBCPclose(fp) : -2;
        signal(SIGCHLD, SIG_IGN);
        fp = VLIBCPopen("/bin/sh", "r", "-c", "exit 3", static_cast<char *>(nullptr));
        int ignored = fp ? VLIBCPclose(fp) : -2;
        _exit(normal == (3 << 8) && ignored == 0 ? 0 : 1);
    }
    EXPECT_EQ(WaitExit(scenario), 0);
}

// ---------------------------------------------------------------------------
// Synchronous execution
// ---------------------------------------------------------------------------

int ExeclArgs(const char *szPath, int flags, const std::vector<std::string> &args)
{
    // Pads the list with nulls up to five entries, so the first null ends what VLIBCExecl sees;
    // {"-c", "exit 3"} becomes "-c", "exit 3" and three nulls. Entries past the fifth are dropped,
    // and the c_str pointers stay valid because args outlives the call.
    std::vector<const char *> a;
    for (const auto &s : args) a.push_back(s.c_str());
    a.resize(5, nullptr);
    return VLIBCExecl(szPath, flags, a[0], a[1], a[2], a[3], a[4], static_cast<char *>(nullptr));
}

TEST(ProcExecTest, ExeclResults)
{
    // Taken before any case, so the keep-cwd case compares the program's directory with the test's
    // own.
    char szCwd[PATH_MAX];
    ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
    // The argument case checks that "a b;c" and "$(x)" arrive as single, unexpanded arguments,
    // with "zero" as $0; the cmdline case checks that argv[0] is the program path.
    const struct {
        const char *szWhat;
        const char *szPath;
        int flags;
        std::vector<std::string> args;
        int result;
        int err;
    } cases[] = {
        {"exit status", "/bin/sh", VLIB_EXEC_FLAGS_STD, {"-c", "exit 3"}, 3, 0},
        {"success", "/bin/true", VLIB_EXEC_FLAGS_STD, {}, 0, 0},
        {"missing program", "/nonexistent/program", VLIB_EXEC_FLAGS_STD, {}, 255, 0},
        {"not a program", "/dev/null", VLIB_EXEC_FLAGS_STD, {}, 255, 0},
        {"killed by a signal", "/bin/sh", VLIB_EXEC_FLAGS_STD, {"-c", "kill -KILL $$"}, -1,
         VLIB_ERR_CHILD},
        {"arguments reach the program as they are",
         "/bin/sh",
         VLIB_EXEC_FLAGS_STD,
         {"-c", "[ $# = 2 ] && [ \"$1\" = 'a b;c' ] && [ \"$2\" = '$(x)' ]", "zero", "a b;c",
          "$(x)"},
         0,
         0},
        {"the program path is element 0",
         "/bin/sh",
         VLIB_EXEC_FLAGS_STD,
         {"-c", "[ \"$(tr '\\0' '\\n' < /proc/$$/cmdline | head -n 1)\" = /bin/sh ]"},
         0,
         0},
        {"the standard set runs in /", "/bin/sh", VLIB_EXEC_FLAGS_STD, {"-c", "[ \"$(pwd)\" = / ]"}, 0,
         0},
        {"the keep-cwd set stays here",
         "/bin/sh",
         VLIB_EXEC_FLAGS_KEEP_CWD,
         {"-c", "[ \"$(pwd)\" = \"$1\" ]", "zero", szCwd},
         0,
         0},
    };
    // A program that cannot be run, missing or /dev/null, is expected as 255 with no library
    // error, while one killed by a signal gives -1 with VLIB_ERR_CHILD.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szWhat);
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(ExeclArgs(c.szPath, c.flags, c.args), c.result);
        EXPECT_EQ(VLIBCErrGet(), c.err);
    }
}

TEST(ProcExecTest, ExecPassesUpToFourArgumentsWithTheStandardFlags)
{
    // Set before the cases and removed after, so the last case can show the standard flags clear
    // the environment apart from PATH.
    setenv("VEXA_TEST_EXTRA", "1", 1);
    // VLIBCExec takes four fixed arguments and the first null ends them: with a null fourth slot
    // $# is 0, and with a null third slot "one" after it is never passed, so $0 is not "one" and
    // the script exits 0.
    const struct {
        const char *a[4];
        int result;
    } cases[] = {
        {{"-c", "exit $#", "zero", "one"}, 1},
        {{"-c", "exit $#", "zero", nullptr}, 0},
        {{"-c", "[ \"$0\" = one ] && exit 9; exit 0", nullptr, "one"}, 0},
        {{"-c", "[ \"$(pwd)\" = / ] && [ -z \"$VEXA_TEST_EXTRA\" ] && [ -n \"$PATH\" ]", nullptr,
          nullptr},
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.a[1]);
        EXPECT_EQ(VLIBCExec("/bin/sh", c.a[0], c.a[1], c.a[2], c.a[3]), c.result);
    }
    unsetenv("VEXA_TEST_EXTRA");
}

// Both SA_NOCLDWAIT and an ignored SIGCHLD make the kernel drop exit
// statuses; the caller's setting must not turn a failed program into a
// success, and must be back in place afterwards.
TEST(ProcExecTest, ExitStatusSurvivesAutoReapingSigchldSettings)
{
    const struct {
        const char *szWhat;
        void (*handler)(int);
        int saFlags;
    } cases[] = {
        {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT},
        {"SIGCHLD ignored", SIG_IGN, 0},
        {"SIGCHLD ignored with SA_NOCLDWAIT", SIG_IGN, SA_NOCLDWAIT},
    };
    // The runner's own SIGCHLD action, put back after all cases.
    struct sigaction saved;
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &saved), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szWhat);
        struct sigaction act = {};
        act.sa_handler = c.handler;
        act.sa_flags = c.saFlags;
        sigemptyset(&act.sa_mask);
        ASSERT_EQ(sigaction(SIGCHLD, &act, nullptr), 0);

        // Under each auto-reaping setting, Execl and Execv must report the program's own code, 3
        // and 4.
        EXPECT_EQ(VLIBCExecl("/bin/sh", VLIB_EXEC_FLAGS_STD, "-c", "exit 3", nullptr), 3);
        char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                        const_cast<char *>("exit 4"), nullptr};
        // The last argument 1 asks VLIBCExecv to wait; the detached test passes 0.
        EXPECT_EQ(VLIBCExecv("/bin/sh", argv, 1), 4);

        struct sigaction now;
        ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
        // Both the SA_NOCLDWAIT bit and the handler must match what the case installed, showing
        // the calls restored the caller's setting.
        EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, c.saFlags & SA_NOCLDWAIT);
        EXPECT_EQ(now.sa_handler, c.handler);
    }
    ASSERT_EQ(sigaction(SIGCHLD, &saved, nullptr), 0);
}

TEST(ProcExecTest, ExecvWaitingResults)
{
    const struct {
        const char *szWhat;
        const char *szPath;
        std::vector<const char *> argv;
        int result;
        int err;
    } cases[] = {
        {"exit status", "/bin/sh", {"/bin/sh", "-c", "exit 3"}, 3, 0},
        {"killed by a signal", "/bin/sh", {"/bin/sh", "-c", "kill -KILL $$"}, -1, VLIB_ERR_CHILD},
        {"missing program", "/nonexistent/program", {"/nonexistent/program"}, 255, 0},
        {"standard streams on /dev/null",
         "/bin/sh",
         {"/bin/sh", "-c",
          "for f in 0 1 2; do [ \"$(readlink /proc/$$/fd/$f)\" = /dev/null ] || exit 1; done"},
         0,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szWhat);
        // Builds a null-terminated char * vector; the const_cast only fits the signature.
        std::vector<char *> argv;
        for (const char *sz : c.argv) argv.push_back(const_cast<char *>(sz));
        argv.push_back(nullptr);
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(VLIBCExecv(c.szPath, argv.data(), 1), c.result);
        EXPECT_EQ(VLIBCErrGet(), c.err);
    }
    char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
    // A null path and a null vector are each refused with -1 and VLIB_ERR_BAD_PARAMETER.
    EXPECT_EQ(VLIBCExecv(nullptr, argv, 1), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    EXPECT_EQ(VLIBCExecv("/bin/true", nullptr, 1), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
}

// A detached program is not waited for: the call returns 0 at once, the
// program still runs, and no child is left behind for the caller.
TEST(ProcExecTest, DetachedProgramsRunUnawaited)
{
    TempDir dir;
    const std::string marker = dir.File("done");
    // The program writes the marker only after a 1 s sleep, so a call that waited could not return
    // within the 0.8 s allowed below.
    const std::string script = "sleep 1; echo done > '" + marker + "'";
    const struct {
        const char *szWhat;
        std::function<int()> run;
    } cases[] = {
        {"VLIBCExecv without waiting",
         [&] {
             char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                             const_cast<char *>(script.c_str()), nullptr};
             return VLIBCExecv("/bin/sh", argv, 0);
         }},
        {"VLIBCExecl with FORK_DETACH",
         [&] { return VLIBCExecl("/bin/sh", FORK_DETACH, "-c", script.c_str(), nullptr); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szWhat);
        // Removing the marker lets each case prove that its own program ran.
        unlink(marker.c_str());
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(c.run(), 0);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.8);
        // No child is left for the test to collect.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        // Up to five seconds for the marker, showing the program ran to its end without being
        // waited for.
        EXPECT_TRUE(WaitForContent(marker));
    }
}

// ---------------------------------------------------------------------------
// Pipe launch
// ---------------------------------------------------------------------------

// Where the program's descriptors 0 to 2 lead, printed once to its output
// and once to its error output; "pipe:[inode]" shows as "pipe".
const char kReportStreams[] =
    "t0=$(readlink /proc/$$/fd/0); t1=$(readlink /proc/$$/fd/1); t2=$(readlink /proc/$$/fd/2);"
    " echo \"out 0=$t0 1=$t1 2=$t2\"; echo \"err 0=$t0 1=$t1 2=$t2\" >&2";

// "0=/dev/null 1=pipe:[99]" becomes "0=/dev/null 1=pipe"; searching resumes just after the
// inserted "pipe", and an unclosed "pipe:[" is left as it is.
std::string WithoutPipeInodes(std::string text)
{
    for (size_t pos = 0; (pos = text.find("pipe:[", pos)) != std::string::npos;) {
        size_t end = text.find(']', pos);
        if (end == std::string::npos) break;
        text.replace(pos, end + 1 - pos, "pipe");
        pos += 4;
    }
    return text;
}

TEST(ProcPopenTest, ReadModesChooseTheStreamsThatReachThePipe)
{
    const std::string kOut = "out 0=/dev/null 1=pipe 2=/dev/null\n";
    const std::string kBoth = "out 0=/dev/null 1=pipe 2=pipe\nerr 0=/dev/null 1=pipe 2=pipe\n";
    const std::string kErr = "err 0=/dev/null 1=/dev/null 2=pipe\n";
    // Between "B" and "E" the later letter decides, so "rEB" sends both streams and "rBE" only
    // error output; the stream left out goes to /dev/null and loses its report line. "e" changes
    // nothing in the program and only marks the caller's end close-on-exec.
    const struct {
        const char *szMode;
        std::string output;
        bool blCloexec;
    } cases[] = {
        {"r", kOut, false},   {"rB", kBoth, false}, {"rE", kErr, false},
        {"rEB", kBoth, false}, {"rBE", kErr, false}, {"re", kOut, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("mode ") + c.szMode);
        FILE *fp = VLIBCPopen("/bin/sh", c.szMode, "-c", kReportStreams, nullptr);
        ASSERT_NE(fp, nullptr);
        int fdFlags = fcntl(fileno(fp), F_GETFD);
        EXPECT_EQ((fdFlags & FD_CLOEXEC) != 0, c.blCloexec);
        EXPECT_EQ(WithoutPipeInodes(ReadStream(fp)), c.output);
        EXPECT_EQ(VLIBCPclose(fp), 0);
    }
}

TEST(ProcPopenTest, WriteModeFeedsTheProgramsInput)
{
    TempDir dir;
    const std::string out = dir.File("out");
    // "zero" is taken as $0, so the output path is $1; the lines after "hello" show descriptors 1
    // and 2 both lead to /dev/null.
    FILE *fp = VLIBCPopen("/bin/sh", "w", "-c",
                          "cat > \"$1\"; for f in 1 2; do t=$(readlink /proc/$$/fd/$f);"
                          " echo \"$t\" >> \"$1\"; done",
                          "zero", out.c_str(), nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_GE(fputs("hello\n", fp), 0);
    EXPECT_EQ(VLIBCPclose(fp), 0);
    EXPECT_EQ(ReadFile(out), "hello\n/dev/null\n/dev/null\n");
}

TEST(ProcPopenTest, BadArgumentsAreRefused)
{
    // Refused modes: empty, unknown letters, both directions, modifiers with no direction, an
    // uppercase "R" and a trailing space.
    for (const char *szMode : {"", "x", "rw", "wr", "rx", "B", "e", "pE", "R", "r "}) {
        SCOPED_TRACE(std::string("mode \"") + szMode + "\"");
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(VLIBCPopen("/bin/true", szMode, nullptr), nullptr);
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    }
    char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
    const struct {
        const char *szWhat;
        std::function<FILE *()> call;
    } nulls[] = {
        {"null path", [] { return VLIBCPopen(nullptr, "r", nullptr); }},
        {"null mode", [] { return VLIBCPopen("/bin/true", nullptr, nullptr); }},
        {"null vector", [] { return VLIBCPopenv("/bin/true", "r", nullptr); }},
        {"null path with a vector", [&] { return VLIBCPopenv(nullptr, "r", argv); }},
    };
    for (const auto &c : nulls) {
        SCOPED_TRACE(c.szWhat);
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(c.call(), nullptr);
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    }
}

TEST(ProcPopenTest, PcloseReturnsTheWaitStatus)
{
    const struct {
        const char *szWhat;
        const char *szPath;
        const char *szScript;
        int status;
    } cases[] = {
        {"success", "/bin/sh", "exit 0", 0},
        {"exit status 3", "/bin/sh", "exit 3", 3 << 8},
        {"missing program", "/nonexistent/program", nullptr, 127 << 8},
        {"killed by a signal", "/bin/sh", "kill -KILL $$", SIGKILL},
    };
    // Expected values are raw wait statuses: 0, 768 for exit 3, 32512 when the program cannot
    // start, and 9 for SIGKILL.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szWhat);
        FILE *fp = c.szScript ? VLIBCPopen(c.szPath, "r", "-c", c.szScript, nullptr)
                              : VLIBCPopen(c.szPath, "r", nullptr);
        ASSERT_NE(fp, nullptr);
        (void)ReadStream(fp);
        EXPECT_EQ(VLIBCPclose(fp), c.status);
    }
}

TEST(ProcPopenTest, PcloseOfAForeignStreamFailsAndLeavesItOpen)
{
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCPclose(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);

    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    // tmpfile did not come from VLIBCPopen, so there is no child to wait for; the lines after
    // check that the descriptor is still open and the stream still works.
    EXPECT_EQ(VLIBCPclose(fp), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_NO_CHILD);
    EXPECT_NE(fcntl(fileno(fp), F_GETFD), -1) << "the descriptor was closed";
    EXPECT_GE(fputs("still usable\n", fp), 0);
    EXPECT_EQ(fflush(fp), 0);
    rewind(fp);
    EXPECT_EQ(ReadStream(fp), "still usable\n");
    fclose(fp);
}

// A pipe child must not hold the ends of other open pipes: a writer's pipe
// would then never reach end of file while that child lives.
TEST(ProcPopenTest, PipeChildDoesNotKeepOtherPipes)
{
    // A pipe whose end of file needs every copy of its write end closed; its /proc link text
    // identifies it in the other child's listing.
    FILE *pWriter = VLIBCPopen("/bin/cat", "w", nullptr);
    ASSERT_NE(pWriter, nullptr);
    char szLink[64];
    std::string self = "/proc/self/fd/" + std::to_string(fileno(pWriter));
    // readlink writes no terminating null, so its returned length builds the string and one byte
    // of room is kept.
    ssize_t cb = readlink(self.c_str(), szLink, sizeof(szLink) - 1);
    ASSERT_GT(cb, 0);
    std::string writerPipe(szLink, static_cast<size_t>(cb));

    FILE *pReader = VLIBCPopen("/bin/sh", "r", "-c", "ls -l /proc/$$/fd", nullptr);
    ASSERT_NE(pReader, nullptr);
    std::string listing = ReadStream(pReader);
    EXPECT_EQ(VLIBCPclose(pReader), 0);
    EXPECT_EQ(listing.find(writerPipe), std::string::npos) << writerPipe << " in\n" << listing;
    // /dev/null in the listing confirms that the shell's own descriptors were listed.
    EXPECT_NE(listing.find("/dev/null"), std::string::npos) << listing;
    EXPECT_EQ(VLIBCPclose(pWriter), 0);
}

// ---------------------------------------------------------------------------
// Program identity
// ---------------------------------------------------------------------------

std::string ExpectedIdentity(const struct passwd *pw)
{
    // Builds the text the script should print for pw: a uid line, a gid line, then the sorted
    // distinct group ids separated by spaces. More than 64 groups makes getgrouplist fail and
    // gives "", which the test asserts against.
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) return "";
    groups.resize(static_cast<size_t>(n));
    // Sorting and dropping duplicates mirrors the script's sort -n -u.
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    std::string text = std::to_string(pw->pw_uid) + "\n" + std::to_string(pw->pw_gid) + "\n";
    for (size_t i = 0; i < groups.size(); ++i) text += (i ? " " : "") + std::to_string(groups[i]);
    return text + "\n";
}

TEST(ProcExecTest, OwnerCredentialsTakeTheProgramOwnersIdentity)
{
    // Switching to another user needs root, so the test is skipped without it.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    const struct passwd *pw = getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user \"nobody\" on this machine";
    uid_t owner = pw->pw_uid;
    gid_t group = pw->pw_gid;
    std::string identity = ExpectedIdentity(pw);
    ASSERT_FALSE(identity.empty());
    // Starting point for a search that steps up to the first uid with no passwd entry, which then
    // owns the orphan script.
    uid_t unknown = 54321;
    while (getpwuid(unknown)) ++unknown;

    TempDir dir;
    // The directory from mkdtemp is mode 0700; opening it to others lets a program running as
    // nobody reach the scripts.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    // Exits 1 unless it runs with the ids given as arguments; prints its ids
    // with the groups sorted.
    const std::string body =
        "#!/bin/sh\n"
        "[ \"$(id -u)\" = \"$1\" ] && [ \"$(id -g)\" = \"$2\" ] || exit 1\n"
        "id -u; id -g; id -G | tr ' ' '\\n' | sort -n -u | tr '\\n' ' ' | sed 's/ $/\\n/'\n";
    const std::string script = dir.File("ids.sh");
    const std::string orphan = dir.File("orphan.sh");
    // Both files get the same script; only their owners differ.
    for (const auto &path : {script, orphan}) {
        WriteFile(path, body);
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    ASSERT_EQ(chown(script.c_str(), owner, group), 0);
    ASSERT_EQ(chown(orphan.c_str(), unknown, group), 0);
    const std::string sUid = std::to_string(owner), sGid = std::to_string(group);

    // With EXEC_OWNER_CREDENTIALS the script runs as its owner, passes the id check on its two
    // arguments and exits 0.
    EXPECT_EQ(VLIBCExecl(script.c_str(), EXEC_OWNER_CREDENTIALS, sUid.c_str(), sGid.c_str(), nullptr),
              0);
    EXPECT_EQ(VLIBCExecl(script.c_str(), 0, sUid.c_str(), sGid.c_str(), nullptr), 1)
        << "without the flag the program runs as the caller";
    EXPECT_EQ(VLIBCExecl(orphan.c_str(), EXEC_OWNER_CREDENTIALS, sUid.c_str(), sGid.c_str(), nullptr),
              255)
        << "an owner without a user entry must keep the program from starting";

    // Mode "rp" is expected to switch identity the same way, so the printed ids, groups included,
    // must equal ExpectedIdentity.
    FILE *fp = VLIBCPopen(script.c_str(), "rp", sUid.c_str(), sGid.c_str(), nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadStream(fp), identity);
    EXPECT_EQ(VLIBCPclose(fp), 0);
    // For the orphan script the launch still returns a stream, but nothing runs: no output and the
    // wait status 127 << 8.
    fp = VLIBCPopen(orphan.c_str(), "rp", sUid.c_str(), sGid.c_str(), nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadStream(fp), "");
    EXPECT_EQ(VLIBCPclose(fp), 127 << 8);
}

// ---------------------------------------------------------------------------
// Retrying read and write
// ---------------------------------------------------------------------------

void OnAlarm(int) {}

// Arms a one-shot SIGALRM whose handler interrupts system calls (no
// SA_RESTART); disarms and restores the previous handler when it goes.
class InterruptAfter {
public:
    // tv_usec must stay below 1000000, which limits ms to 999; the 50 ms used here becomes 50000.
    explicit InterruptAfter(int ms)
    {
        struct sigaction act = {};
        act.sa_handler = OnAlarm;
        sigemptyset(&act.sa_mask);
        sigaction(SIGALRM, &act, &m_old);
        struct itimerval it = {};
        it.it_value.tv_usec = ms * 1000;
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    // Disarming comes first; restoring the action while the timer is still armed could let the
    // alarm meet the default SIGALRM action and end the test process.
    ~InterruptAfter()
    {
        struct itimerval it = {};
        setitimer(ITIMER_REAL, &it, nullptr);
        sigaction(SIGALRM, &m_old, nullptr);
    }

private:
    // Filled by the constructor's sigaction call and used only for the restore in the destructor.
    struct sigaction m_old;
};

// The writer's 300 ms delay against the 50 ms alarm makes the interruption land while the read is
// blocked.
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
    // Without this close the parent would hold a write end itself, and the second read would wait
    // forever instead of reaching end of file.
    close(fds[1]);
    // The stream owns fds[0], so the fclose at the end closes it too.
    FILE *fp = fdopen(fds[0], "r");
    ASSERT_NE(fp, nullptr);
    char buf[32];
    {
        InterruptAfter alarm(50);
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
    // Clearing the flags makes the write under test block.
    ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
    pid_t reader = fork();
    if (reader == 0) {
        close(fds[1]);
        // It drains only after 300 ms and until end of file, which needs the parent's close after
        // the write.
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
        // Resets the library error so the code read back belongs to this case's call.
        VLIBCErrSet(0, "", 0);
        errno = 1234;
        EXPECT_TRUE(c.call());
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    }
    fclose(fp);

    errno = 1234;
    // Descriptor 999 is not negative and not open; the call must fail with -1 and still hand errno
    // back unchanged.
    EXPECT_EQ(VLIBCProcWrite(999, "abc", 3), -1) << "descriptor 999 is not open";
    EXPECT_EQ(errno, 1234);
}

// ---------------------------------------------------------------------------
// Pid files
// ---------------------------------------------------------------------------

TEST(ProcPidFileTest, ReadTakesOnlyADecimalProcessId)
{
    TempDir dir;
    const std::string path = dir.File("x.pid");
    const struct {
        const char *szContent;
        int pid;
    } cases[] = {
        {"123\n", 123}, {"123", 123},  {"4194304\n", 4194304}, {"abc\n", 0},
        {"", 0},        {"-5\n", 0},   {"12x\n", 0},           {"99999999999\n", 0},
        {"\n", 0},      {" 7\n", 0},
    };
    // Each write truncates the file, so no case sees the content of the one before.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.szContent + "\"");
        WriteFile(path, c.szContent);
        // Only bare decimal digits with an optional newline are accepted; any other content,
        // including a value past int such as 99999999999, is expected to read as 0.
        EXPECT_EQ(VLIBCProcPidFileRead(path.c_str()), c.pid);
    }
    EXPECT_EQ(VLIBCProcPidFileRead(dir.File("missing.pid").c_str()), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_OPEN);
    EXPECT_EQ(VLIBCProcPidFileRead(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
}

TEST(ProcPidFileTest, SignalReachesTheNamedProcess)
{
    TempDir dir;
    const std::string path = dir.File("sleeper.pid");
    // The child waits in pause() with no handler; SIGTERM's default action ends it even before it
    // reaches pause().
    pid_t sleeper = fork();
    if (sleeper == 0) {
        pause();
        _exit(0);
    }
    WriteFile(path, std::to_string(sleeper) + "\n");
    EXPECT_EQ(VLIBCProcAliveByPidFile(path.c_str()), 1);
    EXPECT_EQ(VLIBCProcSignalByPidFile(path.c_str(), SIGTERM), 0);
    int status = 0;
    // Collecting the child frees its pid, so the later alive check expects 0 and signal 0 fails
    // with VLIB_ERR_SYSCALL.
    ASSERT_EQ(waitpid(sleeper, &status, 0), sleeper);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(VLIBCProcAliveByPidFile(path.c_str()), 0) << "the process is gone";
    EXPECT_EQ(VLIBCProcSignalByPidFile(path.c_str(), 0), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_SYSCALL);
}

// Ids that are not a single process never reach kill() (signal 0 here, so a
// mistake could not hurt the process group running the test).
TEST(ProcPidFileTest, SignalRefusesWhatIsNotAProcessId)
{
    TempDir dir;
    const std::string path = dir.File("x.pid");
    // Content that is no single process id, and a missing file, all report VLIB_ERR_OPEN; the "1"
    // case has a valid pid but the invalid signal -1, so it is refused as a bad parameter.
    const struct {
        const char *szContent;  // null: no file
        int sig;
        int err;
    } cases[] = {
        {"0\n", 0, VLIB_ERR_OPEN},   {"-1\n", 0, VLIB_ERR_OPEN},
        {"abc\n", 0, VLIB_ERR_OPEN}, {nullptr, 0, VLIB_ERR_OPEN},
        {"1\n", -1, VLIB_ERR_BAD_PARAMETER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szContent ? c.szContent : "(no file)");
        // unlink makes sure the null case really has no file.
        unlink(path.c_str());
        if (c.szContent) WriteFile(path, c.szContent);
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(VLIBCProcSignalByPidFile(path.c_str(), c.sig), -1);
        EXPECT_EQ(VLIBCErrGet(), c.err);
        // The alive check runs only for refused ids, since pid 1 exists.
        if (c.err == VLIB_ERR_OPEN) {
            EXPECT_EQ(VLIBCProcAliveByPidFile(path.c_str()), 0);
        }
    }
    EXPECT_EQ(VLIBCProcSignalByPidFile(nullptr, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
}

TEST(ProcPidFileTest, AliveChecksAProcessId)
{
    // This child exits at once and is collected, leaving a pid that names no process.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(WaitExit(gone), 0);
    // getpid() is evaluated when the array is built, in the test process itself.
    const struct {
        const char *szWhat;
        pid_t pid;
        int alive;
    } cases[] = {
        {"this process", getpid(), 1},
        {"init, alive even where it may not be signalled", 1, 1},
        {"a collected child", gone, 0},
        {"0, not a process", 0, 0},
        {"-1, not a process", -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(VLIBCProcAlive(c.pid), c.alive);
    }
}

}  // namespace
