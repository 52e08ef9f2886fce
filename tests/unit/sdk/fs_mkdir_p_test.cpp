// Directory path creation: missing levels are made with the exact mode,
// files in the way are replaced only when asked, and the failure position
// points at the component that failed.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "vexasdk.h"

namespace {

// stat follows symbolic links, so a link to a directory counts as one; a failed stat gives false.
bool IsDir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Masking with 07777 keeps the permission, set-id and sticky bits. (mode_t)-1 on failure never
// equals a mode the tests expect.
mode_t ModeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : (mode_t)-1;
}

// A umask of 077 would turn 0751 into 0700, so 0751 on all three levels shows the requested mode
// is what lands on disk. The value returned when the old mask is restored shows what the call left
// in place. On success pFail points at the path's terminating NUL, here just after the trailing
// slash.
TEST(FSMkdirP, CreatesEveryMissingLevelWithTheExactMode)
{
    unittest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.Path("a/b/c/");
    const char *pFail = nullptr;
    mode_t oldMask = umask(077);
    int rc = VEXAFSMkdirP(path.c_str(), &pFail, 0, (uid_t)-1, (gid_t)-1, 0751);
    mode_t maskAfter = umask(oldMask);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(path.c_str() + path.size(), pFail);
    EXPECT_EQ(077u, maskAfter) << "the caller's umask must come back";
    // The umask is cleared for the call: the mode is applied exactly.
    for (const char *sub : {"a", "a/b", "a/b/c"}) EXPECT_EQ(0751u, ModeOf(dir.Path(sub))) << sub;

    // Everything there already: nothing to do, still success.
    EXPECT_EQ(0, VEXAFSMkdirP(path.c_str(), nullptr, 0, (uid_t)-1, (gid_t)-1, -1));
}

// With mode -1 the result follows the umask: under 027 the group loses write and others lose
// everything, giving 0750. The doubled slash in "x//y" still yields only the levels x and y.
TEST(FSMkdirP, ModeMinusOneFollowsTheUmask)
{
    unittest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    mode_t oldMask = umask(027);
    int rc = VEXAFSMkdirP(dir.Path("x//y").c_str(), nullptr, 0, (uid_t)-1, (gid_t)-1, -1);
    umask(oldMask);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(0750u, ModeOf(dir.Path("x/y")));
}

TEST(FSMkdirP, GivesCreatedLevelsTheOwnerOnly)
{
    // Giving a directory to uid 4321 needs privilege, so the test runs only as root.
    if (geteuid() != 0) GTEST_SKIP() << "not running as root: cannot give directories away";
    unittest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(0, mkdir(dir.Path("old").c_str(), 0755));
    ASSERT_EQ(0, VEXAFSMkdirP(dir.Path("old/new").c_str(), nullptr, 0, 4321, (gid_t)-1, 0755));
    struct stat stOld, stNew;
    ASSERT_EQ(0, stat(dir.Path("old").c_str(), &stOld));
    ASSERT_EQ(0, stat(dir.Path("old/new").c_str(), &stNew));
    EXPECT_EQ(0u, stOld.st_uid) << "an existing level keeps its owner";
    EXPECT_EQ(4321u, stNew.st_uid);
    EXPECT_EQ(getegid(), stNew.st_gid) << "-1 stands for the effective group";
}

// One row per situation: a regular file is written at `file`, then `target` is created under the
// scratch directory with or without replace. When ret is 0, the error fields and failAt are not
// looked at.
struct FileInTheWayCase {
    const char *name;
    const char *file;    // regular file created first
    const char *target;  // path to create
    int replace;
    int ret;
    int code;            // error state code on failure
    int err;             // errno on failure
    const char *failAt;  // the part of target up to the failure position
};
// gtest uses this overload to print a parameter, so failures show the row's name instead of the
// struct's raw bytes.
void PrintTo(const FileInTheWayCase &c, std::ostream *os)
{
    *os << c.name;
}

