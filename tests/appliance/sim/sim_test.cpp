// The simulated appliance's own tests: isolation between appliances,
// complete teardown, and that each thing it offers (syslog capture, the
// install-flag count, stand-ins, partitions, volumes, kernel values, the
// patch builder) behaves as the tool on a real appliance would see it.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "appliance_test.h"
#include "disk_record.h"

namespace applsim {
namespace {

using namespace appltest;

constexpr key_t kBootLockKey = 0x09335808;

// Runs `losetup -a` with stderr folded in and returns everything it prints. The teardown tests
// search this text for an appliance's work directory, because the partition images' backing files
// live under it. If popen fails, the result is an empty string.
std::string Losetup()
{
    FILE *p = ::popen("losetup -a 2>&1", "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) ::pclose(p);
    return out;
}

// A process that has exited (a zombie not yet reaped by whoever inherited it)
// counts as gone.
bool Alive(pid_t pid)
{
    // The command name in /proc/<pid>/stat is in parentheses and may itself contain ')', so the
    // state letter is found two characters after the last ')'. For example, "123 (a) b) S 1 ..."
    // yields 'S'. A stat that has no ')', as with an empty read, counts as gone.
    std::string stat = HostFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    char state = stat[close + 2];
    // 'Z' (zombie) and 'X' (dead) both mean the process has exited.
    return state != 'Z' && state != 'X';
}

// Builds a volume description for ApplianceDesc::volumes. The size is in MiB, and the defaults
// give a read-write ext4 volume.
VolumeDesc Volume(const std::string &path, long long mib, const std::string &fs = "ext4",
                  const std::string &options = "rw")
{
    VolumeDesc v;
    v.path = path;
    v.sizeMiB = mib;
    v.fsType = fs;
    v.mountOptions = options;
    return v;
}

// Each line is in /proc mounts form, whose first two whitespace-separated fields are the source
// device and the mount point. Only an exact match of both counts, so "/dev/vexaboot2
// /tmp/bootmnt2" does not match "/tmp/bootmnt".
bool MountsHave(const std::vector<std::string> &mounts, const std::string &device,
                const std::string &dir)
{
    for (const std::string &m : mounts) {
        std::istringstream f(m);
        std::string dev, mnt;
        f >> dev >> mnt;
        if (dev == device && mnt == dir) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Isolation and teardown

TEST(ApplianceIsolation, TwoAppliancesDoNotSeeEachOthersFilesMountsOrSemaphore)
{
    // The macro comes from appliance_test.h.
    // ApplianceSupport.WithoutRootAppliancesTestsSkipWithOneLine shows that, without root, it
    // skips the test with one line.
    APPLTEST_REQUIRE_APPLIANCE();
    // Built at the same time, as two parallel tests would.
    std::unique_ptr<Appliance> a, b;
    // Each thread fills only its own unique_ptr. Both joins complete before either pointer is
    // read, so the two constructions really run concurrently.
    std::thread ta([&] { a = std::make_unique<Appliance>(); });
    std::thread tb([&] { b = std::make_unique<Appliance>(); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->WorkDir(), b->WorkDir());

    a->WriteFile("/tmp/only-in-a", "a");
    EXPECT_TRUE(a->Exists("/tmp/only-in-a"));
    EXPECT_FALSE(b->Exists("/tmp/only-in-a"));

    // A boot partition mounted in one appliance, and its boot lock taken.
    ASSERT_EQ(a->RunInside([] {
        ::mkdir("/tmp/bootmnt", 0755);
        // The boot partition's device node exists inside the appliance, so mounting it by its bare
        // name works without any setup.
        if (::mount("/dev/vexaboot2", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr) != 0) return 1;
        // IPC_EXCL makes semget fail if a set with this key already exists in the appliance's IPC
        // namespace. A 2 here would therefore show the lock leaking between appliances.
        int id = ::semget(kBootLockKey, 1, IPC_CREAT | IPC_EXCL | 0666);
        if (id < 0) return 2;
        return ::semctl(id, 0, SETVAL, 1) == 0 ? 0 : 3;
    }),
              0);
    EXPECT_TRUE(MountsHave(a->Mounts(), "/dev/vexaboot2", "/tmp/bootmnt"));
    EXPECT_FALSE(MountsHave(b->Mounts(), "/dev/vexaboot2", "/tmp/bootmnt"));
    // The semaphore was set to 1 above. b never created a set under the key, and for that case it
    // reports -1.
    EXPECT_EQ(a->SemaphoreValue(), 1);
    EXPECT_EQ(b->SemaphoreValue(), -1);

    // The two boot partitions are different devices and file systems.
    b->RunInside([] {
        ::mkdir("/tmp/bootmnt", 0755);
        if (::mount("/dev/vexaboot2", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr) != 0) return 1;
        // The file is only created, not written, so b's boot partition gains an empty entry named
        // written-by-b.
        int fd = ::open("/tmp/bootmnt/written-by-b", O_WRONLY | O_CREAT, 0644);
        ::close(fd);
        // Unmounting before checking means PartitionHasFile reads a quiescent image. The contrary
        // expectation for a shows the two appliances have separate images behind the same device
        // name.
        return ::umount("/tmp/bootmnt");
    });
    EXPECT_TRUE(b->PartitionHasFile("vexaboot2", "written-by-b"));
    EXPECT_FALSE(a->PartitionHasFile("vexaboot2", "written-by-b"));

    // Nor does this machine see anything of either.
    struct stat st;
    // /tmp/only-in-a was written inside a, so on the host it must not exist.
    EXPECT_NE(::stat("/tmp/only-in-a", &st), 0);
    // No host mount may mention a's work directory, so appliance mounts do not propagate out to
    // the host's mount table.
    EXPECT_EQ(HostFile("/proc/self/mounts").find(a->WorkDir()), std::string::npos);
}

TEST(ApplianceTeardown, LeavesNoMountLoopDeviceProcessOrDirectoryBehind)
{
    APPLTEST_REQUIRE_APPLIANCE();
    // The work directory and pids are copied out of the inner scope because the checks run after
    // the Appliance destructor has done its teardown.
    std::string work;
    std::vector<pid_t> pids;
    {
        Appliance a;
        work = a.WorkDir();
        // Partition images must be attached as loop devices while the appliance lives; otherwise
        // the later check that they are gone would prove nothing.
        ASSERT_NE(Losetup().find(work), std::string::npos) << "the partitions are loop devices";
        // Leave a mounted partition, a daemon and a still-running started body.
        RunResult r = a.Run({"/bin/sh", "-c",
                             "mkdir -p /tmp/bootmnt && mount /dev/vexaboot1 /tmp/bootmnt && "
                             "(sleep 300 >/dev/null 2>&1 &)"});
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        // ::pause never returns on its own, so the started body is still running when the
        // appliance is destroyed.
        a.Start([] {
            ::pause();
            return 0;
        });
        pids = a.Processes();
        EXPECT_GE(pids.size(), 2u) << "the daemon and the started body";
        // The holder process is also checked, though Processes() may not list it.
        pids.push_back(a.HolderPid());
    }
    for (pid_t pid : pids) EXPECT_FALSE(Alive(pid)) << pid;
    // WaitUntil polls rather than checking once. Losetup() is streamed after a failure so the
    // leftover devices are visible in the test output.
    EXPECT_TRUE(WaitUntil([&] { return Losetup().find(work) == std::string::npos; })) << Losetup();
    EXPECT_EQ(HostFile("/proc/self/mounts").find(work), std::string::npos);
    struct stat st;
    // stat must fail: the work directory is removed, not just emptied.
    EXPECT_NE(::stat(work.c_str(), &st), 0) << "work directory " << work << " still there";
}

TEST(ApplianceTeardown, AppliancesOfAKilledOwnerAreCleanedUp)
{
    APPLTEST_REQUIRE_APPLIANCE();
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // Flushing stdio before fork keeps buffered output from being written a second time by the
    // child.
    std::fflush(nullptr);
    pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    // The child owns the appliance. It is leaked with new, and the process dies by SIGKILL, so no
    // destructor or atexit handler can run.
    if (owner == 0) {
        ::close(p[0]);
        // A test process that dies with an appliance up and busy.
        auto *a = new Appliance();
        a->Run({"/bin/sh", "-c",
                "mkdir -p /tmp/bootmnt && mount /dev/vexaboot2 /tmp/bootmnt && (sleep 300 "
                ">/dev/null 2>&1 &)"});
        // The line format is the work directory, a newline, then the holder pid followed by every
        // process pid separated by spaces. The parent parses it back in the same order.
        std::string line = a->WorkDir() + "\n" + std::to_string(a->HolderPid());
        for (pid_t pid : a->Processes()) line += " " + std::to_string(pid);
        line += "\n";
        (void)!::write(p[1], line.data(), line.size());
        ::raise(SIGKILL);
    }
    ::close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    int wstatus = 0;
    ::waitpid(owner, &wstatus, 0);
    std::istringstream in(out);
    std::string work;
    std::getline(in, work);
    std::vector<pid_t> pids;
    // This reads the remaining whitespace-separated numbers: first the holder pid, then the
    // appliance's processes.
    for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    ASSERT_FALSE(work.empty());
    // At least the holder and the backgrounded sleep must have been reported, or the checks below
    // would pass vacuously.
    ASSERT_GE(pids.size(), 2u) << "the holder and the daemon";

    // CleanStale is static. It has to find the dead owner's appliance without any live Appliance
    // object.
    Appliance::CleanStale();
    // Each pid is polled, since the processes may take a moment to die after CleanStale.
    for (pid_t pid : pids) EXPECT_TRUE(WaitUntil([&] { return !Alive(pid); })) << pid;
    EXPECT_TRUE(WaitUntil([&] { return Losetup().find(work) == std::string::npos; })) << Losetup();
    struct stat st;
    EXPECT_NE(::stat(work.c_str(), &st), 0);
}

TEST(ApplianceIsolation, ThisMachinesFilesStayUntouched)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    std::string before = HostFile("/etc/hostname");
    RunResult r =
        a.Run({"/bin/sh", "-c", "echo changed >> /etc/hostname && rm -f /etc/debian_version"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(HostFile("/etc/hostname"), before);
    struct stat st;
    // The host's /etc/debian_version must still exist after it was removed inside.
    EXPECT_EQ(::stat("/etc/debian_version", &st), 0);
    EXPECT_EQ(a.ReadFile("/etc/hostname"), before + "changed\n");
    EXPECT_FALSE(a.Exists("/etc/debian_version"));
    std::vector<std::string> changes = a.Changes();
    // Changes() reports added or changed paths with "+ " and removed ones with "- ".
    EXPECT_NE(std::find(changes.begin(), changes.end(), "+ /etc/hostname"), changes.end());
    EXPECT_NE(std::find(changes.begin(), changes.end(), "- /etc/debian_version"), changes.end());
}

// ---------------------------------------------------------------------------
// Running inside

TEST(ApplianceRun, RunsLikeTheUpdateService)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    // The patch directory must exist, or the "working directory" case would fail with 126 like the
    // missing-directory case.
    a.MakeDir(kDefaultPatchDir);
    struct Case {
        const char *name;
        std::vector<std::string> argv;
        std::string cwd;
        int status;
        std::string out;
    } cases[] = {
        {"exit status", {"/bin/sh", "-c", "exit 7"}, "/", 7, ""},
        {"working directory",
         {"/bin/pwd"},
         kDefaultPatchDir,
         0,
         std::string(kDefaultPatchDir) + "\n"},
        {"environment is only PATH",
         {"/usr/bin/env"},
         "/",
         0,
         "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"},
        {"no terminal, empty input",
         {"/bin/sh", "-c", "cat; tty >/dev/null || echo none"},
         "/",
         0,
         "none\n"},
        {"killed by a signal", {"/bin/sh", "-c", "kill -TERM $$"}, "/", 128 + SIGTERM, ""},
        {"bare name found in PATH", {"echo", "hi"}, "/", 0, "hi\n"},
        {"missing program", {"/no/such/program"}, "/", 127, ""},
        {"missing directory", {"/bin/true"}, "/no/such/dir", 126, ""},
    };
    // The same appliance runs every case in order. A case leaves no state the later ones read.
    for (const Case &c : cases) {
        RunResult r = a.Run(c.argv, c.cwd);
        EXPECT_EQ(r.exitStatus, c.status) << c.name << ": " << r.err;
        // A sanitizer build hands its own settings on; nothing else is added.
        std::string out, line;
        std::istringstream lines(r.out);
        while (std::getline(lines, line))
            if (line.find("SAN_OPTIONS=") == std::string::npos) out += line + "\n";
        EXPECT_EQ(out, c.out) << c.name;
    }
    RunResult err = a.Run({"/bin/sh", "-c", "echo oops >&2"});
    // stderr is captured separately from stdout.
    EXPECT_EQ(err.err, "oops\n");
}

TEST(ApplianceRun, BodiesRunInsideAndReportTheirStatus)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    // The file is written through the appliance, so the body can only read it back if it really
    // runs in the appliance's file tree.
    a.WriteFile("/etc.defaults/marker", "inside");
    EXPECT_EQ(a.RunInside([] {
        std::ifstream in("/etc.defaults/marker");
        std::string s;
        in >> s;
        return s == "inside" ? 0 : 1;
    }),
              0);
    // A body's int return value becomes its exit status as is.
    EXPECT_EQ(a.RunInside([] { return 42; }), 42);
    // A body killed by a signal follows the 128 + signal rule, so SIGKILL (9) gives 137.
    EXPECT_EQ(a.RunInside([]() -> int {
        ::raise(SIGKILL);
        return 0;
    }),
              128 + SIGKILL);
    // Start returns at once with the body's pid, and Wait blocks until it ends and returns its
    // status. The 20 ms sleep makes sure Wait really waits.
    pid_t pid = a.Start([] {
        ::usleep(20000);
        return 5;
    });
    EXPECT_EQ(a.Wait(pid), 5);
}

TEST(ApplianceRun, TheBuiltToolRunsInside)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.MakeDir(kDefaultPatchDir);
    // RunUpdater runs the built tool inside. "-h" must succeed and print a usage line beginning
    // "updater [-h]".
    RunResult r = a.RunUpdater({"-h"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("updater [-h]"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------
// Syslog

TEST(ApplianceSyslog, EveryLineCarriesItsPriorityAndFacility)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    // Each case gives a priority, a facility and the text passed to syslog. The last case's
    // trailing newline checks that text is compared exactly, newline included.
    struct Case {
        int priority;
        int facility;
        const char *text;
    } cases[] = {
        {LOG_ERR, LOG_USER, "updater.cpp:12 Start of the updater..."},
        {LOG_INFO, LOG_USER, "failed to update factory partition, retry 0"},
        {LOG_DEBUG, LOG_USER, "a line: with a colon"},
        {LOG_WARNING, LOG_LOCAL3, "another facility"},
        {LOG_ERR, LOG_USER, "VEXABootSemGet fail\n"},
    };
    a.RunInside([&] {
        // The text is passed through "%s" so the colon and the newline are logged literally, never
        // read as format directives.
        for (const Case &c : cases) syslog(c.priority | c.facility, "%s", c.text);
        return 0;
    });
    std::vector<SyslogLine> lines = a.Syslog();
    // Exactly one captured line per call, in call order: indexes are compared pairwise below.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].priority, cases[i].priority) << i;
        // Syslog facilities are encoded shifted left by 3, while SyslogLine::facility holds the
        // unshifted code. LOG_USER (8) becomes 1, and LOG_LOCAL3 (152) becomes 19.
        EXPECT_EQ(lines[i].facility, cases[i].facility >> 3) << i;
        EXPECT_EQ(lines[i].text, cases[i].text) << i;
        // raw is the full captured line, which must contain the message text somewhere.
        EXPECT_NE(lines[i].raw.find(cases[i].text), std::string::npos) << i;
    }
    // Programs log there too; ClearSyslog forgets what was read.
    a.ClearSyslog();
    // After ClearSyslog, lines read before are not returned again.
    EXPECT_TRUE(a.Syslog().empty());
    // logger is a separate program, so its line arrives through the appliance's log socket rather
    // than the body's own syslog calls.
    RunResult r = a.Run({"/usr/bin/logger", "-p", "user.err", "from a program"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // SyslogMatching picks out only the line containing the text, so any other lines logged
    // meanwhile do not break the count.
    std::vector<SyslogLine> after = SyslogMatching(a.Syslog(), "from a program");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].priority, LOG_ERR);
}

// ---------------------------------------------------------------------------
// Kernel values and the install flag

TEST(ApplianceKernel, InstallFlagCountsRaisesAndLowers)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    // The count starts at 0 with the default description.
    EXPECT_EQ(a.InstallFlagCount(), 0);
    // Writes the given bytes to the flag in one write call from inside. It returns 1 if the file
    // cannot be opened and 2 on a short write.
    auto write = [&](const char *bytes) {
        return a.RunInside([bytes] {
            int fd = ::open("/proc/sys/kernel/vexa_install_flag", O_RDWR);
            if (fd < 0) return 1;
            ssize_t n = ::write(fd, bytes, std::strlen(bytes));
            ::close(fd);
            return n == static_cast<ssize_t>(std::strlen(bytes)) ? 0 : 2;
        });
    };
    // Each "1" raises the count by one and each "0" lowers it, so after "1", "1", "0" the count
    // goes 0 → 1 → 2 → 1.
    ASSERT_EQ(write("1"), 0);
    ASSERT_EQ(write("1"), 0);
    EXPECT_EQ(a.InstallFlagCount(), 2);
    ASSERT_EQ(write("0"), 0);
    EXPECT_EQ(a.InstallFlagCount(), 1);
    // InstallFlagWrites records every written byte string in order, concatenated: "1" + "1" + "0".
    EXPECT_EQ(a.InstallFlagWrites(), "110");
}

TEST(ApplianceKernel, ValuesComeFromTheModelAndTheDescription)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.model = "VX3622xs";
    // A value is written to the file exactly, with no newline added. kAbsent removes the entry, so
    // the file does not exist at all.
    desc.kernel = {{"vexa_serial", "1234ABC\n"},
                   {"vexa_custom_serial", kAbsent},
                   {"vexa_install_flag", kAbsent}};
    Appliance a(desc);
    // vexa_hw_version comes from the model, with no trailing newline.
    EXPECT_EQ(a.ReadFile("/proc/sys/kernel/vexa_hw_version"), "VX3622xs");
    EXPECT_EQ(a.ReadFile("/proc/sys/kernel/vexa_serial"), "1234ABC\n");
    EXPECT_FALSE(a.Exists("/proc/sys/kernel/vexa_custom_serial"));
    EXPECT_FALSE(a.Exists("/proc/sys/kernel/vexa_install_flag"));
    // Keys not named in the description keep their default values.
    EXPECT_EQ(a.ReadFile("/proc/sys/kernel/vexa_internal_netif_num"), "2\n");
    // Ordinary values of the running kernel are still there.
    EXPECT_FALSE(a.ReadFile("/proc/sys/kernel/osrelease").empty());

    ApplianceDesc plain;
    // A description that names only the install flag gets it with the given content, instead of
    // the counting file.
    plain.kernel = {{"vexa_install_flag", "0\n"}};
    Appliance b(plain);
    EXPECT_EQ(b.ReadFile("/proc/sys/kernel/vexa_install_flag"), "0\n");
}

// ---------------------------------------------------------------------------
// Stand-ins

TEST(ApplianceStandins, RecordTheirCallsAndAnswerAsConfigured)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    // SetProgram sets a program's default answer: exit status and stdout. SetProgramCall overrides
    // it for one exact argv.
    a.SetProgram("/usr/vexa/bin/vexapkg", 0, "1.0-0001\n");
    a.SetProgramCall("/usr/vexa/bin/vexapkg", {"version", "HighAvailability"}, 1);
    // This argv does not match the override, so it gets the default answer of 0 and "1.0-0001\n".
    RunResult installed = a.Run({"/usr/vexa/bin/vexapkg", "version", "Cluster"});
    EXPECT_EQ(installed.exitStatus, 0);
    EXPECT_EQ(installed.out, "1.0-0001\n");
    RunResult missing = a.Run({"/usr/vexa/bin/vexapkg", "version", "HighAvailability"});
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_EQ(missing.out, "");
    // Through the shell, a symbolic link of this machine's tree (/sbin) and
    // awkward arguments.
    RunResult shell =
        a.Run({"/bin/sh", "-c", "/sbin/insmod '/lib/phy alloc.ko' \"$(printf 'a\\tb\\nc')\""});
    EXPECT_EQ(shell.exitStatus, 0) << shell.err;

    // Calls returns each recorded argv in call order, argv[0] included, exactly as the program
    // received it.
    std::vector<std::vector<std::string>> pkg = a.Calls("/usr/vexa/bin/vexapkg");
    ASSERT_EQ(pkg.size(), 2u);
    EXPECT_EQ(pkg[0], (std::vector<std::string>{"/usr/vexa/bin/vexapkg", "version", "Cluster"}));
    EXPECT_EQ(pkg[1],
              (std::vector<std::string>{"/usr/vexa/bin/vexapkg", "version", "HighAvailability"}));
    // The call is recorded under the path it was run by, /sbin/insmod, even though /sbin on the
    // host may be a link.
    std::vector<std::vector<std::string>> insmod = a.Calls("/sbin/insmod");
    ASSERT_EQ(insmod.size(), 1u);
    EXPECT_EQ(insmod[0],
              (std::vector<std::string>{"/sbin/insmod", "/lib/phy alloc.ko", "a\tb\nc"}));
    EXPECT_TRUE(a.Calls("/sbin/rmmod").empty());

    // Any path can get a stand-in.
    a.SetProgram("/usr/local/bin/H2OFFT-Lx64", 3, "flash failed\n");
    RunResult flash = a.Run({"/usr/local/bin/H2OFFT-Lx64", "-all"});
    EXPECT_EQ(flash.exitStatus, 3);
    EXPECT_EQ(flash.out, "flash failed\n");
    EXPECT_EQ(a.Calls("/usr/local/bin/H2OFFT-Lx64").size(), 1u);
}

TEST(ApplianceStandins, DefaultAnswers)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string outStart;
    } cases[] = {
        {{"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"}, 0, "/dev/sda1 "},
        {{"/sbin/sfdisk", "-l", "-uS", "-N3", "/dev/sda"}, 0, "/dev/sda3 "},
        {{"/usr/vexa/bin/vexapkg", "version", "HighAvailability"}, 1, ""},
        {{"/usr/vexa/etc/rc.d/J30DisableNCQ.sh"}, 0, ""},
        {{"/bin/crm_node", "-n"}, 0, ""},
        {{"/sbin/rmmod", "phy_alloc"}, 0, ""},
        // Only the configured listings: anything else is refused.
        {{"/sbin/sfdisk", "-l", "/dev/sda"}, 1, ""},
        {{"/sbin/sfdisk", "-l", "-uS", "-N4", "/dev/sda"}, 1, ""},
    };
    for (const Case &c : cases) {
        RunResult r = a.Run(c.argv);
        EXPECT_EQ(r.exitStatus, c.status) << c.argv[0];
        // compare(0, n, prefix) == 0 means stdout begins with the expected prefix.
        EXPECT_EQ(r.out.compare(0, c.outStart.size(), c.outStart), 0) << c.argv[0] << ": " << r.out;
        // The most recent recorded call must be exactly this argv. Checking back() ignores earlier
        // calls to the same program.
        EXPECT_EQ(a.Calls(c.argv[0]).back(), c.argv);
    }
    // The partition listing matches the system partition's real size
    // (sectors of 512 bytes in the fourth column).
    RunResult p1 = a.Run({"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"});
    std::istringstream f(p1.out);
    std::string dev, start, end, size, id;
    // The listing's fields are device, start, end, size in sectors and partition id.
    f >> dev >> start >> end >> size >> id;
    // One MiB is 1048576 / 512 = 2048 sectors. A 48 MiB system partition would therefore be listed
    // as 98304 sectors.
    EXPECT_EQ(std::stoll(size), ApplianceDesc{}.systemPartitionMiB * 2048);
    EXPECT_EQ(id, "fd");
}

TEST(ApplianceStandins, CksumPrintsCrc32SizeAndName)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.WriteFile("/tmp/check", "123456789");
    a.WriteFile("/tmp/empty", "");
    struct Case {
        std::vector<std::string> argv;
        int status;
        // Each case gives an argv, the exit status and the exact stdout. Each output line is the
        // decimal CRC, the byte count and the name as given, one line per file in argument order.
        std::string out;
    } cases[] = {
        // CRC-32 of IEEE 802.3 of "123456789" is 0xCBF43926.
        {{"/usr/bin/cksum", "-o", "3", "/tmp/check"}, 0, "3421780262 9 /tmp/check\n"},
        {{"/usr/bin/cksum", "-o", "3", "/tmp/empty"}, 0, "0 0 /tmp/empty\n"},
        {{"/usr/bin/cksum", "-o", "3", "/tmp/check", "/tmp/empty"},
         0,
         "3421780262 9 /tmp/check\n0 0 /tmp/empty\n"},
        {{"/usr/bin/cksum", "-o", "3", "/tmp/missing"}, 1, ""},
        {{"/bin/sh", "-c", "cd /tmp && cksum -o 3 check"}, 0, "3421780262 9 check\n"},
        // The appliance's default algorithm prints another checksum: a call
        // that forgets "-o" "3" must fail here, not pass unnoticed.
        {{"/usr/bin/cksum", "/tmp/check"}, 1, ""},
        {{"/usr/bin/cksum", "-o", "1", "/tmp/check"}, 1, ""},
        {{"/usr/bin/cksum", "-o"}, 1, ""},
    };
    for (const Case &c : cases) {
        RunResult r = a.Run(c.argv);
        EXPECT_EQ(r.exitStatus, c.status) << c.argv.back();
        EXPECT_EQ(r.out, c.out) << c.argv.back();
    }
    // Every call is recorded, the failing ones too, so the count equals the number of cases.
    EXPECT_EQ(a.Calls("/usr/bin/cksum").size(), std::size(cases));
    // A test can make it fail.
    a.SetProgram("/usr/bin/cksum", 1);
    EXPECT_EQ(a.Run({"/usr/bin/cksum", "-o", "3", "/tmp/check"}).exitStatus, 1);
}

