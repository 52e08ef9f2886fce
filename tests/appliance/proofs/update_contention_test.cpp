// The whole update among other users of what it shares with the rest of
// the appliance: the boot lock held by another program (the update waits,
// then completes), two updates started at once (one after the other, each
// as it would have run alone; a killed one keeps none waiting), the progress
// file locked by its reader, and the message file written by two writers at
// once (always a whole file of one of them).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/exit_status.h"
#include "common/report.h"
#include "common/version.h"
#include "update_support.h"

namespace {

using applsim::PatchDesc;
using applsim::ProgramCall;
using applsim::RunOptions;
using applsim::RunResult;
using namespace appltest;

constexpr key_t kBootLockKey = 0x09335808;
const char kHolds[] = "/tmp/holder.holds";
const char kRelease[] = "/tmp/holder.release";

void Touch(Appliance &a, const std::string &path)
{
    (void)a.RunInside([path]() -> int {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        return fd >= 0 && close(fd) == 0 ? 0 : 1;
    });
}

// Processes waiting in the boot lock for it to be given back.
int BootLockWaiters(Appliance &a)
{
    return std::stoi(appltest::Inside(a, []() -> std::string {
        int id = semget(kBootLockKey, 1, 0);
        return std::to_string(id < 0 ? -1 : semctl(id, 0, GETNCNT));
    }));
}

// Every boot file the patch brings is the patch's, and the partition's
// checksum list verifies them.
void ExpectNewImageSet(Appliance &a, const std::string &patchDir = kDefaultPatchDir)
{
    const auto after = BootImages(a);
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.vexa"})
        EXPECT_SAME_BYTES(a.ReadFile(patchDir + "/" + name), after.at(name), name);
    EXPECT_EQ(0, CheckDirInside(a, "/tmp/bootmnt"));
}

bool IsUnlock(const ProgramCall &call)
{
    return call.argv == std::vector<std::string>{"/bin/mkdir", "-p", "/tmp/bootmnt"};
}

bool NamesBootMount(const ProgramCall &call)
{
    for (size_t i = 1; i < call.argv.size(); ++i)
        if (call.argv[i].find("/tmp/bootmnt") != std::string::npos) return true;
    return false;
}

TEST(UpdateContention, WaitsForAnotherHolderOfTheBootLock)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.InstallPatchDesc(kDefaultPatchDir, PatchDesc{});
    const auto before = BootImages(a);

    // Another program of the appliance with the boot partition mounted.
    const pid_t holder = a.Start([]() -> int {
        if (VEXABootPartitionUnlock() != 0) return 1;
        int fd = open(kHolds, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) (void)close(fd);
        while (access(kRelease, F_OK) != 0) usleep(10 * 1000);
        return VEXABootPartitionLock() == 0 ? 0 : 2;
    });
    ASSERT_TRUE(appltest::WaitUntil([&] { return a.Exists(kHolds); }))
        << "the holder never took the lock";

    RunResult r;
    std::thread run([&] { r = a.RunUpdater({}); });

    // The update has come to the lock and waits in it.
    const bool blWaiting = appltest::WaitUntil([&] { return BootLockWaiters(a) == 1; }, 60000);
    if (blWaiting) {
        EXPECT_TRUE(Logged(a, "==== Start flash update ====")) << Join(SyslogMessages(a), "\n");
        EXPECT_FALSE(Logged(a, "The VexaBoot partitions exist."));
        int unlocks = 0;
        for (const ProgramCall &call : a.CallLog()) {
            unlocks += IsUnlock(call) ? 1 : 0;
            EXPECT_FALSE(NamesBootMount(call) && !IsUnlock(call)) << Join(call.argv);
        }
        EXPECT_EQ(1, unlocks) << "only the holder has mounted the boot partition";
        EXPECT_EQ(1, a.InstallFlagCount()) << a.InstallFlagWrites();
        EXPECT_TRUE(BootImages(a) == before) << "boot files changed under another holder";
        // What the user interface reads meanwhile: nothing, or a whole record.
        const std::string progress = a.Progress();
        EXPECT_TRUE(progress.empty() || !RecordName(progress).empty()) << progress;
    } else {
        ADD_FAILURE() << "the update never waited for the boot lock";
    }

