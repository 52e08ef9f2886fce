// The high-availability partner of a simulated appliance: a real rsync
// daemon in the appliance's network namespace (loopback only), so that what
// the tool sends to the other node really arrives there. It runs on this
// machine's file system, in the appliance's work directory, outside the
// appliance's own files.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "appliance/appliance_impl.h"

namespace applsim {

using detail::Fail;
using detail::FailErrno;

// Only one partner can run at a time. The partner directory is rebuilt from scratch and holds the
// daemon's config, secrets, log and its module root "vexaha_root", which PartnerFile and
// PartnerTree read. The pid goes to partner.pid so that CleanStale can find the daemon after a
// crash.
void Appliance::StartPartner(const PartnerDesc &partner)
{
    if (impl_->partner > 0) Fail("the partner runs already");
    std::string dir = impl_->work + "/partner";
    detail::RemoveHostTree(dir);
    detail::MakeHostDirs(dir + "/root", 0755);
    // The secrets file is 0600 because rsync's default strict modes refuse a secrets file that
    // other users can read.
    detail::WriteHostFile(dir + "/secrets", "root:" + partner.password + "\n", 0600);
    detail::WriteHostFile(dir + "/rsyncd.conf",
                          "use chroot = no\n"
                          "uid = root\n"
                          "gid = root\n"
                          "log file = " +
                              dir +
                              "/rsyncd.log\n"
                              "[vexaha_root]\n"
                              "    path = " +
                              dir +
                              "/root\n"
                              "    read only = no\n"
                              "    auth users = root\n"
                              "    secrets file = " +
                              dir + "/secrets\n",
                          0600);
    // The client side: the password file the pair's tools use.
    impl_->Write(partner.passwordFile, partner.password + "\n", 0600);

    std::string config = "--config=" + dir + "/rsyncd.conf",
                address = "--address=" + partner.address;
    // The parent-death signal follows the forking thread, so it is set only when forking from the
    // main thread; a child forked on a short-lived thread would otherwise be killed early.
    bool mainThread = ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
    // Flushing stdio before the fork keeps buffered output from being written by both processes.
    std::fflush(nullptr);
    pid_t pid = detail::ForkChild();
    if (pid < 0) FailErrno("fork");
    if (pid == 0) {
        if (mainThread) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Exit status 126 marks a failure to join the appliance's network namespace, and 127 a
        // failed exec; stderr stays open so the message above still reaches the caller.
        if (::setns(impl_->netNsFd.get(), CLONE_NEWNET) != 0) ::_exit(126);
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, STDIN_FILENO);
            ::dup2(devnull, STDOUT_FILENO);
        }
        ::execl("/usr/bin/rsync", "rsync", "--daemon", "--no-detach", config.c_str(), "--port=874",
                address.c_str(), static_cast<char *>(nullptr));
        std::fprintf(stderr, "applsim: cannot run the partner's rsync daemon: %s\n",
                     std::strerror(errno));
        ::_exit(127);
    }
    impl_->partner = pid;
    detail::WriteHostFile(impl_->work + "/partner.pid", std::to_string(pid) + "\n");
    // Ready once the daemon says it listens.
    for (int i = 0; i < 500; ++i) {
        if (detail::ReadHostFile(dir + "/rsyncd.log").find("listening on") != std::string::npos)
            return;
        int wstatus = 0;
        // A daemon that has already exited is reaped here, and its log becomes the failure
        // message.
        if (::waitpid(pid, &wstatus, WNOHANG) == pid) {
            impl_->partner = -1;
            Fail("the partner's rsync daemon ended: " + detail::ReadHostFile(dir + "/rsyncd.log"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On timeout the daemon is killed and reaped before failing, so no stray process keeps the
    // port.
    StopPartner();
    Fail("the partner's rsync daemon did not start listening");
}

void Appliance::StopPartner()
{
    // Calling this with no partner running does nothing, so repeated calls are harmless.
    if (impl_->partner <= 0) return;
    (void)::kill(impl_->partner, SIGKILL);
    (void)detail::WaitPid(impl_->partner);
    impl_->partner = -1;
}

std::string Appliance::PartnerFile(const std::string &path) const
{
    return detail::ReadHostFile(impl_->work + "/partner/root/" + detail::Relative(path));
}

std::map<std::string, long long> Appliance::PartnerTree() const
{
    std::map<std::string, long long> tree;
    detail::WalkTree(impl_->work + "/partner/root",
                     [&](const std::string &rel, const struct stat &st) {
                         // Keys are paths relative to the partner's root; directories map to -1
                         // and other entries to their size in bytes.
                         tree[rel] = S_ISDIR(st.st_mode) ? -1 : st.st_size;
                         return true;
                     });
    return tree;
}

}  // namespace applsim
