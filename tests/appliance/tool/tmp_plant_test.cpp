// Hostile /tmp: every fixed name the tool uses there, planted by another user
// before a run as a link to a canary, a dangling link, a FIFO or a directory
// (and, for the mount point, a link to a directory), through each mode that
// uses the name. In every case the canaries stay as they were, nothing is
// created behind a link, nothing is mounted but "/tmp/bootmnt", the run ends
// with the status it has without the plant, and the log says what was
// found. Each run plants all the names its mode uses at once (one appliance
// per mode and plant), and prints one row per name for the sweep table.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update_support.h"

namespace {

using applsim::PatchDesc;
using namespace appltest;

// The attacker: an ordinary user of the appliance.
constexpr uid_t kOtherUser = 1000;
const char kCanaryDir[] = "/etc/tmpcanary";
const char kBehindDir[] = "/etc/tmpbehind";

enum class Mode { kWhole, kRefused, kPrecheck, kHookPre, kHookPost };
enum class Plant { kNone, kLinkToCanary, kDanglingLink, kFifo, kDirectory, kLinkToDirectory };

const char *ModeName(Mode m)
{
    switch (m) {
        case Mode::kWhole:
            return "whole update";
        case Mode::kRefused:
            return "refused update";
        case Mode::kPrecheck:
            return "-p";
        case Mode::kHookPre:
            return "-k pre";
        case Mode::kHookPost:
            return "-k post";
    }
    return "?";
}

const char *PlantName(Plant p)
{
    switch (p) {
        case Plant::kNone:
            return "none";
        case Plant::kLinkToCanary:
            return "link to canary";
        case Plant::kDanglingLink:
            return "dangling link";
        case Plant::kFifo:
            return "FIFO";
        case Plant::kDirectory:
            return "directory";
        case Plant::kLinkToDirectory:
            return "link to directory";
    }
    return "?";
}

// The names each mode uses in /tmp: those it creates, opens or removes are
// found by watching /tmp through a run without a plant (the baseline rows
// fail on one missing here); those only looked at, or removed when absent,
// leave nothing to watch and come from the code, and the log line that each
// plant must bring shows that the run did look at them.
std::vector<std::string> NamesOf(Mode m)
{
    switch (m) {
        case Mode::kWhole:
            return {"/tmp/update.progress",
                    "/tmp/bootmnt",
                    "/tmp/cksum.tmp",
                    "/tmp/checksum.vexa.tmp",
                    "/tmp/checksum.vexa.recover",
                    "/tmp/checksum.vexa.boot1",
                    "/tmp/.@DDPGDUMP.sh"};
        case Mode::kRefused:
            return {"/tmp/update.progress", "/tmp/update.message"};
        case Mode::kPrecheck:
            return {"/tmp/customized_reason", "/tmp/.ha.running", "/tmp/.ha.not.running",
                    "/tmp/.systemdr.running", "/tmp/.systemdr.not.running"};
        case Mode::kHookPre:
            return {"/tmp/.ha.running", "/tmp/.ha.not.running"};
        case Mode::kHookPost:
            // Nothing in /tmp with high availability, disaster recovery and
            // the cluster off: its baseline row checks that it stays so.
            return {};
    }
    return {};
}

int ExpectedStatus(Mode m)
{
    switch (m) {
        case Mode::kRefused:
            return 16;  // the system partition is too small
        default:
            return 0;
    }
}

struct SweepCase {
    Mode mode;
    Plant plant;
};

std::string CaseName(const SweepCase &c)
{
    std::string s = std::string(ModeName(c.mode)) + "_" + PlantName(c.plant);
    for (char &ch : s)
        if (!isalnum((unsigned char)ch)) ch = '_';
    return s;
}

std::string Leaf(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

// Plants `plant` at `path` inside the appliance, owned by the other user.
// Returns "" or what went wrong.
std::string PlantAt(Appliance &a, const std::string &path, Plant plant)
{
    const std::string leaf = Leaf(path);
    const std::string canary = std::string(kCanaryDir) + "/" + leaf;
    const std::string behind = std::string(kBehindDir) + "/" + leaf;
    int rc = a.RunInside([&]() -> int {
        int r = 0;
        switch (plant) {
            case Plant::kNone:
                return 0;
            case Plant::kLinkToCanary:
                r = symlink(canary.c_str(), path.c_str());
                break;
            case Plant::kDanglingLink:
                r = symlink(behind.c_str(), path.c_str());
                break;
            case Plant::kFifo:
                r = mkfifo(path.c_str(), 0666);
                break;
            case Plant::kDirectory:
                r = mkdir(path.c_str(), 0777);
                break;
            case Plant::kLinkToDirectory:
                r = symlink(kCanaryDir, path.c_str());
                break;
        }
        if (r != 0) return 1;
        return lchown(path.c_str(), kOtherUser, kOtherUser) == 0 ? 0 : 2;
    });
    return rc == 0 ? "" : "planting " + path + " failed (" + std::to_string(rc) + ")";
}

// Every name created, opened, removed or renamed directly in a directory
// while the watch is on (looks at a name leave no trace).
class DirWatch {
public:
    explicit DirWatch(const std::string &hostDir)
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0)
            wd_ = inotify_add_watch(fd_, hostDir.c_str(),
                                    IN_CREATE | IN_OPEN | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_MODIFY | IN_ATTRIB);
    }
    ~DirWatch()
    {
        if (fd_ >= 0) close(fd_);
    }
    bool Ok() const { return fd_ >= 0 && wd_ >= 0; }
    // The names seen so far; false when events were lost.
    bool Drain(std::set<std::string> *pNames)
    {
        alignas(struct inotify_event) char buf[64 * 1024];
        bool blComplete = true;
        for (;;) {
            ssize_t cb = read(fd_, buf, sizeof buf);
            if (cb <= 0) break;
            for (char *p = buf; p < buf + cb;) {
                const auto *ev = reinterpret_cast<const struct inotify_event *>(p);
                if (ev->mask & IN_Q_OVERFLOW) blComplete = false;
                if (ev->len > 0) pNames->insert(std::string("/tmp/") + ev->name);
                p += sizeof(struct inotify_event) + ev->len;
            }
        }
        return blComplete;
    }

private:
    int fd_ = -1;
    int wd_ = -1;
};

