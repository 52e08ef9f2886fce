// The -k pre and -k post modes run by the real tool on the simulated
// appliance: which hooks the build number selects, how hard, soft and post
// hooks end a run, the cluster preparation and rollback through the
// GuestHost stand-ins, and the high-availability handler edited with the
// real sed and copied with the real rsync to a real partner (an rsync daemon
// on the appliance's loopback), whose received file is compared byte for
// byte.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appliance.h"
#include "appliance_test.h"

namespace {

using namespace appltest;

using applsim::ProgramRule;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Argvs = std::vector<std::vector<std::string>>;

// Programs and files the hooks reach. Calls on any of these program paths returns every argument
// vector the tool ran it with, gathered across all runs on the same appliance.
constexpr char kControl[] = "/usr/vexa/vexaha/sbin/vexaha";
constexpr char kCrmNode[] = "/bin/crm_node";
constexpr char kRsync[] = "/usr/bin/rsync";
constexpr char kSed[] = "/bin/sed";
// The handler script lies under /tmp/ha, which HaHandlerPlant plants over before a run.
constexpr char kScript[] = "/tmp/ha/handle_ais.sh";
constexpr char kCccInfo[] = "/usr/vexa/etc/ccc/cccinfo.conf";
constexpr char kCccTool[] = "/var/packages/GuestHost/target/bin/vexaccctool";
constexpr char kPrepareTool[] = "/usr/vexa/bin/vexacccupgradeprepare";
// With a cluster host, this file sends the pre-run into the prepare program. ClusterPrepareHook
// maps its exit to the tool's status, and without cccinfo it has no effect (NoClusterNoWork).
constexpr char kForceIncompatible[] = "/tmp/.ccc.force.incompatible.upgrade";

// The handler script before the edit: its message dispatch with the branch
// the new one goes in front of.
const std::string kHandlerBefore =
    "#!/bin/sh\n"
    "log() { /usr/bin/logger -t handle_ais \"$*\"; }\n"
    "case \"$1\" in\n"
    "\"STRUCT  \")\n"
    "log \"[STRUCT]\"\n"
    ";;\n"
    "esac\n";

// The 26 lines the edit inserts, as the handler must receive them.
const std::string kBranch = R"SH("UPDT_PRE")
log "[UPDT_PRE]"
{
while [ 1 ]; do
if ([ -f /user@example.com ] || [ -f /upd@te_passv.pat ]) && [ "" != "$(/bin/crm status|grep standby|grep "\<$($HA_PREFIX/sbin/vexaha --local-name)\>")" ]; then
break
fi
sleep 1
done
count=0
while [ 1 ]; do
if [ -f /tmp/ha/ha_remote_busy ]; then
/bin/rm /tmp/ha/ha_remote_busy
fi
if [ $count -ge 10 ]; then
if [ "" != "$(/bin/crm status|grep Online|grep "\<$($HA_PREFIX/sbin/vexaha --local-name)\>")" ]; then
break
fi
count=0
else
count=$(( count + 1 ))
sleep 1
fi
done
}&
;;
)SH";

// The handler with `times` branches in front of the STRUCT line.
std::string HandlerAfter(int times)
{
    // Inserts every copy in front of the first STRUCT line only. The marker is always in
    // kHandlerBefore, so find never returns npos. For example, times 0 returns kHandlerBefore
    // unchanged, and times 2 matches two pre-runs that each inserted once.
    std::string branches;
    for (int i = 0; i < times; ++i) branches += kBranch;
    std::string after = kHandlerBefore;
    after.insert(after.find("\"STRUCT  \")\n"), branches);
    return after;
}

// Substring match against the text of any syslog line, with no check of priority or position.
bool HasLine(const Appliance &a, const std::string &text)
{
    for (const applsim::SyslogLine &l : a.Syslog())
        if (l.text.find(text) != std::string::npos) return true;
    return false;
}

// Every syslog line joined with newlines, streamed into failure messages so a failed expectation
// shows the whole log.
std::string AllLines(const Appliance &a)
{
    std::string all;
    for (const applsim::SyslogLine &l : a.Syslog()) all += l.text + "\n";
    return all;
}

