// Pipe launches (proc_popen.cpp): the modes and the streams that reach the
// pipe, refused arguments, the wait status from the close, and what a pipe
// child must not keep. Programs run are this machine's /bin/sh.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proc_test_util.h"
#include "scratch_dir.h"
#include "vlibc.h"

namespace {

using namespace proctest;

// What the header promises for pipe streams: with SIGCHLD ignored the kernel
// reaps the program and its failure cannot be seen.
TEST(ProcPopenTest, PcloseUnderAnIgnoredSigchldCannotSeeTheStatus)
{
    // Flushes buffered output before forking, so the scenario's copy of it cannot be written a
    // second time.
    fflush(nullptr);
    pid_t scenario = fork();
    // The scenario runs in its own process because it sets SIGCHLD to SIG_IGN, which must not
    // reach the test runner. It exits 0 only when the normal close gave the raw status 3 << 8 =
    // 768 and the close under an ignored SIGCHLD gave 0; -2 marks a launch that failed.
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
// Pipe launch
// ---------------------------------------------------------------------------

// Where the program's descriptors 0 to 2 lead, printed once to its output
// and once to its error output; "pipe:[inode]" shows as "pipe".
const char kReportStreams[] =
    "t0=$(readlink /proc/$$/fd/0); t1=$(readlink /proc/$$/fd/1); t2=$(readlink /proc/$$/fd/2);"
    " echo \"out 0=$t0 1=$t1 2=$t2\"; echo \"err 0=$t0 1=$t1 2=$t2\" >&2";

// Replaces each "pipe:[inode]" with "pipe" so expected text does not depend on inode numbers;
// "1=pipe:[4711] 2=/dev/null" becomes "1=pipe 2=/dev/null". pos moves past the four inserted
// letters before searching again, and a "pipe:[" with no closing bracket ends the loop unchanged.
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
    // The letters after "r" pick the streams: "B" both output and error, "E" error only, and the
    // later of the two wins, so "rEB" gives both and "rBE" error only. "e" only sets close-on-exec
    // on the caller's end. A stream that does not reach the pipe goes to /dev/null and its report
    // line is lost, so mode "r" delivers only the "out" line.
    const struct {
        const char *szMode;
        std::string output;
        bool blCloexec;
    } cases[] = {
        {"r", kOut, false},    {"rB", kBoth, false}, {"rE", kErr, false},
        {"rEB", kBoth, false}, {"rBE", kErr, false}, {"re", kOut, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("mode ") + c.szMode);
        FILE *fp = VLIBCPopen("/bin/sh", c.szMode, "-c", kReportStreams, nullptr);
        ASSERT_NE(fp, nullptr);
        // These are the flags of the caller's end of the pipe, not the program's.
        int fdFlags = fcntl(fileno(fp), F_GETFD);
        EXPECT_EQ((fdFlags & FD_CLOEXEC) != 0, c.blCloexec);
        EXPECT_EQ(WithoutPipeInodes(ReadStream(fp)), c.output);
        EXPECT_EQ(VLIBCPclose(fp), 0);
    }
}

TEST(ProcPopenTest, WriteModeFeedsTheProgramsInput)
{
    unittest::ScratchDir dir;
    const std::string out = dir.Path("out");
    // "zero" becomes $0 and the output path $1. cat copies the pipe into the file until end of
    // file, then the script appends where descriptors 1 and 2 lead; both are expected on
    // /dev/null, so in "w" mode only the input is the pipe.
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
    // Each mode lacks a leading lowercase "r" or "w", adds an unknown letter or a second
    // direction, or has a trailing space; all must be refused with VLIB_ERR_BAD_PARAMETER.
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
    // The expected value is the raw wait status, not the exit code: exit 3 gives 3 << 8 = 768, a
    // program that cannot start gives 127 << 8 = 32512, and SIGKILL gives 9 in the low bits.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szWhat);
        FILE *fp = c.szScript ? VLIBCPopen(c.szPath, "r", "-c", c.szScript, nullptr)
                              : VLIBCPopen(c.szPath, "r", nullptr);
        ASSERT_NE(fp, nullptr);
        (void)ReadStream(fp);
        // The output was drained to end of file before closing.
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
    // A stream not opened by VLIBCPopen: the close must fail with VLIB_ERR_NO_CHILD and leave it
    // open, which the following lines prove by writing, flushing and reading the text back.
    EXPECT_EQ(VLIBCPclose(fp), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_NO_CHILD);
    // F_GETFD returns -1 only when the descriptor is no longer open.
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
    // The text of this pipe's /proc link, like "pipe:[inode]", names this exact pipe, so finding
    // it in the other child's listing would mean that child inherited the write end.
    FILE *pWriter = VLIBCPopen("/bin/cat", "w", nullptr);
    ASSERT_NE(pWriter, nullptr);
    char szLink[64];
    std::string self = "/proc/self/fd/" + std::to_string(fileno(pWriter));
    // readlink adds no terminating null, so the string is built from the returned length, with one
    // byte of the buffer kept back.
    ssize_t cb = readlink(self.c_str(), szLink, sizeof(szLink) - 1);
    ASSERT_GT(cb, 0);
    std::string writerPipe(szLink, static_cast<size_t>(cb));

    FILE *pReader = VLIBCPopen("/bin/sh", "r", "-c", "ls -l /proc/$$/fd", nullptr);
    ASSERT_NE(pReader, nullptr);
    std::string listing = ReadStream(pReader);
    EXPECT_EQ(VLIBCPclose(pReader), 0);
    EXPECT_EQ(listing.find(writerPipe), std::string::npos) << writerPipe << " in\n" << listing;
    // Finding /dev/null shows the listing came from the right process, whose descriptors 0 and 2
    // lead there in "r" mode.
    EXPECT_NE(listing.find("/dev/null"), std::string::npos) << listing;
    // Closing the writer gives cat end of file, and it is expected to exit 0.
    EXPECT_EQ(VLIBCPclose(pWriter), 0);
}

}  // namespace
