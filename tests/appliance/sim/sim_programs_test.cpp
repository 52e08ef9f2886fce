// The simulated appliance as later tests lean on it: the tool started as the
// update service starts it, programs scripted call by call with faults
// injected, one ordered log of every program call, and a sandbox that keeps
// the appliance's state its own and this machine out of its reach.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "appliance_test.h"
#include "vlibc.h"

namespace applsim {
namespace {

using namespace appltest;

using ::testing::HasSubstr;

ProgramAnswer Answer(int exitCode, const std::string &out = "", const std::string &err = "")
{
    ProgramAnswer a;
    a.exitCode = exitCode;
    a.out = out;
    a.err = err;
    return a;
}

// The calls of the log as "program status" lines, for order comparisons.
std::vector<std::string> Summary(const std::vector<ProgramCall> &calls)
{
    std::vector<std::string> out;
    for (const ProgramCall &c : calls)
        out.push_back(c.program + " " + std::to_string(c.exitStatus));
    return out;
}

ApplianceDesc NetworkInstall()
{
    ApplianceDesc desc;
    desc.initrd = false;
    return desc;
}

// ---------------------------------------------------------------------------
// Starting the tool

struct StartCase {
    const char *name;
    UpdaterStart::How how;
    std::string argv0;  // as the tool's process shows it
    std::string cwd;    // where it was started
};

class ToolStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(ToolStart, RunsFromWhereTheServiceStartsIt)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a(NetworkInstall());
    a.InstallPatch(kDefaultPatchDir);
    // The tool's first program call waits, so its process can be looked at.
    ProgramRule hold;
    hold.answer.waitFor = "/tmp/go";
    a.SetProgramRules("/usr/vexa/etc/rc.d/J30DisableNCQ.sh", {hold});
    UpdaterStart start;
    start.how = GetParam().how;
    auto run = std::async(std::launch::async, [&] {
        return a.RunUpdater({"-d", kDefaultPatchDir}, start);
    });

    std::string cmdline;
    ASSERT_TRUE(WaitUntil([&] {
        for (pid_t pid : a.Processes())
            if (HostFile("/proc/" + std::to_string(pid) + "/comm") == "updater\n")
                cmdline = HostFile("/proc/" + std::to_string(pid) + "/cmdline");
        return !cmdline.empty();
    })) << "the tool never showed up";
    a.WriteFile("/tmp/go", "");
    RunResult r = run.get();

    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), GetParam().argv0);
    std::vector<ProgramCall> calls = a.CallLog();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].program, "/usr/vexa/etc/rc.d/J30DisableNCQ.sh");
    EXPECT_EQ(calls[0].cwd, GetParam().cwd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolStart,
    ::testing::Values(StartCase{"PatchDirectory", UpdaterStart::kPatchPath,
                                std::string(kDefaultPatchDir) + "/" + kToolName, kDefaultPatchDir},
                      StartCase{"RelativePath", UpdaterStart::kRelativePath, "upd@te/updater",
                                "/volume1"},
                      StartCase{"BareName", UpdaterStart::kBareName, "updater", "/"}),
    [](const ::testing::TestParamInfo<StartCase> &info) { return info.param.name; });

TEST(ToolStartSigchld, CheckDiskSucceedsWhenStartedWithSigchldIgnored)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a(NetworkInstall());
    a.InstallPatch(kDefaultPatchDir);
    // The simulator really hands the ignored disposition on (bit 17 of SigIgn).
    RunOptions ignoring;
    ignoring.ignoreSigchld = true;
    RunResult status = a.Run({"/bin/cat", "/proc/self/status"}, ignoring);
    size_t at = status.out.find("SigIgn:");
    ASSERT_NE(at, std::string::npos) << status.out;
    unsigned long long ignored = std::stoull(status.out.substr(at + 7), nullptr, 16);
    ASSERT_TRUE(ignored & (1ULL << (SIGCHLD - 1))) << status.out;

    UpdaterStart start;
    start.ignoreSigchld = true;
    RunResult r = a.RunUpdater({"-d", kDefaultPatchDir}, start);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // Every command it ran was judged by its real status.
    for (const ProgramCall &c : a.CallLog()) EXPECT_EQ(c.exitStatus, 0) << c.program;
    EXPECT_EQ(a.CallLog().size(), 4u) << "NCQ script, mkdir, mount, umount";
}