// The active node of a running pair, with a handler script; the control
// program answers with the given status, partner name and address.
void MakeActiveNode(Appliance &a, const std::string &status,
                    const std::string &name = "vexa-partner\n",
                    const std::string &address = "127.0.0.2\n", bool blScript = true)
{
    // These two marker files make the appliance a running pair's active node. HaHandlerSkip
    // removes the role file to get a passive node.
    a.WriteFile("/tmp/.ha.running", "");
    a.WriteFile("/tmp/ha_role_active", "");
    // blScript false leaves /tmp/ha absent, so HaHandlerPlant can plant there first.
    if (blScript) a.WriteFile(kScript, kHandlerBefore, 0755);
    // Each answer applies to that exact argument list, and the output keeps its trailing newline.
    // Tests pass "", "  \n" or "\n" to get empty or blank answers.
    a.SetProgramCall(kControl, {"--status"}, 0, status);
    a.SetProgramCall(kControl, {"--remote-name"}, 0, name);
    a.SetProgramCall(kControl, {"--remote-drbdip"}, 0, address);
}

void MakeClusterHost(Appliance &a)
{
    // runccc="yes" in cccinfo.conf is what makes the host count as a cluster host for the cluster
    // hooks.
    a.WriteFile(kCccInfo, "runccc=\"yes\"\n");
}

// Only buildnumber is overridden; every other field of the running system's VERSION keeps the
// appliance's default.
ApplianceDesc Build(const std::string &build)
{
    ApplianceDesc desc;
    desc.version["buildnumber"] = build;
    return desc;
}

// ---------------------------------------------------------------------------
// Dispatcher
// ---------------------------------------------------------------------------

struct BuildCase {
    const char *name;
    const char *build;
    // Whether the version-keyed vault hook for 23722 is expected to run in this pre-run.
    bool vaultRuns;
};

class HookBuildRule : public ::testing::TestWithParam<BuildCase> {};

// No vault on the boot partition: the vault step, when it runs, fails softly
// and is logged with its version; the run still ends with 0.
TEST_P(HookBuildRule, VaultHookRunsUpToBuild23722)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a(Build(GetParam().build));
    applsim::RunResult r = a.RunUpdater({"-k", "pre"});
    EXPECT_EQ(0, r.exitStatus);
    const bool runs = GetParam().vaultRuns;
    EXPECT_EQ(runs, HasLine(a, "execute hook action for version: 23722")) << AllLines(a);
    EXPECT_EQ(runs, HasLine(a, "unable to load the Vault (open), No such file or directory"))
        << AllLines(a);
    EXPECT_EQ(runs, HasLine(a, "UpdateVexaPKIVaultKey fail (load)")) << AllLines(a);
    EXPECT_EQ(runs, HasLine(a, "failed to execute action: 23722")) << AllLines(a);
    // The failing vault hook leaves exactly one install-flag write, "10". When the hook is
    // skipped, nothing is written.
    EXPECT_EQ(runs ? "10" : "", a.InstallFlagWrites());
    // A soft failure never logs the interruption line, which is why the status stays 0.
    EXPECT_FALSE(HasLine(a, "interruptted")) << AllLines(a);
}