class FSMkdirPFileInTheWay : public ::testing::TestWithParam<FileInTheWayCase> {};

TEST_P(FSMkdirPFileInTheWay, FailsOrReplaces)
{
    const FileInTheWayCase &tc = GetParam();
    unittest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    dir.Write(tc.file, "not a directory\n");
    std::string path = dir.Path(tc.target);
    const char *pFail = nullptr;
    // Error state and errno are cleared so the expected values can only come from this call.
    VLIBCErrSet(0, nullptr, 0);
    errno = 0;

    int rc = VEXAFSMkdirP(path.c_str(), &pFail, tc.replace, (uid_t)-1, (gid_t)-1, 0755);
    // errno is saved at once, before assertions that may run library code and change it.
    int err = errno;

    ASSERT_EQ(tc.ret, rc);
    if (rc == 0) {
        EXPECT_TRUE(IsDir(path)) << "the file was not replaced by a directory";
        EXPECT_EQ(path.c_str() + path.size(), pFail);
        return;
    }
    EXPECT_EQ(tc.code, VLIBCErrGet());
    EXPECT_EQ(tc.err, err);
    ASSERT_NE(nullptr, pFail);
    // The prefix from the path's start up to pFail must equal the failing level. For "mid/leaf"
    // that is ".../mid", and for "last/" it is ".../last" without the slash.
    EXPECT_EQ(dir.Path(tc.failAt), std::string(path.c_str(), pFail));
    EXPECT_EQ("not a directory\n", dir.Read(tc.file)) << "the file must stay untouched";
}

// Each test takes its name from its row's name. With replace 0, a file in the middle gives ENOTDIR
// and one at the end gives EEXIST. With replace 1 the same files are replaced by directories and
// the call succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, FSMkdirPFileInTheWay,
    ::testing::Values(FileInTheWayCase{"MiddleComponentFails", "mid", "mid/leaf", 0, -1,
                                       VLIB_ERR_NOT_DIR, ENOTDIR, "mid"},
                      FileInTheWayCase{"LastComponentFails", "last", "last", 0, -1, VLIB_ERR_EXISTS,
                                       EEXIST, "last"},
                      FileInTheWayCase{"LastComponentWithTrailingSlashFails", "last", "last/", 0,
                                       -1, VLIB_ERR_EXISTS, EEXIST, "last"},
                      FileInTheWayCase{"MiddleComponentReplaced", "mid", "mid/leaf", 1, 0, 0, 0,
                                       ""},
                      FileInTheWayCase{"LastComponentReplaced", "last", "last", 1, 0, 0, 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// A null path and an empty path are both refused with VLIB_ERR_BAD_PARAMETER.
TEST(FSMkdirP, BadArgumentsAndCreationFailures)
{
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(-1, VEXAFSMkdirP(nullptr, nullptr, 0, (uid_t)-1, (gid_t)-1, -1));
    EXPECT_EQ(VLIB_ERR_BAD_PARAMETER, VLIBCErrGet());
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(-1, VEXAFSMkdirP("", nullptr, 0, (uid_t)-1, (gid_t)-1, -1));
    EXPECT_EQ(VLIB_ERR_BAD_PARAMETER, VLIBCErrGet());

    // A level that cannot be created (no room in /proc) is 0x3C00.
    VLIBCErrSet(0, nullptr, 0);
    const char *pFail = nullptr;
    const char szPath[] = "/proc/no-such-dir/below";
    EXPECT_EQ(-1, VEXAFSMkdirP(szPath, &pFail, 0, (uid_t)-1, (gid_t)-1, 0755));
    EXPECT_EQ(VLIB_ERR_MKDIR, VLIBCErrGet());
    // pFail stops after "/proc/no-such-dir", at the slash before "below": the first level that
    // could not be made, not the last component.
    EXPECT_EQ(szPath + strlen("/proc/no-such-dir"), pFail);
}

}  // namespace