TEST(ToolStartIds, AProgramCanBeStartedWithAnEffectiveIdThatIsNotRoot)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    RunOptions how;
    how.effectiveUid = 1024;
    RunResult r = a.Run({"/bin/cat", "/proc/self/status"}, how);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    size_t at = r.out.find("Uid:");
    ASSERT_NE(at, std::string::npos);
    // Real, effective, saved and file-system ids.
    EXPECT_EQ(r.out.substr(at, r.out.find('\n', at) - at), "Uid:\t0\t1024\t1024\t1024");
}

// ---------------------------------------------------------------------------
// Scripted programs and the call log

TEST(ScriptedPrograms, ASequenceAnswersCallByCallAsTheProductSeesIt)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.SetProgramSequence("/usr/vexa/bin/vexapkg",
                         {Answer(1, "", "busy\n"), Answer(1), Answer(0, "1.0\n")});
    std::string seen = Inside(a, [] {
        std::string results;
        for (int i = 0; i < 4; ++i)
            results += std::to_string(VLIBCExec("/usr/vexa/bin/vexapkg", "version", "Alpha",
                                                nullptr, nullptr)) +
                       " ";
        return results;
    });
    EXPECT_EQ(seen, "1 1 0 0 ") << "fail, fail, then succeed from then on";
    // The answers carry their output on both streams.
    a.SetProgramSequence("/usr/vexa/bin/vexapkg", {Answer(1, "", "busy\n"), Answer(0, "1.0\n")});
    RunResult first = a.Run({"/usr/vexa/bin/vexapkg", "version", "Alpha"});
    RunResult second = a.Run({"/usr/vexa/bin/vexapkg", "version", "Alpha"});
    EXPECT_EQ(first.err, "busy\n");
    EXPECT_EQ(second.out, "1.0\n");
    std::vector<ProgramCall> calls = a.CallLog();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].argv,
              (std::vector<std::string>{"/usr/vexa/bin/vexapkg", "version", "Alpha"}));
    EXPECT_EQ(calls[0].exitStatus, 1);
    EXPECT_EQ(calls[2].exitStatus, 0);
}

TEST(ScriptedPrograms, StandInsWorkOnDataVolumesAndBehindLinks)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.SetProgram("/volume1/upd@te/H2OFFT-Lx64", 4, "flashed\n");
    a.Symlink("upd@te", "/volume1/link");
    RunResult r = a.Run({"/volume1/link/H2OFFT-Lx64", "bios.ROM"});
    EXPECT_EQ(r.exitStatus, 4);
    EXPECT_EQ(r.out, "flashed\n");
    EXPECT_EQ(a.Calls("/volume1/upd@te/H2OFFT-Lx64"),
              (std::vector<std::vector<std::string>>{{"/volume1/link/H2OFFT-Lx64", "bios.ROM"}}));
}

TEST(ScriptedPrograms, PassThroughsRunTheRealProgramAndLogEveryCallInOrder)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    RunResult r = a.Run(
        {"/bin/sh", "-c", "cp VERSION /tmp/v && cksum -o 3 /tmp/v; cp /missing /tmp/x; exit 0"},
        "/etc.defaults");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(a.ReadFile("/tmp/v"), a.ReadFile("/etc.defaults/VERSION")) << "the real cp ran";
    std::vector<ProgramCall> calls = a.CallLog();
    EXPECT_EQ(Summary(calls),
              (std::vector<std::string>{"/usr/bin/cp 0", "/usr/bin/cksum 0", "/usr/bin/cp 1"}));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"cp", "VERSION", "/tmp/v"}));
    EXPECT_EQ(calls[0].cwd, "/etc.defaults");

    // A rule may answer instead of the real program, for one call only.
    ProgramRule failOnce;
    failOnce.match = ProgramRule::kContains;
    failOnce.args = {"/tmp/v2"};
    failOnce.times = 1;
    failOnce.answer = Answer(1, "", "cp: injected failure\n");
    a.AddProgramRule("/bin/cp", failOnce);
    EXPECT_EQ(a.Run({"/bin/cp", "/tmp/v", "/tmp/v2"}).exitStatus, 1);
    EXPECT_FALSE(a.Exists("/tmp/v2"));
    EXPECT_EQ(a.Run({"/bin/cp", "/tmp/v", "/tmp/v2"}).exitStatus, 0);
    EXPECT_TRUE(a.Exists("/tmp/v2"));
}