TEST(ApplianceStandins, CksumIsFastOnLargeFiles)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    // A 128 MiB volume has room for the 64 MiB file below, even after ext4's own overhead.
    desc.volumes = {Volume("/volume1", 128)};
    Appliance a(desc);
    // 67108864 bytes is 64 MiB of zeros.
    RunResult make = a.Run({"/bin/sh", "-c", "head -c 67108864 /dev/zero > /volume1/big"});
    ASSERT_EQ(make.exitStatus, 0) << make.err;
    auto start = std::chrono::steady_clock::now();
    RunResult r = a.Run({"/usr/bin/cksum", "-o", "3", "/volume1/big"});
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.exitStatus, 0);
    // Only the part from the first space on is compared: the size and name. The CRC value of the
    // zero file is left unchecked.
    EXPECT_EQ(r.out.substr(r.out.find(' ')), " 67108864 /volume1/big\n");
    EXPECT_LT(seconds, 5.0) << "64 MiB should take well under a second";
}

// ---------------------------------------------------------------------------
// Partitions, volumes and the installed system

TEST(AppliancePartitions, ContentsAreReadableAfterARun)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    // The partition is written through a mount inside and then unmounted, so the image is read
    // back in a settled state.
    RunResult r = a.Run({"/bin/sh", "-c",
                         "mkdir -p /tmp/bootmnt && mount /dev/vexaboot2 /tmp/bootmnt && "
                         "echo new > /tmp/bootmnt/zImage && mkdir -p /tmp/bootmnt/sub && "
                         "echo deep > /tmp/bootmnt/sub/file && umount /tmp/bootmnt"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // Paths are relative to the partition root, with or without a leading slash: "zImage" and
    // "/sub/file" both work.
    EXPECT_EQ(a.PartitionFile("vexaboot2", "zImage"), "new\n");
    EXPECT_EQ(a.PartitionFile("vexaboot2", "/sub/file"), "deep\n");
    EXPECT_FALSE(a.PartitionHasFile("vexaboot2", "missing"));
    // PartitionDir lists one directory's entries by name, here a subdirectory.
    EXPECT_EQ(a.PartitionDir("vexaboot2", "/sub"), std::vector<std::string>{"file"});
    // The root listing is sorted and includes lost+found and subdirectories. Besides the two files
    // written above, it shows the files the default boot partition is created with.
    EXPECT_EQ(a.PartitionDir("vexaboot2"),
              (std::vector<std::string>{"checksum.vexa", "grub_cksum.vexa", "lost+found", "rd.gz",
                                        "sub", "vendor", "zImage"}));
    // A missing directory lists as empty and a missing file reads as "", unlike an unreadable
    // image, which throws below.
    EXPECT_TRUE(a.PartitionDir("vexaboot2", "/nothing").empty());
    EXPECT_EQ(a.PartitionFile("vexaboot2", "missing"), "");
    // PartitionTree holds only files, keyed by their path relative to the root, so lost+found and
    // the directory "sub" itself do not appear.
    std::map<std::string, std::string> tree = a.PartitionTree("vexaboot2");
    std::vector<std::string> names;
    for (const auto &f : tree) names.push_back(f.first);
    EXPECT_EQ(names, (std::vector<std::string>{"checksum.vexa", "grub_cksum.vexa", "rd.gz",
                                               "sub/file", "vendor", "zImage"}));
    EXPECT_EQ(tree["sub/file"], "deep\n");

    // Still mounted inside: what was written is read all the same.
    r = a.Run(
        {"/bin/sh", "-c", "mount /dev/vexaboot1 /tmp/bootmnt && echo 5 > /tmp/bootmnt/GRUB_VER"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(a.PartitionFile("vexaboot1", "GRUB_VER"), "5\n");

    // The system partition holds the installed system.
    EXPECT_EQ(a.PartitionFile("system", "/etc.defaults/VERSION"),
              a.ReadFile("/etc.defaults/VERSION"));

    // A partition that cannot be read is never taken for one without the file:
    // with its superblock's magic number gone, every reader fails.
    const std::string image = a.PartitionImage("vexaboot2");
    // An ext2 superblock begins at byte 1024, and its 16-bit magic number sits 56 bytes into it,
    // so two zero bytes at offset 1080 wipe the magic. conv=notrunc keeps the rest of the image.
    ASSERT_EQ(0, std::system(("printf '\\000\\000' | dd of='" + image +
                              "' bs=1 seek=1080 conv=notrunc status=none")
                                 .c_str()));
    // Each reader must throw rather than answer "" or false, which would look like a missing file.
    EXPECT_THROW(a.PartitionFile("vexaboot2", "zImage"), std::runtime_error);
    EXPECT_THROW(a.PartitionHasFile("vexaboot2", "zImage"), std::runtime_error);
    EXPECT_THROW(a.PartitionDir("vexaboot2"), std::runtime_error);
}

TEST(AppliancePartitions, DefaultBootPartitionHasAValidChecksumList)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    // The default boot partition comes with a checksum list. It is read from the image before
    // anything is mounted.
    std::string list = a.PartitionFile("vexaboot2", "checksum.vexa");
    ASSERT_FALSE(list.empty());
    // Mounting read-only inside lets cksum and ReadFile see the same bytes the list was made from.
    RunResult r = a.Run(
        {"/bin/sh", "-c", "mkdir -p /tmp/bootmnt && mount -o ro /dev/vexaboot2 /tmp/bootmnt"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    std::istringstream in(list);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string crc, size, name;
        long long position = 0;
        int sum = 0;
        // Each line is: CRC, size, name, position and sum.
        ASSERT_TRUE(f >> crc >> size >> name >> position >> sum) << line;
        // The CRC and size fields must equal what cksum -o 3 prints for the file.
        RunResult ck = a.Run({"/usr/bin/cksum", "-o", "3", name}, "/tmp/bootmnt");
        EXPECT_EQ(ck.out, crc + " " + size + " " + name + "\n");
        std::string content = a.ReadFile("/tmp/bootmnt/" + name);
        // The sum covers the four bytes that begin size bytes before the position. For example,
        // size 100 and position 150 give offset 50, so bytes 50 to 53 are added as unsigned
        // values.
        long long offset = position - std::stoll(size);
        ASSERT_GE(offset, 0);
        ASSERT_LE(offset + 4, static_cast<long long>(content.size())) << line;
        int expect = 0;
        for (int i = 0; i < 4; ++i)
            expect += static_cast<unsigned char>(content[static_cast<size_t>(offset + i)]);
        EXPECT_EQ(sum, expect) << line;
        ++lines;
    }
    // The default list has exactly three lines.
    EXPECT_EQ(lines, 3);
}

TEST(AppliancePartitions, DevicesFollowTheModel)
{
    APPLTEST_REQUIRE_APPLIANCE();
    struct Case {
        bool raid;
        bool initrd;
        std::vector<std::string> present, absent;
    } cases[] = {
        {false, true, {"/dev/sda", "/dev/sda1", "/initrd"}, {"/dev/md0"}},
        {true, false, {"/dev/md0"}, {"/dev/sda1", "/initrd"}},
    };
    for (const Case &c : cases) {
        ApplianceDesc desc;
        desc.raid = c.raid;
        desc.initrd = c.initrd;
        // 48 MiB keeps each appliance small. The block device size below must equal it exactly.
        desc.systemPartitionMiB = 48;
        Appliance a(desc);
        for (const std::string &p : c.present) EXPECT_TRUE(a.Exists(p)) << p << " raid=" << c.raid;
        for (const std::string &p : c.absent) EXPECT_FALSE(a.Exists(p)) << p << " raid=" << c.raid;
        EXPECT_NE(a.ReadFile("/etc.defaults/vexainfo.conf")
                      .find(c.raid ? "supportraid=\"yes\"" : "supportraid=\"no\""),
                  std::string::npos);
        std::string device = a.PartitionDevice("system");
        // On raid models the system partition is /dev/md0, otherwise /dev/sda1.
        EXPECT_EQ(device, c.raid ? "/dev/md0" : "/dev/sda1");
        // A real block device of the partition's size.
        EXPECT_EQ(a.RunInside([device] {
            int fd = ::open(device.c_str(), O_RDONLY);
            unsigned long long bytes = 0;
            // BLKGETSIZE64 reports the device size in bytes. 48 << 20 is 50331648 bytes.
            if (fd < 0 || ::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return 1;
            ::close(fd);
            return bytes == 48ULL << 20 ? 0 : 2;
        }),
                  0);
    }
}

TEST(ApplianceVolumes, StatfsSeesTheRealSize)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.volumes = {Volume("/volume1", 64), Volume("/volume2", 160),
                    Volume("/volumeUSB1", 32, "tmpfs"), Volume("/volume3", 32, "ext4", "ro")};
    Appliance a(desc);
    struct Case {
        const char *path;
        long long mib;
        bool exact;
    } cases[] = {{"/volume1", 64, false},
                 {"/volume2", 160, false},
                 {"/volumeUSB1", 32, true},
                 {"/volume3", 32, false}};
    for (const Case &c : cases) {
        std::string path = c.path;
        // The body returns the size in MiB as its exit status, so it must fit in 0–255. 160 does,
        // and 255 marks a failed statfs.
        int rc = a.RunInside([path] {
            struct statfs st;
            if (::statfs(path.c_str(), &st) != 0) return 255;
            // Total blocks times block size, shifted right by 20, gives whole MiB, rounded down.
            return static_cast<int>((static_cast<unsigned long long>(st.f_blocks) * st.f_bsize) >>
                                    20);
        });
        // ext4 keeps some of the image for itself; tmpfs is exact.
        if (c.exact)
            EXPECT_EQ(rc, c.mib) << c.path;
        else {
            EXPECT_LE(rc, c.mib) << c.path;
            // An ext4 volume must show at least 80% of its image. For /volume2 that is 160 * 8 /
            // 10 = 128 MiB.
            EXPECT_GE(rc, c.mib * 8 / 10) << c.path;
        }
    }
    std::vector<std::string> mounts = a.Mounts();
    EXPECT_TRUE(MountsHave(mounts, "/dev/md2", "/volume1"));
    EXPECT_TRUE(MountsHave(mounts, "/dev/md3", "/volume2"));
    EXPECT_TRUE(MountsHave(mounts, "tmpfs", "/volumeUSB1"));
    bool readOnly = false;
    for (const std::string &m : mounts)
        if (m.find(" /volume3 ext4 ro") != std::string::npos) readOnly = true;
    EXPECT_TRUE(readOnly);
    // Filling a volume fails as on a real disk.
    RunResult full = a.Run({"/bin/sh", "-c", "head -c 50000000 /dev/zero > /volumeUSB1/fill"});
    EXPECT_NE(full.exitStatus, 0);
}

TEST(ApplianceSystem, VersionAndConfigurationFollowTheDescription)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    // kAbsent removes a key from VERSION entirely. A named key replaces its default value, and
    // keys not named keep their defaults.
    desc.version = {{"buildnumber", "7277"}, {"productversion", kAbsent}};
    // defaultsConf is written to /etc.defaults/vexainfo.conf and conf to /etc/vexainfo.conf. A key
    // set in one does not appear in the other.
    desc.defaultsConf = {{"support_emmc_boot", "yes"}};
    desc.conf = {{"customized", "1"}};
    Appliance a(desc);
    std::string version = a.ReadFile("/etc.defaults/VERSION");
    EXPECT_NE(version.find("buildnumber=\"7277\"\n"), std::string::npos);
    EXPECT_NE(version.find(std::string("majorversion=\"") + applsim::kDefaultMajorVersion + "\"\n"),
              std::string::npos);
    EXPECT_EQ(version.find("productversion"), std::string::npos);
    // The system partition's copy of VERSION is the same file; the path works without a leading
    // slash.
    EXPECT_EQ(a.PartitionFile("system", "etc.defaults/VERSION"), version);
    std::string defaults = a.ReadFile("/etc.defaults/vexainfo.conf");
    EXPECT_NE(defaults.find("unique=\"vexa_x86_64_vx1821\"\n"), std::string::npos);
    EXPECT_NE(defaults.find("support_emmc_boot=\"yes\"\n"), std::string::npos);
    EXPECT_EQ(defaults.find("customized"), std::string::npos);
    EXPECT_NE(a.ReadFile("/etc/vexainfo.conf").find("customized=\"1\"\n"), std::string::npos);
    // /tmp starts empty, as after boot.
    RunResult ls = a.Run({"/bin/ls", "-A", "/tmp"});
    EXPECT_EQ(ls.out, "");
}

// ---------------------------------------------------------------------------
// Patches

TEST(AppliancePatch, InstallsAConsistentPatch)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    PatchDesc patch;
    patch.version = {{"packageextractsize", "1234"}};
    // Every optional part of the patch is switched on. The checks below can therefore see all 21
    // regular files.
    patch.vender = patch.packages = patch.indexdb = patch.hdpack = patch.sasTool =
        patch.noFlashUpdate = true;
    patch.updateFactory = patch.manutil = patch.ubootScript = patch.bios = true;
    // InstallPatchDesc builds the patch from the description inside the appliance, at the given
    // directory.
    a.InstallPatchDesc(kDefaultPatchDir, patch);
    std::string version = a.ReadFile(std::string(kDefaultPatchDir) + "/VERSION");
    // The sample patch is one build newer than the system.
    const std::string patchBuild = std::to_string(kDefaultBuild + 1);
    // The patch's VERSION carries kDefaultBuild + 1, and its unique value is the one the default
    // model maps to.
    EXPECT_NE(version.find("buildnumber=\"" + patchBuild + "\"\n"), std::string::npos) << version;
    EXPECT_NE(version.find("unique=\"" + UniqueForModel(kDefaultModel) + "\"\n"),
              std::string::npos);
    EXPECT_NE(version.find("packageextractsize=\"1234\"\n"), std::string::npos);
    // Each key is searched with a leading "\n" so it must start a line. This way "extractsize" is
    // not matched inside "packageextractsize".
    for (const char *key : {"majorversion", "minorversion", "buildphase", "productversion",
                            "extractsize", "indexdbextractsize", "vexahdpackimgextractsize"})
        EXPECT_NE(version.find(std::string("\n") + key + "=\""), std::string::npos) << key;
    const std::vector<std::string> regular = {"VERSION",
                                              "zImage",
                                              "rd.gz",
                                              "grub_cksum.vexa",
                                              "grub.conf",
                                              "VexaBootLoader.conf",
                                              "GRUB_VER",
                                              "hda1.tgz",
                                              "updater",
                                              "vender",
                                              "indexdb.txz",
                                              "vexahdpack_img.txz",
                                              "sas_fw_upgrade_tool",
                                              "noflashupdate",
                                              ".update_vexaboot1",
                                              "updater_manutil",
                                              "uboot_do_upd.sh",
                                              "bios.ROM",
                                              "platform.ini",
                                              "phy_alloc_0803_x64_3_10_35.ko",
                                              "H2OFFT-Lx64"};
    for (const std::string &file : regular)
        EXPECT_TRUE(a.Exists(std::string(kDefaultPatchDir) + "/" + file)) << file;
    // The package, the strings file and checksum.vexa must exist but are not in the checksum list.
    // The file count below compares only against the regular files.
    for (const char *file : {"packages/Alpha.vpk", "texts/enu/strings", "checksum.vexa"})
        EXPECT_TRUE(a.Exists(std::string(kDefaultPatchDir) + "/" + file)) << file;
    EXPECT_NE(a.ReadFile(std::string(kDefaultPatchDir) + "/texts/enu/strings")
                  .find("not_enough_version=\""),
              std::string::npos);
    // The patch carries the tool itself, byte for byte.
    EXPECT_EQ(a.ReadFile(std::string(kDefaultPatchDir) + "/updater"), HostFile(BuiltUpdaterPath()));

    // Every regular file matches its line; the totals line adds them up.
    std::string list = a.ReadFile(std::string(kDefaultPatchDir) + "/checksum.vexa");
    std::istringstream in(list);
    std::string line;
    // Each totals entry starts at -1, so a missing "#" line fails the comparison even when all
    // sums are 0.
    long long sizes = 0, positions = 0, sums = 0, totals[3] = {-1, -1, -1};
    int files = 0;
    while (std::getline(in, line)) {
        // A line beginning with "#" is the totals line. It holds the tag, then the sum of all
        // sizes, the sum of all positions and the sum of all sums.
        if (line.rfind("#", 0) == 0) {
            std::istringstream t(line.substr(1));
            std::string tag;
            t >> tag >> totals[0] >> totals[1] >> totals[2];
            EXPECT_EQ(tag, "Vexacksum");
            continue;
        }
        std::istringstream f(line);
        std::string crc, size, name;
        long long position = 0, sum = 0;
        ASSERT_TRUE(f >> crc >> size >> name >> position >> sum) << line;
        RunResult ck = a.Run({"/usr/bin/cksum", "-o", "3", name}, kDefaultPatchDir);
        EXPECT_EQ(ck.out, crc + " " + size + " " + name + "\n");
        std::string content = a.ReadFile(std::string(kDefaultPatchDir) + "/" + name);
        long long offset = position - std::stoll(size);
        ASSERT_GE(offset, 0);
        // For an empty file, position 0 minus size 0 gives offset 0, but there are no bytes to
        // add. The list instead gives a fixed sum.
        if (content.empty()) {
            // An empty file has no bytes to sample: a fixed sum stands in.
            EXPECT_EQ(position, 0) << name;
            EXPECT_EQ(sum, 2767) << name;
            // The fixed sum counts in the sums total, while the file's zero size and position add
            // nothing to the other two totals.
            sums += sum;
            ++files;
            continue;
        }
        ASSERT_LE(offset + 4, static_cast<long long>(content.size()));
        long long expect = 0;
        for (int i = 0; i < 4; ++i)
            expect += static_cast<unsigned char>(content[static_cast<size_t>(offset + i)]);
        EXPECT_EQ(sum, expect) << name;
        sizes += std::stoll(size);
        positions += position;
        sums += sum;
        ++files;
    }
    // Every regular file has exactly one line.
    EXPECT_EQ(files, static_cast<int>(regular.size()));
    EXPECT_EQ(totals[0], sizes);
    EXPECT_EQ(totals[1], positions);
    EXPECT_EQ(totals[2], sums);

    // The root archive is xz-compressed tar with the new system's VERSION,
    // and its unpacked size fits the descriptor's extract size.
    RunResult tar = a.Run(
        {"/bin/sh", "-c", "mkdir -p /tmp/x && xz -dc hda1.tgz | tar -x -C /tmp/x && du -sk /tmp/x"},
        kDefaultPatchDir);
    ASSERT_EQ(tar.exitStatus, 0) << tar.err;
    EXPECT_NE(a.ReadFile("/tmp/x/etc.defaults/VERSION").find("buildnumber=\"" + patchBuild + "\""),
              std::string::npos);
    size_t at = version.find("extractsize=\"");
    // 13 is the length of `extractsize="`, so the number starts right after the opening quote.
    // stoll stops at the closing quote.
    long long extract = std::stoll(version.substr(at + 13));
    // stoll reads the leading KiB figure from du's output and ignores the rest of the line.
    EXPECT_LE(std::stoll(tar.out), extract);
}

TEST(AppliancePatch, FilesCanBeLeftOutOfTheListOrCorruptedAfterIt)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    PatchDesc patch;
    // notInChecksum leaves a file out of the list. corruptAfterChecksum changes a file after the
    // list was made. A kAbsent entry in files removes the file entirely, and any other entry adds
    // it with that content.
    patch.notInChecksum = {"grub.conf"};
    patch.corruptAfterChecksum = {"zImage"};
    patch.files = {{"GRUB_VER", kAbsent}, {"extra.txt", "more\n"}};
    a.InstallPatchDesc(kDefaultPatchDir, patch);
    std::string list = a.ReadFile(std::string(kDefaultPatchDir) + "/checksum.vexa");
    // The name is searched with spaces around it, as it sits between the size and position fields,
    // so "grub.conf" does not match inside another name.
    EXPECT_EQ(list.find(" grub.conf "), std::string::npos);
    EXPECT_EQ(list.find(" GRUB_VER "), std::string::npos);
    EXPECT_FALSE(a.Exists(std::string(kDefaultPatchDir) + "/GRUB_VER"));
    EXPECT_NE(list.find(" extra.txt "), std::string::npos);
    size_t at = list.find(" zImage ");
    ASSERT_NE(at, std::string::npos);
    // This takes the first field of zImage's line. It starts after the newline before the match;
    // if the line is the first one, rfind returns npos, and npos + 1 wraps to 0. The field ends at
    // the first space.
    std::string crc =
        list.substr(list.rfind('\n', at) + 1,
                    list.find(' ', list.rfind('\n', at) + 1) - list.rfind('\n', at) - 1);
    RunResult ck = a.Run({"/usr/bin/cksum", "-o", "3", "zImage"}, kDefaultPatchDir);
    // cksum's CRC of the corrupted file must differ from the listed one.
    EXPECT_NE(ck.out.substr(0, ck.out.find(' ')), crc) << "the listed crc no longer matches";

    // The patch's scripts record their calls, however they are started.
    PatchDesc scripts;
    scripts.manutil = scripts.ubootScript = true;
    a.InstallPatchDesc("/volume1/p2", scripts);
    a.SetProgram("/volume1/p2/uboot_do_upd.sh", 3);
    // The script is started as an argument to /bin/sh from its own directory.
    EXPECT_EQ(a.Run({"/bin/sh", "-c", "/bin/sh uboot_do_upd.sh -g"}, "/volume1/p2").exitStatus, 3);
    EXPECT_EQ(a.Run({"/volume1/p2/updater_manutil", "/volume1/p2", "/volume1"}).exitStatus, 0);
    // The call is recorded with argv as the script saw it: the relative name "uboot_do_upd.sh",
    // not the full path.
    EXPECT_EQ(a.Calls("/volume1/p2/uboot_do_upd.sh"),
              (std::vector<std::vector<std::string>>{{"uboot_do_upd.sh", "-g"}}));
    EXPECT_EQ(a.Calls("/volume1/p2/updater_manutil"),
              (std::vector<std::vector<std::string>>{
                  {"/volume1/p2/updater_manutil", "/volume1/p2", "/volume1"}}));
}