// The boundary pair: 23722 still runs the vault hook and 23723 no longer does.
INSTANTIATE_TEST_SUITE_P(Cases, HookBuildRule,
                         ::testing::Values(BuildCase{"Build23722", "23722", true},
                                           BuildCase{"Build23723", "23723", false}),
                         [](const ::testing::TestParamInfo<BuildCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(HookDispatch, HardHookEndsThePreRunWithItsCode)
{
    // A cluster forced into an incompatible upgrade without a prepare
    // program: the first hook ends with 57. The pair and the vault would
    // both have work, but their hooks never run.
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a(Build("23722"));
    MakeClusterHost(a);
    // Cluster host plus the force file, with no prepare program installed, makes the first hook
    // end with 57 before the pair's hook is reached.
    a.WriteFile(kForceIncompatible, "");
    MakeActiveNode(a, "healthy\n");
    applsim::RunResult r = a.RunUpdater({"-k", "pre"});
    EXPECT_EQ(57, r.exitStatus);
    EXPECT_TRUE(HasLine(a, "failed to execute action: 0")) << AllLines(a);
    EXPECT_TRUE(HasLine(a, "upgrade flow is interruptted by hard type pre-hook, err=57"))
        << AllLines(a);
    // The node is set up active and healthy, yet the control program is never asked anything, so
    // the HA hook never started.
    EXPECT_TRUE(a.Calls(kControl).empty());
    EXPECT_EQ("", a.InstallFlagWrites());
    EXPECT_FALSE(HasLine(a, "execute hook action for version: 23722")) << AllLines(a);
}

TEST(HookDispatch, HardHookKilledBySignalEndsThePreRunWith255)
{
    // The handler hook dies while copying the script (it never reaches the
    // message): the partner was not prepared, so the update must not go on.
    // The vault hook after it never runs.
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a(Build("23722"));
    MakeActiveNode(a, "healthy\n");
    // Every rsync call dies of SIGKILL. The edit by sed has already happened by then; only the
    // copy to the partner is lost.
    ProgramRule kill;
    kill.answer.killSignal = SIGKILL;
    a.SetProgramRules(kRsync, {kill});
    applsim::RunResult r = a.RunUpdater({"-k", "pre"});
    EXPECT_EQ(255, r.exitStatus);
    // A single rsync call shows the copy is not retried, and crm_node is never called because the
    // message step comes after the copy.
    EXPECT_EQ(1u, a.Calls(kRsync).size());
    EXPECT_TRUE(a.Calls(kCrmNode).empty());
    EXPECT_TRUE(HasLine(a, "hook ended by signal 9")) << AllLines(a);
    EXPECT_TRUE(HasLine(a, "failed to execute action: 0")) << AllLines(a);
    // The dispatcher logs the signal death as -1. The exit status keeps only its low eight bits,
    // so the run ends with 255.
    EXPECT_TRUE(HasLine(a, "upgrade flow is interruptted by hard type pre-hook, err=-1"))
        << AllLines(a);
    EXPECT_FALSE(HasLine(a, "execute hook action for version: 23722")) << AllLines(a);
}

TEST(HookDispatch, MissingVersionFileRunsEveryHook)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    // Without VERSION there is no build number to key on, so every version-keyed hook runs, the
    // 23722 vault hook included.
    a.Remove("/etc.defaults/VERSION");
    MakeClusterHost(a);
    a.SetProgram(kCccTool, 0);
    a.SetProgramCall(kCccTool, {"--cluster-size"}, 1);  // a cluster of this host alone
    applsim::RunResult pre = a.RunUpdater({"-k", "pre"});
    EXPECT_EQ(0, pre.exitStatus);
    EXPECT_TRUE(HasLine(a, "Failed to get buildnum from /etc.defaults/VERSION")) << AllLines(a);
    EXPECT_THAT(a.Calls(kCccTool), ::testing::Contains(ElementsAre(kCccTool, "--cluster-size")));
    EXPECT_TRUE(HasLine(a, "execute hook action for version: 23722")) << AllLines(a);
    EXPECT_EQ("10", a.InstallFlagWrites());

    a.ClearSyslog();
    applsim::RunResult post = a.RunUpdater({"-k", "post"});
    EXPECT_EQ(0, post.exitStatus);
    EXPECT_TRUE(HasLine(a, "Failed to get buildnum from /etc.defaults/VERSION")) << AllLines(a);
    // Calls keeps the pre-run's --cluster-size call as well, so only the last call, the post-run's
    // rollback, is checked.
    Argvs calls = a.Calls(kCccTool);
    ASSERT_FALSE(calls.empty());
    EXPECT_THAT(calls.back(), ElementsAre(kCccTool, "--orvane-upgrade-prepare-rollback"));
}

// ---------------------------------------------------------------------------
// Cluster hooks
// ---------------------------------------------------------------------------

struct PrepareCase {
    const char *name;
    int prepareExit;
    // The tool's status expected for this prepare exit.
    int toolExit;
};

class ClusterPrepareHook : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(ClusterPrepareHook, PrepareResultBecomesTheExitStatus)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    MakeClusterHost(a);
    a.WriteFile(kForceIncompatible, "");
    a.SetProgram(kPrepareTool, GetParam().prepareExit);
    applsim::RunResult r = a.RunUpdater({"-k", "pre"});
    EXPECT_EQ(GetParam().toolExit, r.exitStatus);
    // One prepare call per run, whatever it answers: the hook never retries.
    EXPECT_EQ(1u, a.Calls(kPrepareTool).size());
    EXPECT_EQ(GetParam().toolExit != 0,
              HasLine(a, "upgrade flow is interruptted by hard type pre-hook, err=" +
                             std::to_string(GetParam().toolExit)))
        << AllLines(a);
}

