// Processes inside a simulated appliance: a forked child joins the
// appliance's PID, IPC, UTS and mount namespaces and its root; programs run
// there as the update service runs them; and the boot lock's state is read
// from inside.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "appliance/appliance_impl.h"
#include "host/processes.h"
#include "standins/standin_common.h"

namespace applsim {

using detail::Fail;
using detail::FailErrno;
using detail::Fd;

namespace {

// In a forked child: joins the appliance's namespaces (the PID namespace
// was chosen at the fork) and root.
bool Enter(const Appliance::Impl &impl)
{
    if (::setns(impl.ipcNsFd.get(), CLONE_NEWIPC) != 0) return false;
    if (::setns(impl.utsNsFd.get(), CLONE_NEWUTS) != 0) return false;
    if (::setns(impl.netNsFd.get(), CLONE_NEWNET) != 0) return false;
    if (::setns(impl.mntNsFd.get(), CLONE_NEWNS) != 0) return false;
    if (::fchdir(impl.rootFd.get()) != 0) return false;
    if (::chroot(".") != 0) return false;
    return ::chdir("/") == 0;
}

// fork() with the child in the appliance's PID namespace: this thread's
// children go there for the one fork, so the child is still ours to wait for
// and to signal.
pid_t ForkIntoPidNamespace(int pidNsFd)
{
    Fd own(::open("/proc/thread-self/ns/pid", O_RDONLY | O_CLOEXEC));
    if (!own.ok()) FailErrno("cannot open this thread's PID namespace");
    if (::setns(pidNsFd, CLONE_NEWPID) != 0)
        FailErrno("cannot enter the appliance's PID namespace");
    pid_t pid = detail::ForkChild();
    int err = errno;
    if (pid != 0 && ::setns(own.get(), CLONE_NEWPID) != 0) {
        // Every later fork of this thread would land in the appliance.
        std::fprintf(stderr, "applsim: cannot return to this machine's PID namespace: %s\n",
                     std::strerror(errno));
        std::abort();
    }
    errno = err;
    return pid;
}

// The service gives its programs nothing but a search path (and what the
// caller adds, a locale say). A sanitizer build of the tool also gets the
// test run's sanitizer settings; its leak check cannot inspect a process
// whose ids differ, so it is off there.
std::vector<std::string> ServiceEnvironment(const RunOptions &how)
{
    std::vector<std::string> envText = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    envText.insert(envText.end(), how.environment.begin(), how.environment.end());
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char *value = std::getenv(name);
        std::string text = value ? value : "";
        if (std::strcmp(name, "ASAN_OPTIONS") == 0 && how.effectiveUid != 0)
            text += std::string(text.empty() ? "" : ":") + "detect_leaks=0";
        if (!text.empty()) envText.push_back(std::string(name) + "=" + text);
    }
    return envText;
}

}  // namespace

pid_t Appliance::Impl::Fork(const std::function<int()> &body) const
{
    // Buffered output of ours must not be written a second time by the child.
    std::fflush(nullptr);
    // A child of the main thread dies with the test process; children of
    // other threads (whose end would send the parent-death signal early)
    // are left to the teardown.
    bool mainThread = ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
    // The child says when it is inside, so that a started body is in the
    // appliance (and among its processes) once Start returns.
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) FailErrno("pipe");
    Fd enteredRead(p[0]), enteredWrite(p[1]);
    pid_t pid = ForkIntoPidNamespace(pidNsFd.get());
    if (pid < 0) FailErrno("fork");
    if (pid == 0) {
        if (mainThread) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        enteredRead.reset();
        if (!Enter(*this)) {
            std::fprintf(stderr, "applsim: cannot enter the appliance: %s\n", std::strerror(errno));
            ::_exit(126);
        }
        (void)!::write(enteredWrite.get(), "", 1);
        enteredWrite.reset();
        int rc = 126;
        try {
            rc = body();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "applsim: exception inside the appliance: %s\n", e.what());
        }
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(rc & 0xff);
    }
    enteredWrite.reset();
    char byte;
    while (::read(enteredRead.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    return pid;
}

std::string Appliance::Impl::Capture(const std::function<std::string()> &body) const
{
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) FailErrno("pipe");
    Fd readEnd(p[0]), writeEnd(p[1]);
    int w = writeEnd.get();
    pid_t pid = Fork([&]() {
        std::string out = body();
        return WriteAll(w, out.data(), out.size()) ? 0 : 1;
    });
    writeEnd.reset();
    std::string out, err;
    detail::DrainTwo(readEnd.get(), -1, &out, &err);
    if (detail::WaitPid(pid) != 0) Fail("a query inside the appliance failed");
    return out;
}

void Appliance::Impl::Sync() const
{
    std::lock_guard<std::mutex> lock(mu);
    (void)holderChild.Ask(detail::kMsgSync);
}

// ----------------------------------------------------------------------------

RunResult Appliance::Run(const std::vector<std::string> &argv, const std::string &cwd) const
{
    RunOptions how;
    how.cwd = cwd;
    return Run(argv, how);
}