    Touch(a, kRelease);
    EXPECT_EQ(0, a.Wait(holder));
    run.join();

    EXPECT_EQ(0, r.exitStatus) << r.err << Join(SyslogMessages(a), "\n");
    // The holder gave the lock back before the update took it.
    EXPECT_EQ("10", a.InstallFlagWrites().substr(0, 2)) << a.InstallFlagWrites();
    ExpectNewImageSet(a);
    ExpectBootLockFree(a);
}

struct TwoUpdatesCase {
    const char *szName;
    bool blSecondPatchFailsStaging;  // the run of the second patch ends with 26 and its rollback
};

void PrintTo(const TwoUpdatesCase &c, std::ostream *os)
{
    *os << c.szName;
}

class TwoUpdatesAtOnce : public ::testing::TestWithParam<TwoUpdatesCase> {};

// Two whole updates started together run one after the other, each as it
// would have alone: the later one waits (and says so once) until the
// earlier one has ended, so it never backs up, or restores, images while the
// other still relies on its backup. Which of them goes first is up to the
// scheduler; the calls tell.
TEST_P(TwoUpdatesAtOnce, RunOneAfterTheOther)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const TwoUpdatesCase &c = GetParam();
    Appliance a;
    // Two patches with images of their own, so that the boot partition shows
    // whose images it holds; each run's calls show whose they are by their
    // working directory.
    const std::string patch1 = kDefaultPatchDir, patch2 = std::string(kDefaultPatchDir) + "2";
    a.InstallPatchDesc(patch1, PatchDesc{});
    a.InstallPatchDesc(patch2, PatchDesc{});
    ASSERT_NE(a.ReadFile(patch1 + "/zImage"), a.ReadFile(patch2 + "/zImage"));
    const std::string tool1 = a.InstallUpdater(patch1 + "/updater");
    const std::string tool2 = a.InstallUpdater(patch2 + "/updater");
    if (c.blSecondPatchFailsStaging) {
        applsim::ProgramRule fail;
        fail.match = applsim::ProgramRule::kContains;
        fail.args = {patch2 + "/hda1.tgz"};
        fail.answer.exitCode = 1;
        a.AddProgramRule("/usr/bin/xz", fail);
    }
    const auto before = BootImages(a);
    const size_t callsBefore = a.CallLog().size();

    RunResult r1, r2;
    auto start = [&a](const std::string &tool, const std::string &dir, RunResult *r) {
        RunOptions how;
        how.cwd = dir;
        *r = a.Run({tool}, how);
    };
    std::thread run1(start, tool1, patch1, &r1);
    std::thread run2(start, tool2, patch2, &r2);
    run1.join();
    run2.join();

    const std::string log = Join(SyslogMessages(a), "\n");
    EXPECT_EQ(0, r1.exitStatus) << log;
    EXPECT_EQ(c.blSecondPatchFailsStaging ? 26 : 0, r2.exitStatus) << log;
    EXPECT_EQ(1, CountLogged(a, "another update is running, waiting for it to end")) << log;

    // Every call of one run comes before every call of the other.
    const std::vector<ProgramCall> calls = a.CallLog();
    std::map<std::string, std::pair<size_t, size_t>>
        span;  // working directory -> first and last call
    for (size_t i = callsBefore; i < calls.size(); ++i) {
        if (calls[i].cwd != patch1 && calls[i].cwd != patch2) continue;
        auto it = span.emplace(calls[i].cwd, std::make_pair(i, i)).first;
        it->second.second = i;
    }
    ASSERT_EQ(2u, span.size()) << "both runs call programs from their patch directories";
    const bool blFirstIs1 = span[patch1].first < span[patch2].first;
    const std::string first = blFirstIs1 ? patch1 : patch2, second = blFirstIs1 ? patch2 : patch1;
    EXPECT_LT(span[first].second, span[second].first)
        << "call " << span[second].first << " of " << second << " ("
        << Join(calls[span[second].first].argv) << ") while " << first
        << " was still running (its last call is " << span[first].second << ")";

    if (c.blSecondPatchFailsStaging) {
        // Whichever went first, the failed run put back what the boot
        // partition held when it began: the images of patch 1 stay (or come)
        // last. Its rollback removed what was staged before it, not after.
        ExpectNewImageSet(a, patch1);
        EXPECT_EQ(!blFirstIs1, a.Exists("/volume1/VexaUpgrade.tar")) << "first: " << first;
        EXPECT_TRUE(Logged(a, "Restoring [zImage]")) << log;
    } else {
        // The later run's images are the last ones written.
        ExpectNewImageSet(a, second);
        EXPECT_TRUE(a.Exists("/volume1/VexaUpgrade.tar"));
    }
    EXPECT_FALSE(BootImages(a) == before);
    EXPECT_FALSE(a.Exists("/volume1/vexab@ckup"));
    ExpectBootLockFree(a);
}

