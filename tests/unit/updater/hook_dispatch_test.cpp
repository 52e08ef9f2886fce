// The hook dispatcher on tables of test hooks: each hook in a child of its
// own with its standard streams on /dev/null, the exit code it leaves, the
// build-number rule, and how soft, hard and post hooks end a run. Hooks
// leave marks in a scratch directory so that a test sees which of them ran.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "hooks/hooks.h"

namespace {

// Global because hook actions take no arguments; forked children get a copy of it.
std::string gScratch;  // set by the fixture; hooks run in children that inherit it

// A hook ran if its mark file exists.
bool Ran(const char *szName)
{
    return access((gScratch + "/" + szName).c_str(), F_OK) == 0;
}

// Creates an empty mark file and returns result, so a hook can leave its mark and return its code
// in one expression.
int Mark(const char *szName, int result)
{
    FILE *fp = fopen((gScratch + "/" + szName).c_str(), "w");
    if (fp) fclose(fp);
    return result;
}

int ReturnsZero()
{
    return 0;
}
int Returns57()
{
    return 57;
}
int ReturnsMinusOne()
{
    return -1;
}
int Returns256()
{
    return 256;
}
// SIGKILL ends the process, so the return is never reached.
int KilledBySignal()
{
    raise(SIGKILL);
    return 3;
}
int Aborts()
{
    // No core file from a test.
    const struct rlimit noCore = {0, 0};
    (void)setrlimit(RLIMIT_CORE, &noCore);
    // Ends the child through SIGABRT.
    abort();
}
// 0 when standard input, output and error are all /dev/null, else 1.
int StdioOnDevNull()
{
    // Compares the device numbers of descriptors 0 to 2 with those of /dev/null and requires each
    // to be a character device.
    struct stat devNull;
    if (stat("/dev/null", &devNull) != 0) return 1;
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_rdev != devNull.st_rdev || !S_ISCHR(st.st_mode)) return 1;
    }
    return 0;
}

int SoftFails()
{
    return Mark("soft", 9);
}
int SoftKilled()
{
    return KilledBySignal() + Mark("soft", 0);
}
// Leaves its mark before crashing, so a test can see that it started.
int HardCrashes()
{
    (void)Mark("hard", 0);
    return Aborts();
}
int HardFails()
{
    return Mark("hard", 57);
}
int Succeeds()
{
    return Mark("ok", 0);
}
int Later()
{
    return Mark("later", 0);
}

// A new mkdtemp directory for each test; TearDown removes only the four mark names and then the
// directory.
class HookDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/hook_dispatch_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(szTemplate));
        gScratch = szTemplate;
    }
    void TearDown() override
    {
        for (const char *szName : {"soft", "hard", "ok", "later"})
            (void)unlink((gScratch + "/" + szName).c_str());
        (void)rmdir(gScratch.c_str());
    }
};

struct ForkCase {
    const char *name;
    UPDT_HOOK_ACTION action;
    int expected;
};

class HookFork : public HookDispatch, public ::testing::WithParamInterface<ForkCase> {};

// UPDTHookFork returns the child's exit code as the cases below define it.
TEST_P(HookFork, ReturnsTheChildsExitCode)
{
    EXPECT_EQ(GetParam().expected, UPDTHookFork(GetParam().action));
}

// Only the low eight bits of a returned value survive, so -1 becomes 255 and 256 becomes 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, HookFork,
    ::testing::Values(ForkCase{"Zero", ReturnsZero, 0}, ForkCase{"FiftySeven", Returns57, 57},
                      ForkCase{"MinusOneIs255", ReturnsMinusOne, 255},
                      ForkCase{"OnlyTheLowEightBits", Returns256, 0},
                      // A child ended by a signal never finished its work: a failure.
                      ForkCase{"KilledIsMinusOne", KilledBySignal, -1},
                      ForkCase{"AbortIsMinusOne", Aborts, -1},
                      ForkCase{"StandardStreamsOnDevNull", StdioOnDevNull, 0}),
    [](const ::testing::TestParamInfo<ForkCase> &info) { return std::string(info.param.name); });

struct ExecuteCase {
    const char *name;
    unsigned int version;
    unsigned int build;
    bool runs;
};

class HookExecute : public HookDispatch, public ::testing::WithParamInterface<ExecuteCase> {};

// When it runs, the hard hook returns 57, and UPDTHookExecute passes that on; when it is skipped
// the result is 0 and no mark exists.
TEST_P(HookExecute, RunsUpToItsBuild)
{
    const ExecuteCase &c = GetParam();
    const UPDT_HOOK_ENTRY entry = {c.version, HardFails, UPDT_HOOK_HARD};
    EXPECT_EQ(c.runs ? 57 : 0, UPDTHookExecute(&entry, c.build));
    EXPECT_EQ(c.runs, Ran("hard"));
}

// Version 0 runs on every build; any other version runs when the build is unknown (0) or at most
// that version.
INSTANTIATE_TEST_SUITE_P(
    Cases, HookExecute,
    ::testing::Values(ExecuteCase{"EveryBuild", 0, 4000000000u, true},
                      ExecuteCase{"SameBuild", 23722, 23722, true},
                      ExecuteCase{"OlderBuild", 23722, 23000, true},
                      ExecuteCase{"UnknownBuild", 23722, 0, true},
                      ExecuteCase{"NewerBuild", 23722, 23723, false},
                      // Unsigned: a build above the signed range is still newer.
                      ExecuteCase{"HugeBuild", 23722, 0xFFFFFFFFu, false}),
    [](const ::testing::TestParamInfo<ExecuteCase> &info) { return std::string(info.param.name); });