RunResult Appliance::Run(const std::vector<std::string> &argv, const RunOptions &how) const
{
    const std::string &cwd = how.cwd;
    if (argv.empty()) Fail("Run without a program");
    detail::Pipe outPipe = detail::MakePipe(), errPipe = detail::MakePipe();
    std::vector<char *> args = detail::ExecVector(argv);
    const std::vector<std::string> envText = ServiceEnvironment(how);
    std::vector<char *> env = detail::ExecVector(envText);
    int out = outPipe.write.get(), err = errPipe.write.get();
    pid_t pid = impl_->Fork([&]() {
        // Like the update service: its own session, no terminal, nothing on
        // standard input, default signal handling (or SIGCHLD ignored, as
        // some services leave it).
        (void)::setsid();
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::syscall(SYS_close_range, 3, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        if (how.ignoreSigchld) ::signal(SIGCHLD, SIG_IGN);
        ::umask(022);
        if (::chdir(cwd.c_str()) != 0) {
            std::fprintf(stderr, "applsim: cannot change into %s: %s\n", cwd.c_str(),
                         std::strerror(errno));
            return 126;
        }
        // exec makes the saved id the effective one; the real id stays root,
        // so the program may still take root back.
        if (how.effectiveUid != 0 && ::setresuid(0, how.effectiveUid, 0) != 0) {
            std::fprintf(stderr, "applsim: cannot set the effective user id: %s\n",
                         std::strerror(errno));
            return 126;
        }
        if (std::strchr(args[0], '/')) {
            ::execve(args[0], args.data(), env.data());
        } else {
            // A bare name is looked up in the PATH the program gets.
            for (const char *dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
                std::string full = std::string(dir) + args[0];
                ::execve(full.c_str(), args.data(), env.data());
                if (errno != ENOENT) break;
            }
        }
        std::fprintf(stderr, "applsim: cannot run %s: %s\n", args[0], std::strerror(errno));
        return 127;
    });
    outPipe.write.reset();
    errPipe.write.reset();
    RunResult result;
    detail::DrainTwo(outPipe.read.get(), errPipe.read.get(), &result.out, &result.err);
    result.exitStatus = detail::WaitPid(pid);
    return result;
}

std::string Appliance::InstallUpdater(const std::string &path) const
{
    // The build tree may lie anywhere on this machine, /tmp included, which
    // the appliance hides behind its own; so the tool is copied in.
    impl_->CopyIntoAppliance(BuiltUpdaterPath(), path, 0755);
    return path;
}

RunResult Appliance::RunUpdater(const std::vector<std::string> &args,
                                const std::string &patchDir) const
{
    UpdaterStart start;
    start.patchDir = patchDir;
    return RunUpdater(args, start);
}

RunResult Appliance::RunUpdater(const std::vector<std::string> &args,
                                const UpdaterStart &start) const
{
    std::string dir = detail::Join(detail::Components(start.patchDir), SIZE_MAX);
    std::string tool = (dir == "/" ? "" : dir) + "/" + kToolName;
    std::string argv0 = tool, cwd = start.cwd;
    switch (start.how) {
        case UpdaterStart::kPatchPath:
            InstallUpdater(tool);
            if (cwd.empty()) cwd = dir;
            break;
        case UpdaterStart::kRelativePath: {
            InstallUpdater(tool);
            if (cwd.empty()) cwd = dir.substr(0, std::max<size_t>(dir.rfind('/'), 1));
            std::string base = detail::Join(detail::Components(cwd), SIZE_MAX);
            std::string prefix = base == "/" ? "/" : base + "/";
            if (tool.compare(0, prefix.size(), prefix) != 0)
                Fail("the tool " + tool + " is not below " + base);
            argv0 = tool.substr(prefix.size());
            if (argv0.find('/') == std::string::npos) argv0 = "./" + argv0;
            break;
        }
        case UpdaterStart::kBareName:
            InstallUpdater(std::string("/usr/sbin/") + kToolName);
            argv0 = kToolName;
            if (cwd.empty()) cwd = "/";
            break;
    }
    std::vector<std::string> argv = {argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions how;
    how.cwd = cwd;
    how.ignoreSigchld = start.ignoreSigchld;
    how.effectiveUid = start.effectiveUid;
    how.environment = start.environment;
    return Run(argv, how);
}

int Appliance::RunInside(const std::function<int()> &body) const
{
    return detail::WaitPid(impl_->Fork(body));
}

pid_t Appliance::Start(const std::function<int()> &body) const
{
    pid_t pid = impl_->Fork(body);
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->started.insert(pid);
    return pid;
}

int Appliance::Wait(pid_t pid) const
{
    int status = detail::WaitPid(pid);
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->started.erase(pid);
    return status;
}

int Appliance::SemaphoreValue() const
{
    std::string value = impl_->Capture([]() {
        int id = ::semget(detail::kBootLockKey, 1, 0);
        if (id < 0) return std::string("-1");
        return std::to_string(::semctl(id, 0, GETVAL));
    });
    return std::atoi(value.c_str());
}

std::string Appliance::InstallFlagWrites() const
{
    impl_->Sync();
    return detail::ReadHostFile(impl_->work + "/install_flag");
}

int Appliance::InstallFlagCount() const
{
    std::string writes = InstallFlagWrites();
    return static_cast<int>(std::count(writes.begin(), writes.end(), '1') -
                            std::count(writes.begin(), writes.end(), '0'));
}

std::vector<pid_t> Appliance::Processes() const
{
    std::vector<pid_t> pids = detail::PidsInNamespace(impl_->mntNs, impl_->holder);
    pids.erase(std::remove(pids.begin(), pids.end(), impl_->init), pids.end());
    return pids;
}

pid_t Appliance::HolderPid() const
{
    return impl_->holder;
}

}  // namespace applsim