TEST(ScriptedPrograms, SideEffectsAndMarkers)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    VolumeDesc small;
    small.path = "/volume2";
    small.sizeMiB = 8;
    desc.volumes.push_back(small);
    Appliance a(desc);
    a.WriteFile("/tmp/victim", "abc");
    ProgramRule effects;
    effects.answer.writePath = "/tmp/written";
    effects.answer.writeData = "new\n";
    effects.answer.corruptPath = "/tmp/victim";
    effects.answer.corruptOffset = 1;
    effects.answer.fillDir = "/volume2";
    a.SetProgramRules("/sbin/insmod", {effects});
    ASSERT_EQ(a.Run({"/sbin/insmod", "x.ko"}).exitStatus, 0);
    EXPECT_EQ(a.ReadFile("/tmp/written"), "new\n");
    EXPECT_EQ(a.ReadFile("/tmp/victim"), std::string("a") + static_cast<char>(~'b') + "c");
    std::string avail = Inside(a, [] {
        struct statfs st;
        return ::statfs("/volume2", &st) == 0 ? std::to_string(st.f_bavail) : std::string("?");
    });
    EXPECT_EQ(avail, "0") << "the volume is full";

    // A call blocks until its marker exists.
    ProgramRule hold;
    hold.answer.waitFor = "/tmp/release";
    a.SetProgramRules("/bin/crm_node", {hold});
    pid_t pid = a.Start(
        [] { return VLIBCExec("/bin/crm_node", "-n", nullptr, nullptr, nullptr) == 0 ? 0 : 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "still waiting for the marker";
    a.WriteFile("/tmp/release", "");
    EXPECT_EQ(a.Wait(pid), 0);
}

TEST(ScriptedPrograms, AKillAtAChosenCallEndsTheToolWithThatSignal)
{
    APPLTEST_REQUIRE_APPLIANCE();
    for (int sig : {SIGKILL, SIGTERM}) {
        Appliance a(NetworkInstall());
        a.InstallPatch(kDefaultPatchDir);
        ProgramRule kill;
        kill.match = ProgramRule::kContains;
        kill.args = {"/tmpRoot"};
        kill.answer.killSignal = sig;
        a.AddProgramRule("/bin/mount", kill);
        RunResult r = a.RunUpdater({"-d", kDefaultPatchDir});
        EXPECT_EQ(r.exitStatus, 128 + sig) << strsignal(sig);
        // The calls before the kill, in their real order; nothing after it.
        // The killed call itself never ends: it is stopped with its caller.
        EXPECT_EQ(Summary(a.CallLog()),
                  (std::vector<std::string>{"/usr/vexa/etc/rc.d/J30DisableNCQ.sh 0",
                                            "/usr/bin/mkdir 0", "/usr/bin/mount -1"}))
            << strsignal(sig);
        for (const std::string &m : a.Mounts())
            EXPECT_THAT(m, ::testing::Not(HasSubstr(" /tmpRoot "))) << m;
    }
}

// A kill stops the caller with everything below it, as a power cut would:
// a program it left running in the background dies too. The outer shell
// stands for the tool, the inner one (in a session of its own) for a script
// the tool runs. Without killRun only the script and what it started die,
// and the tool goes on; with it the whole run dies.
TEST(ScriptedPrograms, AKillStopsTheCallersWholeTree)
{
    APPLTEST_REQUIRE_APPLIANCE();
    struct Case {
        bool killRun;
        int status;       // of the outer shell
        std::string out;  // what the outer shell said after the script
    };
    for (const Case &c : {Case{false, 0, "script ended by 9\n"}, Case{true, 128 + SIGKILL, ""}}) {
        Appliance a;
        ProgramRule kill;
        kill.answer.killSignal = SIGKILL;
        kill.answer.killRun = c.killRun;
        a.SetProgramRules("/sbin/insmod", {kill});
        RunResult r =
            a.Run({"/bin/sh", "-c",
                   "/usr/bin/setsid /bin/sh -c '/bin/sleep 600 & /sbin/insmod x.ko; exit 3'; "
                   "s=$?; echo \"script ended by $((s - 128))\""});
        EXPECT_EQ(r.exitStatus, c.status) << "killRun " << c.killRun << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << "killRun " << c.killRun;
        std::vector<ProgramCall> calls = a.CallLog();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].exitStatus, -1) << "the killed call never ends";
        // The background sleep died with its shell: nothing of the run is left.
        EXPECT_TRUE(WaitUntil([&] { return a.Processes().empty(); }, 30000))
            << "killRun " << c.killRun << ": " << a.Processes().size() << " processes left";
    }
}