INSTANTIATE_TEST_SUITE_P(Cases, TwoUpdatesAtOnce,
                         ::testing::Values(TwoUpdatesCase{"BothComplete", false},
                                           TwoUpdatesCase{"OneRollsBack", true}),
                         [](const ::testing::TestParamInfo<TwoUpdatesCase> &info) {
                             return std::string(info.param.szName);
                         });

TEST(UpdateContention, KilledUpdateDoesNotKeepTheNextWaiting)
{
    // The whole-update lock dies with its holder: the next run neither waits
    // nor says it does.
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.InstallPatchDesc(kDefaultPatchDir, PatchDesc{});
    a.AddProgramRule("/bin/mkdir", KillingOnce({"-p", "/tmp/bootmnt"}));

    RunResult killed = a.RunUpdater({});
    ASSERT_EQ(128 + SIGKILL, killed.exitStatus) << Join(SyslogMessages(a), "\n");
    RunResult next = a.RunUpdater({});

    EXPECT_EQ(0, next.exitStatus) << next.err << Join(SyslogMessages(a), "\n");
    EXPECT_EQ(0, CountLogged(a, "another update is running"));
    ExpectNewImageSet(a);
}

TEST(UpdateContention, ProgressRecordsSkippedWhileItsReaderHoldsTheLock)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.InstallPatchDesc(kDefaultPatchDir, PatchDesc{});
    const std::string kInitial = "A:0:      ";
    a.WriteFile(kProgressFile, kInitial, 0666);

    // The user interface's reader, keeping the file locked for a long read.
    const pid_t reader = a.Start([]() -> int {
        int fd = open(kProgressFile, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) return 1;
        int marker = open(kHolds, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (marker >= 0) (void)close(marker);
        while (access(kRelease, F_OK) != 0) usleep(10 * 1000);
        return close(fd) == 0 ? 0 : 2;
    });
    ASSERT_TRUE(appltest::WaitUntil([&] { return a.Exists(kHolds); }));

    RunResult r;
    std::thread run([&] { r = a.RunUpdater({}); });
    // The whole flash update passes while the reader holds the file: its
    // records are given up, the file keeps the whole record it had.
    const bool blFlashed =
        appltest::WaitUntil([&] { return Logged(a, "==== Finish flash update ===="); }, 120000);
    EXPECT_TRUE(blFlashed) << Join(SyslogMessages(a), "\n");
    EXPECT_EQ(kInitial, a.Progress());
    Touch(a, kRelease);
    EXPECT_EQ(0, a.Wait(reader));
    run.join();

    EXPECT_EQ(0, r.exitStatus) << r.err << Join(SyslogMessages(a), "\n");
    // Records written after the reader let go land whole.
    EXPECT_EQ("R0", RecordName(a.Progress())) << a.Progress();
    ExpectNewImageSet(a);
    ExpectBootLockFree(a);
}