TEST_F(HookDispatch, NullEntryIsRefused)
{
    EXPECT_EQ(-1, UPDTHookExecute(nullptr, 0));
}

// The table ends with a null action; the soft failure is passed over, the hard one's 57 ends the
// run, and Later never runs.
TEST_F(HookDispatch, HardPreHookStopsTheRunWithItsCode)
{
    const UPDT_HOOK_ENTRY table[] = {{0, SoftFails, UPDT_HOOK_SOFT},
                                     {0, HardFails, UPDT_HOOK_HARD},
                                     {0, Later, UPDT_HOOK_HARD},
                                     {0, nullptr, 0}};
    EXPECT_EQ(57, UPDTHookRunTable(table, UPDT_HOOK_KIND_PRE, 0));
    EXPECT_TRUE(Ran("soft"));
    EXPECT_TRUE(Ran("hard"));
    EXPECT_FALSE(Ran("later"));
}

// The soft hook's version equals the build, so it runs; its failure does not end the run.
TEST_F(HookDispatch, SoftPreHookFailureIsPassedOver)
{
    const UPDT_HOOK_ENTRY table[] = {{0, Succeeds, UPDT_HOOK_HARD},
                                     {23722, SoftFails, UPDT_HOOK_SOFT},
                                     {0, Later, UPDT_HOOK_HARD},
                                     {0, nullptr, 0}};
    EXPECT_EQ(0, UPDTHookRunTable(table, UPDT_HOOK_KIND_PRE, 23722));
    EXPECT_TRUE(Ran("ok"));
    EXPECT_TRUE(Ran("soft"));
    EXPECT_TRUE(Ran("later"));
}

TEST_F(HookDispatch, HookEndedBySignalFailsAsItsTypeSays)
{
    // A soft hook killed is passed over; a hard one that crashes stops the
    // pre-hooks with -1 (the tool's exit status 255); after the update it
    // only fails its post-hook.
    const UPDT_HOOK_ENTRY pre[] = {{0, SoftKilled, UPDT_HOOK_SOFT},
                                   {0, HardCrashes, UPDT_HOOK_HARD},
                                   {0, Later, UPDT_HOOK_HARD},
                                   {0, nullptr, 0}};
    // The hard crash stops the pre-hooks with -1.
    EXPECT_EQ(-1, UPDTHookRunTable(pre, UPDT_HOOK_KIND_PRE, 0));
    EXPECT_FALSE(Ran("soft"));  // killed before it marked
    EXPECT_TRUE(Ran("hard"));
    EXPECT_FALSE(Ran("later"));

    (void)unlink((gScratch + "/hard").c_str());
    // The earlier mark was removed, so a mark now comes from this post run.
    const UPDT_HOOK_ENTRY post[] = {
        {0, HardCrashes, UPDT_HOOK_HARD}, {0, Later, UPDT_HOOK_HARD}, {0, nullptr, 0}};
    // After the crash the post run still returns 0 and goes on to Later.
    EXPECT_EQ(0, UPDTHookRunTable(post, UPDT_HOOK_KIND_POST, 0));
    EXPECT_TRUE(Ran("hard"));
    EXPECT_TRUE(Ran("later"));
}

TEST_F(HookDispatch, PostHooksNeverStopTheRun)
{
    const UPDT_HOOK_ENTRY table[] = {
        {0, HardFails, UPDT_HOOK_HARD}, {0, Later, UPDT_HOOK_HARD}, {0, nullptr, 0}};
    // A post run returns 0 even though a hard hook failed with 57, and Later still runs.
    EXPECT_EQ(0, UPDTHookRunTable(table, UPDT_HOOK_KIND_POST, 0));
    EXPECT_TRUE(Ran("hard"));
    EXPECT_TRUE(Ran("later"));
}

// Fixes both tables in place: order, versions, types, and the entry with a null action that ends
// each table.
TEST(HookTables, OrderVersionsAndTypes)
{
    ASSERT_EQ(UPDTPreHookClusterPrepare, gPreHookTable[0].pfnAction);
    EXPECT_EQ(0u, gPreHookTable[0].version);
    EXPECT_EQ(UPDT_HOOK_HARD, gPreHookTable[0].type);
    ASSERT_EQ(UPDTPreHookHaUpdateHandler, gPreHookTable[1].pfnAction);
    EXPECT_EQ(0u, gPreHookTable[1].version);
    EXPECT_EQ(UPDT_HOOK_HARD, gPreHookTable[1].type);
    ASSERT_EQ(UpdateVexaPKIVaultKey, gPreHookTable[2].pfnAction);
    EXPECT_EQ(23722u, gPreHookTable[2].version);
    EXPECT_EQ(UPDT_HOOK_SOFT, gPreHookTable[2].type);
    EXPECT_EQ(nullptr, gPreHookTable[3].pfnAction);

    ASSERT_EQ(UPDTPostHookClusterRollback, gPostHookTable[0].pfnAction);
    EXPECT_EQ(0u, gPostHookTable[0].version);
    EXPECT_EQ(UPDT_HOOK_HARD, gPostHookTable[0].type);
    EXPECT_EQ(nullptr, gPostHookTable[1].pfnAction);
}

TEST(ClusterPrepareExitCode, MapsThePrepareResult)
{
    const struct {
        int prepare;
        int exitCode;
    } cases[] = {{0, 0}, {1, 0}, {2, 56}, {3, 58}, {4, 57}, {-1, 57}, {255, 57}};
    for (const auto &c : cases)
        EXPECT_EQ(c.exitCode, UPDTClusterPrepareExitCode(c.prepare)) << c.prepare;
}

}  // namespace