// Names the simulator itself keeps in the appliance's /tmp, not the tool's.
bool SimulatorsOwn(const std::string &name)
{
    return name.rfind("/tmp/.applsim", 0) == 0 || name.rfind("/tmp/applsim", 0) == 0;
}

// Whether a name touched in a run is one of the table's, or a name the tool
// makes beside one of them (a temporary file "<name>.XXXXXX", a directory
// moved aside the same way).
bool Covered(const std::vector<std::string> &names, const std::string &touched)
{
    for (const std::string &n : names)
        if (touched == n || (touched.size() == n.size() + 7 && touched.rfind(n + ".", 0) == 0))
            return true;
    return false;
}

class TmpPlantSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(TmpPlantSweep, NothingFollowedCreatedMountedOrWaitedFor)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const SweepCase &c = GetParam();
    const std::vector<std::string> names = NamesOf(c.mode);

    Appliance a;
    PatchDesc patch;
    if (c.mode == Mode::kRefused) patch.version["extractsize"] = "60000";
    a.InstallPatchDesc(kDefaultPatchDir, patch);
    a.MakeDir(kCanaryDir, 0755);
    for (const std::string &n : names)
        a.WriteFile(std::string(kCanaryDir) + "/" + Leaf(n), "canary\n");
    const std::string canaryBefore = a.Run({"/bin/ls", "-1a", kCanaryDir}).out;
    for (const std::string &n : names) {
        // The mount point takes a link to a directory where the others take
        // a link to a file.
        Plant plant = c.plant;
        const bool blMountPoint = n == VEXA_BOOT_MOUNT_POINT;
        if (plant == Plant::kLinkToDirectory && !blMountPoint) plant = Plant::kLinkToCanary;
        ASSERT_EQ("", PlantAt(a, n, plant));
    }
    const std::vector<std::string> mountsBefore = a.Mounts();

    DirWatch watch(a.HostPath("/tmp"));
    ASSERT_TRUE(watch.Ok());
    applsim::RunResult r;
    switch (c.mode) {
        case Mode::kWhole:
        case Mode::kRefused:
            r = a.RunUpdater({});
            break;
        case Mode::kPrecheck:
            r = a.RunUpdater({"-p"});
            break;
        case Mode::kHookPre:
            r = a.RunUpdater({"-k", "pre"});
            break;
        case Mode::kHookPost:
            r = a.RunUpdater({"-k", "post"});
            break;
    }
    std::set<std::string> touched;
    const bool blWatchComplete = watch.Drain(&touched);
    const std::string log = Join(SyslogMessages(a), "\n");

    // The status it has without a plant: no hang (the run's time limit
    // would end it with another status), no other ending.
    EXPECT_EQ(ExpectedStatus(c.mode), r.exitStatus) << r.err << log;

    // Every name the tool touched in /tmp is in the table, so that every
    // one of them is planted.
    EXPECT_TRUE(blWatchComplete);
    std::vector<std::string> untabled;
    for (const std::string &t : touched)
        if (!SimulatorsOwn(t) && !Covered(names, t)) untabled.push_back(t);
    EXPECT_TRUE(untabled.empty()) << ModeName(c.mode) << " touched " << Join(untabled);
    if (c.plant == Plant::kNone)
        printf("TOUCHED | %s | %s\n", ModeName(c.mode),
               Join(std::vector<std::string>(touched.begin(), touched.end())).c_str());

    // Nothing mounted anywhere that was not mounted before, nothing left on
    // the mount point, the boot lock free.
    EXPECT_EQ(mountsBefore, a.Mounts());
    ExpectBootLockFree(a);
    // The partition was mounted on "/tmp/bootmnt" itself: what stands
    // there now is root's own directory, not the link or anything planted.
    // (The mount comes after the last look at it, and in sticky /tmp no one
    // else can rename or remove a directory of root.)
    bool blMountPointRoots = true;
    if (std::find(names.begin(), names.end(), VEXA_BOOT_MOUNT_POINT) != names.end()) {
        blMountPointRoots = a.RunInside([] {
            struct stat st;
            return lstat(VEXA_BOOT_MOUNT_POINT, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0
                       ? 0
                       : 1;
        }) == 0;
        EXPECT_TRUE(blMountPointRoots) << VEXA_BOOT_MOUNT_POINT << " is not a directory of root";
    }
    EXPECT_EQ(canaryBefore, a.Run({"/bin/ls", "-1a", kCanaryDir}).out)
        << "something was created in " << kCanaryDir;

    for (const std::string &n : names) {
        const std::string leaf = Leaf(n);
        const std::string canary = std::string(kCanaryDir) + "/" + leaf;
        const std::string behind = std::string(kBehindDir) + "/" + leaf;
        const bool blCanaryKept = a.ReadFile(canary) == "canary\n";
        const bool blNothingBehind = !a.Exists(behind) && !a.Exists(kBehindDir);
        EXPECT_TRUE(blCanaryKept) << n << ": canary changed";
        EXPECT_TRUE(blNothingBehind) << n << ": created behind the link";
        // What was found is logged with its owner; without a plant nothing is.
        const bool blSaid = Logged(a, "at " + n + " (owner " + std::to_string(kOtherUser) + ")");
        EXPECT_EQ(c.plant != Plant::kNone, blSaid) << n << ": what was found\n" << log;
        printf("SWEEP | %s | %s | %s | status %d%s, canary %s, %s, %s, %s\n", n.c_str(),
               PlantName(c.plant), ModeName(c.mode), r.exitStatus,
               r.exitStatus == ExpectedStatus(c.mode) ? " as without plant" : " DIFFERS",
               blCanaryKept ? "untouched" : "CHANGED",
               blNothingBehind ? "nothing behind" : "CREATED BEHIND",
               n == VEXA_BOOT_MOUNT_POINT
                   ? (blMountPointRoots ? "mounted on root's dir only" : "MOUNT POINT NOT ROOT'S")
                   : "no mount",
               c.plant == Plant::kNone ? "-" : (blSaid ? "logged" : "NOT LOGGED"));
    }
}

std::vector<SweepCase> AllCases()
{
    std::vector<SweepCase> cases;
    for (Mode m :
         {Mode::kWhole, Mode::kRefused, Mode::kPrecheck, Mode::kHookPre, Mode::kHookPost}) {
        cases.push_back({m, Plant::kNone});
        if (NamesOf(m).empty()) continue;
        for (Plant p :
             {Plant::kLinkToCanary, Plant::kDanglingLink, Plant::kFifo, Plant::kDirectory})
            cases.push_back({m, p});
        if (m == Mode::kWhole) cases.push_back({m, Plant::kLinkToDirectory});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, TmpPlantSweep, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<SweepCase> &info) {
                             return CaseName(info.param);
                         });

}  // namespace
