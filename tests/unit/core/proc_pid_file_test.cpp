// Pid files (proc_pid_file.cpp): reading a process id, signalling and
// checking the process a pid file names.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "proc_test_util.h"
#include "scratch_dir.h"
#include "vlibc.h"

namespace {

using namespace proctest;

// ---------------------------------------------------------------------------
// Pid files
// ---------------------------------------------------------------------------

TEST(ProcPidFileTest, ReadTakesOnlyADecimalProcessId)
{
    unittest::ScratchDir dir;
    const std::string path = dir.Path("x.pid");
    const struct {
        const char *szContent;
        int pid;
    } cases[] = {
        {"123\n", 123}, {"123", 123}, {"4194304\n", 4194304}, {"abc\n", 0}, {"", 0},
        {"-5\n", 0},    {"12x\n", 0}, {"99999999999\n", 0},   {"\n", 0},    {" 7\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.szContent + "\"");
        // WriteFile truncates, so each case replaces the previous content, and the "" case leaves
        // an empty file.
        WriteFile(path, c.szContent);
        // Any content that is not plain digits, including a leading space, a sign, trailing
        // letters or a value past int range such as 99999999999, is expected to give 0 rather than
        // an error.
        EXPECT_EQ(VLIBCProcPidFileRead(path.c_str()), c.pid);
    }
    // A missing file gives -1 with VLIB_ERR_OPEN, which keeps a failed read apart from the 0 of
    // unusable content.
    EXPECT_EQ(VLIBCProcPidFileRead(dir.Path("missing.pid").c_str()), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_OPEN);
    EXPECT_EQ(VLIBCProcPidFileRead(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
}

TEST(ProcPidFileTest, SignalReachesTheNamedProcess)
{
    unittest::ScratchDir dir;
    const std::string path = dir.Path("sleeper.pid");
    pid_t sleeper = fork();
    // The child blocks in pause() until a signal arrives; SIGTERM's default action ends it whether
    // or not it has reached pause() yet.
    if (sleeper == 0) {
        pause();
        _exit(0);
    }
    WriteFile(path, std::to_string(sleeper) + "\n");
    // Checked before signalling, while the child is certainly running.
    EXPECT_EQ(VLIBCProcAliveByPidFile(path.c_str()), 1);
    EXPECT_EQ(VLIBCProcSignalByPidFile(path.c_str(), SIGTERM), 0);
    int status = 0;
    // Collecting the child here frees its pid, so it names no process for the checks below.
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
    unittest::ScratchDir dir;
    const std::string path = dir.Path("x.pid");
    const struct {
        const char *szContent;  // null: no file
        int sig;
        int err;
    } cases[] = {
        {"0\n", 0, VLIB_ERR_OPEN},           {"-1\n", 0, VLIB_ERR_OPEN},
        {"abc\n", 0, VLIB_ERR_OPEN},         {nullptr, 0, VLIB_ERR_OPEN},
        {"1\n", -1, VLIB_ERR_BAD_PARAMETER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szContent ? c.szContent : "(no file)");
        // Removing the file first lets the null case run without one, whatever the earlier case
        // wrote.
        unlink(path.c_str());
        if (c.szContent) WriteFile(path, c.szContent);
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(VLIBCProcSignalByPidFile(path.c_str(), c.sig), -1);
        EXPECT_EQ(VLIBCErrGet(), c.err);
        // The "1" case is left out here: pid 1 is a live process, and only its signal number was
        // bad.
        if (c.err == VLIB_ERR_OPEN) {
            EXPECT_EQ(VLIBCProcAliveByPidFile(path.c_str()), 0);
        }
    }
    EXPECT_EQ(VLIBCProcSignalByPidFile(nullptr, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
}

TEST(ProcPidFileTest, AliveChecksAProcessId)
{
    // A child that exits at once and is collected, so its pid names no process for the "collected
    // child" case.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(WaitExit(gone), 0);
    const struct {
        const char *szWhat;
        pid_t pid;
        int alive;
    } cases[] = {
        {"this process", getpid(), 1},  {"init, alive even where it may not be signalled", 1, 1},
        {"a collected child", gone, 0}, {"0, not a process", 0, 0},
        {"-1, not a process", -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(VLIBCProcAlive(c.pid), c.alive);
    }
}

}  // namespace