// 0 and 1 both let the update go on. 2 becomes 56, 3 becomes 58 and any other answer becomes 57;
// for example, 9 gives 57.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClusterPrepareHook,
    ::testing::Values(PrepareCase{"Prepared", 0, 0}, PrepareCase{"AlreadyUpgrading", 1, 0},
                      PrepareCase{"NotHealthy", 2, 56}, PrepareCase{"VmRunning", 3, 58},
                      PrepareCase{"OtherAnswer", 9, 57}),
    [](const ::testing::TestParamInfo<PrepareCase> &info) { return std::string(info.param.name); });

TEST(ClusterPrepareHook, NoClusterNoWork)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.WriteFile(kForceIncompatible, "");
    // A failing prepare program and the force file are both present, but without cccinfo the host
    // is no cluster host, so the prepare program is never called.
    a.SetProgram(kPrepareTool, 2);
    EXPECT_EQ(0, a.RunUpdater({"-k", "pre"}).exitStatus);
    EXPECT_TRUE(a.Calls(kPrepareTool).empty());
}

struct RollbackCase {
    const char *name;
    bool cluster;
    // Whether vexaccctool exists on the appliance.
    bool tool;
    // Whether the rollback failure and its post-hook lines are expected in the log.
    bool failureLogged;
};

class ClusterRollbackHook : public ::testing::TestWithParam<RollbackCase> {};

// Post hooks cannot stop anything: the run ends with 0 whatever the rollback did.
TEST_P(ClusterRollbackHook, PostRunEndsWithZero)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const RollbackCase &c = GetParam();
    Appliance a;
    if (c.cluster) MakeClusterHost(a);
    if (c.tool) a.SetProgram(kCccTool, 0);
    applsim::RunResult r = a.RunUpdater({"-k", "post"});
    EXPECT_EQ(0, r.exitStatus);
    EXPECT_EQ(c.failureLogged, HasLine(a, "Failed to rollback upgrade prepare, ret: -1"))
        << AllLines(a);
    EXPECT_EQ(c.failureLogged, HasLine(a, "failed to execute action: 0")) << AllLines(a);
    EXPECT_EQ(c.failureLogged, HasLine(a, "post-hook of version 0 failed, err=255")) << AllLines(a);
    // The tool is called once only when the host is a cluster host and the tool exists. With the
    // tool missing, the rollback fails with -1 and the post hook logs err=255, yet the status
    // stays 0.
    EXPECT_EQ(c.cluster && c.tool ? 1u : 0u, a.Calls(kCccTool).size());
}