// ---------------------------------------------------------------------------
// The sandbox

TEST(ApplianceSandbox, StartsFromItsOwnStateNotThisMachines)
{
    APPLTEST_REQUIRE_APPLIANCE();
    // A file this machine has in its own log directory.
    std::string name = "/var/log/applsim-host-" + std::to_string(::getpid()) + ".log";
    {
        std::ofstream(name) << "this machine's log\n";
    }
    Appliance a;
    bool visible = a.Exists(name);
    std::string inside = Inside(
        a, [&] { return std::string(::access(name.c_str(), F_OK) == 0 ? "seen" : "unseen"); });
    ::unlink(name.c_str());
    EXPECT_FALSE(visible);
    EXPECT_EQ(inside, "unseen");
    // The appliance's own directories hold only what the appliance has.
    std::string listing = Inside(a, [] {
        std::string out;
        for (const char *dir : {"/etc.defaults", "/tmp", "/var/log", "/usr/vexa/bin"}) {
            std::set<std::string> names;
            if (DIR *d = ::opendir(dir)) {
                while (struct dirent *e = ::readdir(d))
                    if (e->d_name[0] != '.') names.insert(e->d_name);
                ::closedir(d);
            }
            out += std::string(dir) + ":";
            for (const std::string &n : names) out += " " + n;
            out += "\n";
        }
        return out;
    });
    EXPECT_EQ(listing,
              "/etc.defaults: VERSION vexainfo.conf\n/tmp:\n/var/log:\n/usr/vexa/bin: vexapkg\n");
    EXPECT_EQ(a.ReadFile("/sys/class/dmi/id/bios_version"), kDefaultBiosVersion);
}

TEST(ApplianceSandbox, CannotSeeOrSignalThisMachinesProcesses)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    // A process of this machine, outside the appliance.
    std::fflush(nullptr);
    pid_t outsider = ::fork();
    ASSERT_GE(outsider, 0);
    if (outsider == 0) {
        ::pause();
        ::_exit(0);
    }
    std::string seen = Inside(a, [&] {
        std::string out;
        // The outsider's number names no process in here.
        out += ::kill(outsider, SIGKILL) == 0 ? "killed "
                                              : std::string("kill:") + std::strerror(errno) + " ";
        out += ::kill(1, 0) == 0 ? "init " : "no-init ";
        struct utsname u;
        ::uname(&u);
        out += std::string(u.nodename) + " ";
        // This machine's kernel settings stay out of reach; the appliance's own values do not.
        int fd = ::open("/proc/sys/vm/swappiness", O_WRONLY);
        out += fd < 0 ? std::string("sysctl:") + std::strerror(errno) + " " : "sysctl:writable ";
        if (fd >= 0) ::close(fd);
        fd = ::open("/proc/sys/kernel/vexa_serial", O_WRONLY);
        out += fd >= 0 ? "own-values:writable" : "own-values:readonly";
        if (fd >= 0) ::close(fd);
        return out;
    });
    bool alive = ::kill(outsider, 0) == 0;
    ::kill(outsider, SIGKILL);
    ::waitpid(outsider, nullptr, 0);
    EXPECT_TRUE(alive);
    EXPECT_EQ(seen, std::string("kill:") + std::strerror(ESRCH) + " init vexa-vx1821 sysctl:" +
                        std::strerror(EROFS) + " own-values:writable");
    struct utsname host;
    ::uname(&host);
    EXPECT_STRNE(host.nodename, "vexa-vx1821") << "the host name of this machine is untouched";
}

