// Running programs (proc_exec.cpp): exit statuses of executed programs,
// arguments as they are, the standard and keep-cwd flag sets, SIGCHLD
// settings that would hide a status, detached programs, and a program run
// with its owner's identity. Programs run are this machine's /bin/sh and
// /bin/true.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proc_test_util.h"
#include "scratch_dir.h"
#include "vlibc.h"

namespace {

using namespace proctest;

// Waits up to five seconds for a file to appear with content.
bool WaitForContent(const std::string &path)
{
    // Polls 500 times with a 10 ms sleep between tries, so the wait gives up after about five
    // seconds.
    for (int i = 0; i < 500; ++i) {
        struct stat st;
        // A size above zero is required rather than mere existence, because the shell's
        // redirection creates the marker empty before echo writes into it.
        if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
        usleep(10 * 1000);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Synchronous execution
// ---------------------------------------------------------------------------

int ExeclArgs(const char *szPath, int flags, const std::vector<std::string> &args)
{
    // Pads the arguments to exactly five pointers with nulls, so {"-c", "exit 3"} becomes {"-c",
    // "exit 3", null, null, null}. The first null ends the list VLIBCExecl reads, and the trailing
    // explicit null still ends it when all five slots are used.
    std::vector<const char *> a;
    for (const auto &s : args) a.push_back(s.c_str());
    a.resize(5, nullptr);
    return VLIBCExecl(szPath, flags, a[0], a[1], a[2], a[3], a[4], static_cast<char *>(nullptr));
}

TEST(ProcExecTest, ExeclResults)
{
    char szCwd[PATH_MAX];
    // The starting directory is captured so the keep-cwd case can pass it to the shell as $1 and
    // compare it with the child's pwd.
    ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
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
        {"killed by a signal",
         "/bin/sh",
         VLIB_EXEC_FLAGS_STD,
         {"-c", "kill -KILL $$"},
         -1,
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
        {"the standard set runs in /",
         "/bin/sh",
         VLIB_EXEC_FLAGS_STD,
         {"-c", "[ \"$(pwd)\" = / ]"},
         0,
         0},
        {"the keep-cwd set stays here",
         "/bin/sh",
         VLIB_EXEC_FLAGS_KEEP_CWD,
         {"-c", "[ \"$(pwd)\" = \"$1\" ]", "zero", szCwd},
         0,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szWhat);
        // The error code is reset before each case, so a code left by an earlier case cannot
        // satisfy this case's expected err of 0.
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(ExeclArgs(c.szPath, c.flags, c.args), c.result);
        EXPECT_EQ(VLIBCErrGet(), c.err);
    }
}

TEST(ProcExecTest, ExecPassesUpToFourArgumentsWithTheStandardFlags)
{
    // The variable is set in the caller so the last case can show that the standard flag set
    // strips it from the child's environment while PATH remains.
    setenv("VEXA_TEST_EXTRA", "1", 1);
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
    // The cases show that arguments stop at the first null. "exit $#" with "zero", "one" exits 1
    // because "zero" becomes $0. The third case exits 0 because "one" after the null never arrives
    // as $0.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.a[1]);
        EXPECT_EQ(VLIBCExec("/bin/sh", c.a[0], c.a[1], c.a[2], c.a[3]), c.result);
    }
    // Restores the environment for later tests; no ASSERT in the loop can skip this line.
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
    struct sigaction saved;
    // The caller's SIGCHLD disposition is saved so the test leaves the process as it found it,
    // whatever the cases install.
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &saved), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szWhat);
        struct sigaction act = {};
        act.sa_handler = c.handler;
        act.sa_flags = c.saFlags;
        sigemptyset(&act.sa_mask);
        ASSERT_EQ(sigaction(SIGCHLD, &act, nullptr), 0);

        // Under these settings the kernel would discard the child's status, so a returned 3 shows
        // the exit code still reached the caller.
        EXPECT_EQ(VLIBCExecl("/bin/sh", VLIB_EXEC_FLAGS_STD, "-c", "exit 3", nullptr), 3);
        char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                        const_cast<char *>("exit 4"), nullptr};
        // The third argument of 1 makes VLIBCExecv wait for the program, as in the waiting-results
        // test, so its exit code 4 is returned.
        EXPECT_EQ(VLIBCExecv("/bin/sh", argv, 1), 4);

        struct sigaction now;
        ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
        // Only the SA_NOCLDWAIT bit is compared, because the kernel may report other flag bits
        // that the case did not set.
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
        // execv-style calls need a null-terminated argv, so the table's pointers are copied and a
        // null is appended.
        std::vector<char *> argv;
        for (const char *sz : c.argv) argv.push_back(const_cast<char *>(sz));
        argv.push_back(nullptr);
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(VLIBCExecv(c.szPath, argv.data(), 1), c.result);
        EXPECT_EQ(VLIBCErrGet(), c.err);
    }
    char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
    // A null path or a null argv is refused with -1 and VLIB_ERR_BAD_PARAMETER before anything is
    // run.
    EXPECT_EQ(VLIBCExecv(nullptr, argv, 1), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    EXPECT_EQ(VLIBCExecv("/bin/true", nullptr, 1), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
}

// A detached program is not waited for: the call returns 0 at once, the
// program still runs, and no child is left behind for the caller.
TEST(ProcExecTest, DetachedProgramsRunUnawaited)
{
    unittest::ScratchDir dir;
    const std::string marker = dir.Path("done");
    // The script sleeps one second before writing the marker, which gives the timing check below
    // something to measure.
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
        // Removes the previous case's marker so it cannot satisfy this case's wait.
        unlink(marker.c_str());
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(c.run(), 0);
        // A return well under the script's one-second sleep shows that the call did not wait for
        // the program.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                  0.8);
        // -1 from a non-blocking wait for any child means the caller has no child left to collect,
        // running or finished.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        // The marker still appears, so the detached program ran to completion on its own.
        EXPECT_TRUE(WaitForContent(marker));
    }
}