INSTANTIATE_TEST_SUITE_P(Cases, ClusterRollbackHook,
                         ::testing::Values(RollbackCase{"NoCluster", false, true, false},
                                           RollbackCase{"RolledBack", true, true, false},
                                           RollbackCase{"ToolMissing", true, false, true}),
                         [](const ::testing::TestParamInfo<RollbackCase> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// High-availability handler
// ---------------------------------------------------------------------------

TEST(HaHandlerHook, ActiveHealthyNodeTeachesThePartner)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    MakeActiveNode(a, "healthy\n");
    // Starts the partner's rsync daemon; PartnerFile reads what it received, addressed without the
    // leading slash.
    a.StartPartner();

    applsim::RunResult r = a.RunUpdater({"-k", "pre"});
    EXPECT_EQ(0, r.exitStatus) << AllLines(a);
    EXPECT_EQ(HandlerAfter(1), a.ReadFile(kScript));
    EXPECT_EQ(HandlerAfter(1), a.PartnerFile("tmp/ha/handle_ais.sh"));
    EXPECT_THAT(a.Calls(kRsync),
                ElementsAre(ElementsAre(kRsync, "--port=874", "-ltsRcp",
                                        "--password-file=/usr/vexa/vexaha/etc/confsync/rsync.pw",
                                        kScript, "root@127.0.0.2::vexaha_root")));
    // The node name comes from the --remote-name answer, again with its newline removed.
    EXPECT_THAT(a.Calls(kCrmNode),
                ElementsAre(ElementsAre(kCrmNode, "--node=vexa-partner", "--mesg=UPDT_PRE")));
    // The sed expression itself is left unchecked; the edit is judged by the script's contents
    // instead.
    EXPECT_THAT(a.Calls(kSed), ElementsAre(ElementsAre(kSed, "-i", ::testing::_, kScript)));

    // A second run inserts the branch again and sends the doubled script.
    ASSERT_EQ(0, a.RunUpdater({"-k", "pre"}).exitStatus) << AllLines(a);
    // The edit is not idempotent: each pre-run adds another branch, so two runs give
    // HandlerAfter(2).
    EXPECT_EQ(HandlerAfter(2), a.ReadFile(kScript));
    EXPECT_EQ(HandlerAfter(2), a.PartnerFile("tmp/ha/handle_ais.sh"));
    EXPECT_EQ(2u, a.Calls(kCrmNode).size());
}

TEST(HaHandlerHook, EveryStructLineGetsTheBranch)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    MakeActiveNode(a, "healthy\n");
    a.StartPartner();
    // A second case block with its own STRUCT line, so the script holds two markers.
    const std::string twice = kHandlerBefore + "case \"$2\" in\n\"STRUCT  \")\n;;\nesac\n";
    a.WriteFile(kScript, twice, 0755);
    ASSERT_EQ(0, a.RunUpdater({"-k", "pre"}).exitStatus) << AllLines(a);
    std::string expected = twice;
    // Both markers get a branch, unlike HandlerAfter, which inserts only before the first. kBranch
    // holds no STRUCT line, so the find after the insertion still lands on the first marker.
    expected.insert(expected.rfind("\"STRUCT  \")\n"), kBranch);
    expected.insert(expected.find("\"STRUCT  \")\n"), kBranch);
    EXPECT_EQ(expected, a.ReadFile(kScript));
    EXPECT_EQ(expected, a.PartnerFile("tmp/ha/handle_ais.sh"));
}

struct SkipCase {
    const char *name;
    std::string status;
    bool twinNode;
    bool active;
    const char *message;  // "" when nothing is logged
};

class HaHandlerSkip : public ::testing::TestWithParam<SkipCase> {};

