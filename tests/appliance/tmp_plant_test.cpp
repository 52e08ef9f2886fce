// Hostile /tmp: every fixed name the tool uses there, planted by another user
// before a run as a link to a canary, a dangling link, a FIFO or a directory
// (and, for the mount point, a link to a directory), through each mode that
// uses the name. In every case the canaries stay as they were, nothing is
// created behind a link, nothing is mounted but "/tmp/bootmnt", the run ends
// with the status it has without the plant, and the log says what was
// found. Each run plants all the names its mode uses at once (one appliance
// per mode and plant), and prints one row per name for the sweep table.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update_support.h"

namespace {

using applsim::Appliance;
using applsim::ApplianceDesc;
using applsim::PatchDesc;
using namespace updtest;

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

// A name and whether the tool says what it found there; a marker only
// looked at for its presence is taken as present whatever it is, and never
// opened, so nothing is said about it.
struct Name {
    const char *path;
    bool blPresenceOnly = false;
};

// The names each mode uses.
std::vector<Name> NamesOf(Mode m)
{
    switch (m) {
        case Mode::kWhole:
            return {{"/tmp/update.progress"},
                    {"/tmp/bootmnt"},
                    {"/tmp/cksum.tmp"},
                    {"/tmp/checksum.vexa.tmp"},
                    {"/tmp/checksum.vexa.recover"}};
        case Mode::kRefused:
            return {{"/tmp/update.progress"}, {"/tmp/update.message"}};
        case Mode::kPrecheck:
            return {{"/tmp/customized_reason"}};
        case Mode::kHookPre:
        case Mode::kHookPost:
            return {{"/tmp/.systemdr.not.running", true}};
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

class TmpPlantSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(TmpPlantSweep, NothingFollowedCreatedMountedOrWaitedFor)
{
    APPLSIM_REQUIRE_APPLIANCE();
    const SweepCase &c = GetParam();
    const std::vector<Name> names = NamesOf(c.mode);

    Appliance a;
    PatchDesc patch;
    if (c.mode == Mode::kRefused) patch.version["extractsize"] = "60000";
    a.InstallPatchDesc(kPatch, patch);
    a.MakeDir(kCanaryDir, 0755);
    for (const Name &n : names)
        a.WriteFile(std::string(kCanaryDir) + "/" + Leaf(n.path), "canary\n");
    const std::string canaryBefore = a.Run({"/bin/ls", "-1a", kCanaryDir}).out;
    for (const Name &n : names) {
        // The mount point takes a link to a directory where the others take
        // a link to a file.
        Plant plant = c.plant;
        const bool blMountPoint = std::string(n.path) == VEXA_BOOT_MOUNT_POINT;
        if (plant == Plant::kLinkToDirectory && !blMountPoint) plant = Plant::kLinkToCanary;
        ASSERT_EQ("", PlantAt(a, n.path, plant));
    }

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
    const std::string log = Join(SyslogMessages(a), "\n");

    // The status it has without a plant: no hang, no other ending.
    EXPECT_EQ(ExpectedStatus(c.mode), r.exitStatus) << r.err << log;
    // Nothing mounted anywhere but the mount point, and nothing left there.
    for (const std::string &line : a.Mounts()) {
        EXPECT_EQ(std::string::npos, line.find(kCanaryDir)) << line;
        EXPECT_EQ(std::string::npos, line.find(" /etc ")) << line;
    }
    ExpectBootLockFree(a);
    EXPECT_EQ(canaryBefore, a.Run({"/bin/ls", "-1a", kCanaryDir}).out)
        << "something was created in " << kCanaryDir;

    for (const Name &n : names) {
        const std::string leaf = Leaf(n.path);
        const std::string canary = std::string(kCanaryDir) + "/" + leaf;
        const std::string behind = std::string(kBehindDir) + "/" + leaf;
        const bool blCanaryKept = a.ReadFile(canary) == "canary\n";
        const bool blNothingBehind = !a.Exists(behind) && !a.Exists(kBehindDir);
        EXPECT_TRUE(blCanaryKept) << n.path << ": canary changed";
        EXPECT_TRUE(blNothingBehind) << n.path << ": created behind the link";
        const bool blSaid = c.plant == Plant::kNone || Logged(a, n.path);
        if (!n.blPresenceOnly && c.plant != Plant::kNone) {
            EXPECT_TRUE(blSaid) << n.path << ": nothing logged about the plant\n" << log;
        }
        printf("SWEEP | %s | %s | %s | status %d%s, canary %s, %s, %s\n", n.path, PlantName(c.plant),
               ModeName(c.mode), r.exitStatus,
               r.exitStatus == ExpectedStatus(c.mode) ? " as without plant" : " DIFFERS",
               blCanaryKept ? "untouched" : "CHANGED",
               blNothingBehind ? "nothing behind" : "CREATED BEHIND",
               c.plant == Plant::kNone ? "-" : (blSaid ? "logged" : "not logged"));
    }
}

std::vector<SweepCase> AllCases()
{
    std::vector<SweepCase> cases;
    for (Mode m :
         {Mode::kWhole, Mode::kRefused, Mode::kPrecheck, Mode::kHookPre, Mode::kHookPost}) {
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