TEST(AppliancePatch, VersionKeysCanBeChangedOrLeftOut)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    // InstallPatch applies VERSION overrides to the default patch. kAbsent drops a key.
    a.InstallPatch("/volume1/p",
                   {{"unique", "vexa_x86_64_other"}, {"vexahdpackimgextractsize", kAbsent}});
    std::string version = a.ReadFile("/volume1/p/VERSION");
    EXPECT_NE(version.find("unique=\"vexa_x86_64_other\""), std::string::npos);
    EXPECT_EQ(version.find("vexahdpackimgextractsize"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Support helpers

TEST(ApplianceSupport, WithoutRootAppliancesTestsSkipWithOneLine)
{
    // Root is needed here only to be able to drop to another user in the child.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop it";
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child sends stdout and stderr into the pipe, so gtest's output reaches the parent. 99
    // means dropping root failed, and 98 means the exec failed.
    if (pid == 0) {
        ::dup2(p[1], STDOUT_FILENO);
        ::dup2(p[1], STDERR_FILENO);
        // Groups go first and the uid last, since setgid and setgroups need the privileges that
        // setuid(65534) gives up.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(99);
        char self[] = "/proc/self/exe";
        char filter[] = "--gtest_filter=ApplianceRun.BodiesRunInsideAndReportTheirStatus";
        // The child runs this same test binary, filtered to one appliance test, so that test's
        // root check is the one observed.
        char *argv[] = {self, filter, nullptr};
        ::execv(self, argv);
        ::_exit(98);
    }
    ::close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus));
    // A skip still exits 0, so the run as a whole succeeds.
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << out;
    // The skip reason and gtest's summary of one skipped test must both appear in the output.
    EXPECT_NE(out.find("appliance tests need root"), std::string::npos) << out;
    EXPECT_NE(out.find("[  SKIPPED ] 1 test"), std::string::npos) << out;
}