// ---------------------------------------------------------------------------
// Program identity
// ---------------------------------------------------------------------------

std::string ExpectedIdentity(const struct passwd *pw)
{
    // The buffer holds 64 groups; with more, getgrouplist fails and an empty string is returned,
    // which the test's ASSERT turns into a failure.
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) return "";
    groups.resize(static_cast<size_t>(n));
    std::sort(groups.begin(), groups.end());
    // Sorting and removing duplicates mirrors the script's "sort -n -u". For a user with uid and
    // gid 65534 and no other groups, the text is "65534\n65534\n65534\n".
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    std::string text = std::to_string(pw->pw_uid) + "\n" + std::to_string(pw->pw_gid) + "\n";
    for (size_t i = 0; i < groups.size(); ++i) text += (i ? " " : "") + std::to_string(groups[i]);
    return text + "\n";
}

TEST(ProcExecTest, OwnerCredentialsTakeTheProgramOwnersIdentity)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    const struct passwd *pw = getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user \"nobody\" on this machine";
    uid_t owner = pw->pw_uid;
    gid_t group = pw->pw_gid;
    std::string identity = ExpectedIdentity(pw);
    ASSERT_FALSE(identity.empty());
    // Counts up from 54321 until getpwuid finds no entry, giving an owner id with no user behind
    // it for the orphan script.
    uid_t unknown = 54321;
    while (getpwuid(unknown)) ++unknown;

    unittest::ScratchDir dir;
    // The scratch directory is opened to others, since a program running as the owner must be able
    // to reach the scripts in it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // Exits 1 unless it runs with the ids given as arguments; prints its ids
    // with the groups sorted.
    const std::string body =
        "#!/bin/sh\n"
        "[ \"$(id -u)\" = \"$1\" ] && [ \"$(id -g)\" = \"$2\" ] || exit 1\n"
        "id -u; id -g; id -G | tr ' ' '\\n' | sort -n -u | tr '\\n' ' ' | sed 's/ $/\\n/'\n";
    const std::string script = dir.Path("ids.sh");
    const std::string orphan = dir.Path("orphan.sh");
    for (const auto &path : {script, orphan}) {
        WriteFile(path, body);
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    ASSERT_EQ(chown(script.c_str(), owner, group), 0);
    // Both scripts share the body and group; only the owner differs, so the orphan's outcome
    // depends on the missing user entry alone.
    ASSERT_EQ(chown(orphan.c_str(), unknown, group), 0);
    const std::string sUid = std::to_string(owner), sGid = std::to_string(group);

    // The script checks its own ids against $1 and $2, so 0 means it ran with the owner's uid and
    // gid.
    EXPECT_EQ(
        VLIBCExecl(script.c_str(), EXEC_OWNER_CREDENTIALS, sUid.c_str(), sGid.c_str(), nullptr), 0);
    // Run as root without the flag, the id check fails and the script exits 1.
    EXPECT_EQ(VLIBCExecl(script.c_str(), 0, sUid.c_str(), sGid.c_str(), nullptr), 1)
        << "without the flag the program runs as the caller";
    EXPECT_EQ(
        VLIBCExecl(orphan.c_str(), EXEC_OWNER_CREDENTIALS, sUid.c_str(), sGid.c_str(), nullptr),
        255)
        << "an owner without a user entry must keep the program from starting";

    // With mode "rp" the test expects the script to print the owner's ids and groups, matching
    // what ExpectedIdentity built.
    FILE *fp = VLIBCPopen(script.c_str(), "rp", sUid.c_str(), sGid.c_str(), nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadStream(fp), identity);
    EXPECT_EQ(VLIBCPclose(fp), 0);
    fp = VLIBCPopen(orphan.c_str(), "rp", sUid.c_str(), sGid.c_str(), nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadStream(fp), "");
    // The orphan prints nothing, and the close reports a raw wait status with exit code 127 in its
    // high byte, not the 255 that VLIBCExecl returns.
    EXPECT_EQ(VLIBCPclose(fp), 127 << 8);
}

}  // namespace