TEST(UpdateContention, MessageFileWrittenByTwoWritersStaysWhole)
{
    // Two refusals of the upgrade gate at the same moment (two runs on two
    // old systems' descriptors), again and again from a missing file, while
    // the user interface reads it: every read is nothing or one whole
    // message, and no writer loses its write.
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    const std::string result = appltest::Inside(a, []() -> std::string {
        constexpr int kRounds = 40, kWritesPerRound = 10;
        const char *const rgszExpected[] = {
            "extramsg=\"Please upgrade to Orvane 6.0-7321 first.\"\n",
            "extramsg=\"Please upgrade to Orvane 5.2-5565 first.\"\n"};
        int go[2][2], done[2];
        if (pipe(go[0]) != 0 || pipe(go[1]) != 0 || pipe(done) != 0) return "pipe";

        pid_t writers[2];
        for (int w = 0; w < 2; ++w) {
            writers[w] = fork();
            if (writers[w] < 0) return "fork";
            if (writers[w] == 0) {
                UPDT_SYS_VERSION sys = {};
                sys.major = w == 0 ? 6 : 5;
                sys.minor = w == 0 ? 0 : 2;
                sys.versionNumber = sys.major * 100 + sys.minor;
                sys.buildNumber = w == 0 ? 7000 : 5000;
                UPDT_PATCH_VERSION patch = {};
                patch.major = 6;
                patch.minor = 2;
                patch.versionNumber = 602;
                patch.buildNumber = 25557;
                char c;
                for (int round = 0; round < kRounds; ++round) {
                    if (read(go[w][0], &c, 1) != 1) _exit(3);
                    for (int i = 0; i < kWritesPerRound; ++i) {
                        int error = 0;
                        if (CheckUpgradeVersion(&sys, &patch, 0, 0, &error) != -1 ||
                            error != UPDT_ERR_NEED_STEP_RELEASE)
                            _exit(4);
                    }
                    if (write(done[1], "d", 1) != 1) _exit(5);
                }
                _exit(0);
            }
        }

        const pid_t reader = fork();
        if (reader < 0) return "fork";
        if (reader == 0) {
            int bad = 0;
            while (access(kRelease, F_OK) != 0) {
                int fd = open(UPDT_MESSAGE_FILE, O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                char buf[512];
                ssize_t n = read(fd, buf, sizeof(buf));
                (void)close(fd);
                std::string text(buf, n > 0 ? (size_t)n : 0);
                if (text != rgszExpected[0] && text != rgszExpected[1]) ++bad;
            }
            _exit(bad > 250 ? 250 : bad);
        }

        for (int round = 0; round < kRounds; ++round) {
            (void)unlink(UPDT_MESSAGE_FILE);
            if (write(go[0][1], "g", 1) != 1 || write(go[1][1], "g", 1) != 1) return "go";
            char c;
            for (int w = 0; w < 2; ++w)
                if (read(done[0], &c, 1) != 1) return "done";
        }
        int fd = open(kRelease, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) (void)close(fd);

        std::string out;
        for (pid_t pid : {writers[0], writers[1], reader}) {
            int status = 0;
            (void)waitpid(pid, &status, 0);
            out +=
                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) +
                " ";
        }
        // Nothing of a writer's temporary files stays behind.
        int leftovers = 0;
        if (DIR *dir = opendir("/tmp")) {
            while (dirent *entry = readdir(dir))
                if (strncmp(entry->d_name, "update.message.", 15) == 0) ++leftovers;
            (void)closedir(dir);
        }
        return out + "leftovers " + std::to_string(leftovers);
    });

    // Writers, then the number of reads that were neither nothing nor a
    // whole message.
    EXPECT_EQ("0 0 0 leftovers 0", result);
    EXPECT_EQ(0, CountLogged(a, "Failed to VLIBCFileSetKeyValue")) << Join(SyslogMessages(a), "\n");
}

}  // namespace