TEST(ApplianceSandbox, TheHighAvailabilityPartnerReceivesWhatIsSent)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.WriteFile("/tmp/ha/handle_ais.sh", "#!/bin/sh\necho edited\n");
    const std::vector<std::string> send = {"/usr/bin/rsync",
                                           "--port=874",
                                           "-ltsRcp",
                                           "--password-file=/usr/vexa/vexaha/etc/confsync/rsync.pw",
                                           "/tmp/ha/handle_ais.sh",
                                           "root@127.0.0.2::vexaha_root"};
    RunResult down = a.Run(send);
    EXPECT_NE(down.exitStatus, 0) << "no partner yet";

    a.StartPartner();
    RunResult up = a.Run(send);
    EXPECT_EQ(up.exitStatus, 0) << up.err;
    EXPECT_EQ(a.PartnerFile("tmp/ha/handle_ais.sh"), "#!/bin/sh\necho edited\n");
    // A wrong password is refused by the partner.
    a.WriteFile("/usr/vexa/vexaha/etc/confsync/rsync.pw", "wrong\n", 0600);
    EXPECT_NE(a.Run(send).exitStatus, 0);
    a.StopPartner();
    EXPECT_NE(a.Run(send).exitStatus, 0) << "the partner is down";
}

// Processes of this machine in a mount namespace.
std::vector<pid_t> ProcessesIn(const std::string &mntNs)
{
    std::vector<pid_t> pids;
    if (DIR *d = ::opendir("/proc")) {
        while (struct dirent *e = ::readdir(d)) {
            char *end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            if (*end || pid <= 0) continue;
            char buf[64];
            std::string link = "/proc/" + std::string(e->d_name) + "/ns/mnt";
            ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
            if (n > 0 && std::string(buf, static_cast<size_t>(n)) == mntNs)
                pids.push_back(static_cast<pid_t>(pid));
        }
        ::closedir(d);
    }
    return pids;
}

std::string HostCommand(const std::string &cmd)
{
    std::string out;
    FILE *p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) ::pclose(p);
    return out;
}

TEST(VexasimClean, RemovesEverythingAKilledRunLeft)
{
    APPLTEST_REQUIRE_APPLIANCE();
    std::fflush(nullptr);
    pid_t sim = ::fork();
    ASSERT_GE(sim, 0);
    if (sim == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
        ::execl(appltest::VexasimPath(), "vexasim", "run", "--", "/bin/sh", "-c",
                "mkdir -p /tmp/bootmnt && mount /dev/vexaboot2 /tmp/bootmnt && exec sleep 300",
                nullptr);
        ::_exit(127);
    }
    // Its appliance: the work directory whose owner is the run, with the
    // partition mounted and the command running.
    std::string work, mntNs;
    bool up = WaitUntil(
        [&] {
            DIR *d = ::opendir(Appliance::WorkBase().c_str());
            if (!d) return false;
            while (struct dirent *e = ::readdir(d)) {
                std::string dir = Appliance::WorkBase() + "/" + e->d_name;
                std::istringstream owner(HostFile(dir + "/owner"));
                long pid = 0;
                if (owner >> pid && pid == sim) work = dir;
            }
            ::closedir(d);
            if (work.empty()) return false;
            mntNs = HostFile(work + "/mntns");
            if (mntNs.empty()) return false;
            for (pid_t p : ProcessesIn(mntNs))
                if (HostFile("/proc/" + std::to_string(p) + "/comm") == "sleep\n") return true;
            return false;
        },
        60000);
    ASSERT_TRUE(up) << "the run never got going";
    EXPECT_THAT(HostCommand("losetup -a"), HasSubstr(work));

    ::kill(sim, SIGKILL);
    ::waitpid(sim, nullptr, 0);
    std::string out = HostCommand(std::string(appltest::VexasimPath()) + " clean");
    EXPECT_THAT(out, HasSubstr(work));

    EXPECT_TRUE(WaitUntil([&] { return ProcessesIn(mntNs).empty(); }))
        << "a process of the run is left";
    EXPECT_TRUE(WaitUntil([&] {
        return HostCommand("losetup -a").find(work) == std::string::npos;
    })) << HostCommand("losetup -a");
    EXPECT_THAT(HostFile("/proc/self/mounts"), ::testing::Not(HasSubstr(work)));
    EXPECT_NE(::access(work.c_str(), F_OK), 0) << "work directory " << work << " still there";
}

}  // namespace
}  // namespace applsim