TEST(ApplianceSupport, ParseProgress)
{
    struct Case {
        const char *text;
        bool valid;
        char phase;
        int value;
    } cases[] = {
        {"P:100:      ", true, 'P', 100},
        {"A:-21:      ", true, 'A', -21},
        {"R:0:      00:      ", true, 'R', 0},
        {"", false, 0, 0},
        {"P:x:", false, 0, 0},
    };
    for (const Case &c : cases) {
        ProgressRecord r = ParseProgress(c.text);
        EXPECT_EQ(r.valid, c.valid) << c.text;
        // Phase and value are checked only for valid records.
        if (c.valid) {
            EXPECT_EQ(r.phase, c.phase) << c.text;
            EXPECT_EQ(r.value, c.value) << c.text;
        }
    }
    // MessageValue returns the unquoted extramsg value and ignores the other keys.
    EXPECT_EQ(MessageValue("other=\"x\"\nextramsg=\"Please update first.\"\n"),
              "Please update first.");
    // UpdateLogMessages drops each line's leading timestamp up to the tab. A line that starts with
    // a tab and has no time gives the text after it.
    EXPECT_EQ(UpdateLogMessages("2024/01/02 03:04:05\tStart of the update...\n\tno time\n"),
              (std::vector<std::string>{"Start of the update...", "no time"}));
}