TEST_P(HaHandlerSkip, LeavesScriptAndPartnerAlone)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const SkipCase &c = GetParam();
    Appliance a;
    MakeActiveNode(a, c.status);
    // The presence of the TwinNode package's INFO makes the hook skip the pair altogether.
    if (c.twinNode) a.WriteFile("/var/packages/TwinNode/INFO", "package=\"TwinNode\"\n");
    if (!c.active) a.Remove("/tmp/ha_role_active");
    applsim::RunResult r = a.RunUpdater({"-k", "pre"});
    EXPECT_EQ(0, r.exitStatus);
    EXPECT_EQ(kHandlerBefore, a.ReadFile(kScript));
    EXPECT_TRUE(a.Calls(kSed).empty());
    EXPECT_TRUE(a.Calls(kRsync).empty());
    EXPECT_TRUE(a.Calls(kCrmNode).empty());
    if (*c.message) {
        EXPECT_TRUE(HasLine(a, c.message)) << AllLines(a);
    }
    // Only the twin-node and passive cases skip before asking the control program. The unhealthy
    // cases ask for --status and skip on its answer.
    if (c.twinNode || !c.active) {
        EXPECT_TRUE(a.Calls(kControl).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HaHandlerSkip,
    ::testing::Values(SkipCase{"Unhealthy", "degraded\n", false, true,
                               "HA is not healthy(degraded), skip run pre hook"},
                      SkipCase{"NotQuiteHealthy", "healthy-ish\n", false, true,
                               "HA is not healthy(healthy-ish), skip run pre hook"},
                      SkipCase{"TwinNode", "healthy\n", true, true, ""},
                      SkipCase{"PassiveNode", "healthy\n", false, false, ""}),
    [](const ::testing::TestParamInfo<SkipCase> &info) { return std::string(info.param.name); });

struct HaFailureCase {
    const char *name;
    std::string status;
    std::string remoteName;
    std::string remoteIp;
    bool partnerUp;
    const char *message;
    // Every failure case expects 0 crm_node calls: each one stops before the message step.
    size_t crmNodeCalls;
};

class HaHandlerFailure : public ::testing::TestWithParam<HaFailureCase> {};

TEST_P(HaHandlerFailure, StopsTheUpdateWith255)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const HaFailureCase &c = GetParam();
    Appliance a;
    MakeActiveNode(a, c.status, c.remoteName, c.remoteIp);
    if (c.partnerUp) a.StartPartner();
    applsim::RunResult r = a.RunUpdater({"-k", "pre"});
    EXPECT_EQ(255, r.exitStatus);
    EXPECT_TRUE(HasLine(a, c.message)) << AllLines(a);
    EXPECT_TRUE(HasLine(a, "upgrade flow is interruptted by hard type pre-hook, err=255"))
        << AllLines(a);
    EXPECT_EQ(c.crmNodeCalls, a.Calls(kCrmNode).size());
    // In every failure the partner never receives the script.
    EXPECT_EQ("", a.PartnerFile("tmp/ha/handle_ais.sh"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HaHandlerFailure,
    ::testing::Values(HaFailureCase{"NoStatus", "", "vexa-partner\n", "127.0.0.2\n", true,
                                    "Failed to get HA status", 0},
                      HaFailureCase{"NoRemoteName", "healthy\n", "", "127.0.0.2\n", true,
                                    "Failed to get remote host name", 0},
                      HaFailureCase{"BlankRemoteName", "healthy\n", "  \n", "127.0.0.2\n", true,
                                    "Failed to get remote host name", 0},
                      HaFailureCase{"NoRemoteAddress", "healthy\n", "vexa-partner\n", "\n", true,
                                    "Failed to get remote drbd ip", 0},
                      HaFailureCase{"PartnerDown", "healthy\n", "vexa-partner\n", "127.0.0.2\n",
                                    false, "Failed to sync the updated handle ais file to remote",
                                    0}),
    [](const ::testing::TestParamInfo<HaFailureCase> &info) {
        return std::string(info.param.name);
    });

// The handler script and its directory lie in world-writable /tmp. Whatever
// another user planted there (a link to a file or directory of root's, a
// dangling link, a FIFO, a directory, a directory of their own) is neither
// edited, followed, waited on nor sent: the hook fails as a failed edit does,
// and the log says what was found.
struct HaPlantCase {
    const char *name;
    // Also the path whose owner the log must report, and the one lchown hands to the other user.
    const char *plantPath;  // where the plant stands, owned by the other user
    enum Kind { kLinkToCanary, kDanglingLink, kFifo, kDirectory, kLinkToCanaryDir, kOwnDir } kind;
};

class HaHandlerPlant : public ::testing::TestWithParam<HaPlantCase> {};

TEST_P(HaHandlerPlant, NeitherEditedNorFollowedNorSent)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const HaPlantCase &c = GetParam();
    // The UID the expected log line names as "owner 1000".
    constexpr uid_t kOtherUser = 1000;
    const std::string canaryDir = "/etc/hacanary";
    const std::string canary = canaryDir + "/handle_ais.sh";
    const std::string behind = "/etc/habehind/handle_ais.sh";
    Appliance a;
    // No script is written, so nothing exists under /tmp/ha before the plant.
    MakeActiveNode(a, "healthy\n", "vexa-partner\n", "127.0.0.2\n", false);
    a.WriteFile(canary, kHandlerBefore, 0755);
    a.StartPartner();
    const int planted = a.RunInside([&]() -> int {
        // Every kind but the directory link first creates /tmp/ha as root's. The directory link
        // needs /tmp/ha itself to be the link.
        if (c.kind != HaPlantCase::kLinkToCanaryDir && mkdir("/tmp/ha", 0755) != 0) return 1;
        int r = 0;
        switch (c.kind) {
            case HaPlantCase::kLinkToCanary:
                r = symlink(canary.c_str(), kScript);
                break;
            case HaPlantCase::kDanglingLink:
                r = symlink(behind.c_str(), kScript);
                break;
            case HaPlantCase::kFifo:
                r = mkfifo(kScript, 0666);
                break;
            case HaPlantCase::kDirectory:
                r = mkdir(kScript, 0777);
                break;
            case HaPlantCase::kLinkToCanaryDir:
                r = symlink(canaryDir.c_str(), "/tmp/ha");
                break;
            case HaPlantCase::kOwnDir: {
                // Root's script in a directory of someone else's, who could
                // swap it at any moment.
                int fd = open(kScript, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
                r = fd >= 0 ? 0 : -1;
                if (fd >= 0) close(fd);
                break;
            }
        }
        // Codes 1, 2 and 3 tell which planting step failed when the ASSERT below fires.
        if (r != 0) return 2;
        // lchown changes the planted entry itself and never a link's target, so the canary stays
        // root's.
        return lchown(c.plantPath, kOtherUser, kOtherUser) == 0 ? 0 : 3;
    });
    ASSERT_EQ(0, planted);

    applsim::RunResult r = a.RunUpdater({"-k", "pre"});
    EXPECT_EQ(255, r.exitStatus) << AllLines(a);
    EXPECT_TRUE(Logged(a, std::string("at ") + c.plantPath + " (owner 1000): not edited"))
        << AllLines(a);
    EXPECT_EQ(kHandlerBefore, a.ReadFile(canary));
    // The dangling link's target must not have been created by following the link.
    EXPECT_FALSE(a.Exists(behind));
    EXPECT_EQ("", a.PartnerFile("tmp/ha/handle_ais.sh"));
    // Not even one copy is attempted, so nothing could reach the partner.
    EXPECT_TRUE(a.Calls(kRsync).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Plants, HaHandlerPlant,
    ::testing::Values(HaPlantCase{"ScriptLinkToCanary", kScript, HaPlantCase::kLinkToCanary},
                      HaPlantCase{"ScriptDanglingLink", kScript, HaPlantCase::kDanglingLink},
                      HaPlantCase{"ScriptFifo", kScript, HaPlantCase::kFifo},
                      HaPlantCase{"ScriptDirectory", kScript, HaPlantCase::kDirectory},
                      HaPlantCase{"DirectoryLinkToCanaryDir", "/tmp/ha",
                                  HaPlantCase::kLinkToCanaryDir},
                      HaPlantCase{"DirectoryOfOtherUser", "/tmp/ha", HaPlantCase::kOwnDir}),
    [](const ::testing::TestParamInfo<HaPlantCase> &info) { return std::string(info.param.name); });

// crm_node's exit code is not examined; only a message that could not be
// sent at all (the program killed) stops the update.
TEST(HaHandlerHook, OnlyAMessageNeverSentStopsTheUpdate)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    MakeActiveNode(a, "healthy\n");
    a.StartPartner();
    // crm_node exiting with 1 is ignored: the run ends with 0 and logs no send failure.
    a.SetProgram(kCrmNode, 1);
    EXPECT_EQ(0, a.RunUpdater({"-k", "pre"}).exitStatus) << AllLines(a);
    EXPECT_FALSE(HasLine(a, "Failed to send ais to remote")) << AllLines(a);

    a.ClearSyslog();
    // crm_node now kills itself with SIGKILL, so the message is never sent and the run ends with
    // 255.
    a.WriteFile(kCrmNode, "#!/bin/sh\nkill -9 $$\n", 0755);
    EXPECT_EQ(255, a.RunUpdater({"-k", "pre"}).exitStatus);
    EXPECT_TRUE(HasLine(a, "Failed to send ais to remote")) << AllLines(a);
    // Both runs edited and copied before crm_node ran, so the partner still holds the doubled
    // script.
    EXPECT_EQ(HandlerAfter(2), a.PartnerFile("tmp/ha/handle_ais.sh"));
}

}  // namespace