// ---------------------------------------------------------------------------
// The image reader of the power-cut proof

// debugfs ends 0 on an image it cannot open and on a file it cannot read:
// the reader must say so, never answer "absent".
TEST(ApplianceImageReader, FailsLoudlyOnWhatItCannotRead)
{
    // mkdtemp replaces the XXXXXX in place, so tmpl becomes the directory's path.
    char tmpl[] = "/tmp/applsim-reader-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string src = dir + "/src", good = dir + "/good.img";
    // mke2fs -d fills a 1024-block ext2 image from src, which holds one file, d/f, with content
    // "hi".
    ASSERT_EQ(0,
              std::system(("mkdir -p '" + src + "/d' && printf hi > '" + src +
                           "/d/f' && mke2fs -q -t ext2 -d '" + src + "' '" + good + "' 1024 2>&1")
                              .c_str()));
    // A file whose block lies past the image's end: a read of it comes short.
    const std::string shortRead = dir + "/short.img";
    // debugfs "sif" sets the inode field block[0] of /d/f to a block far past the image's end.
    // Reading the file then comes up short.
    ASSERT_EQ(0, std::system(("cp '" + good + "' '" + shortRead +
                              "' && debugfs -w -R 'sif /d/f block[0] 9999999' '" + shortRead +
                              "' >/dev/null 2>&1")
                                 .c_str()));
    const std::string zeros = dir + "/zeros.img";
    // 1 MiB of zeros has no superblock, so no file system can be found on it.
    ASSERT_EQ(0, std::system(("head -c 1048576 /dev/zero > '" + zeros + "'").c_str()));

    // A readable image: a file there is read, one missing is absent.
    std::string content;
    // ImageFile returns true with the content for a file that exists, and false for one that is
    // missing.
    EXPECT_TRUE(ImageFile(good, "/d/f", &content));
    EXPECT_EQ("hi", content);
    EXPECT_FALSE(ImageFile(good, "/d/nope", &content));
    // ImageFiles maps each file's path relative to the root to its content. A directory that does
    // not exist gives an empty map.
    EXPECT_EQ("hi", ImageFiles(good).at("d/f"));
    EXPECT_TRUE(ImageFiles(good, "/nope").empty());

    const struct {
        const char *szName;
        std::string image;
    } unreadable[] = {
        {"no image at all", dir + "/missing.img"},
        {"no file system on it", zeros},
        {"a block past its end", shortRead},
    };
    // SCOPED_TRACE labels any failure with the case's name. Each unreadable image must make both
    // readers throw, never report absence.
    for (const auto &c : unreadable) {
        SCOPED_TRACE(c.szName);
        EXPECT_THROW(ImageFile(c.image, "/d/f", &content), std::runtime_error);
        EXPECT_THROW(ImageFiles(c.image), std::runtime_error);
    }
    (void)std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace applsim
