// Whether appliances can be made on this machine: root, the kernel's
// overlay, loop devices, e2fsprogs, and one real trial of the namespaces and
// the overlay in the directory where appliances keep their work.
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "appliance.h"
#include "host/host.h"

namespace applsim {

using detail::FailErrno;
using detail::Fd;

namespace {

// The real thing, once: namespaces and an overlay of "/" whose upper layer
// lies where appliances keep theirs (which must not itself be an overlay,
// for instance). Empty when it worked, else why not.
std::string TryOverlay(const std::string &base)
{
    std::string probe;
    try {
        detail::MakeHostDirs(base, 0700);
        std::string tmpl = base + "/probe-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) FailErrno("mkdtemp");
        probe = buf.data();
        for (const char *d : {"/upper", "/work", "/merged"}) detail::MakeHostDirs(probe + d);
    } catch (const std::exception &e) {
        if (!probe.empty()) detail::RemoveHostTree(probe);
        return std::string("appliance tests cannot use their work directory ") + base + ": " +
               e.what();
    }
    std::fflush(nullptr);
    pid_t pid = detail::ForkChild();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) ::_exit(1);
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(1);
        std::string opts = "lowerdir=/,upperdir=" + probe + "/upper,workdir=" + probe + "/work";
        if (::mount("applsim-probe", (probe + "/merged").c_str(), "overlay", 0, opts.c_str()) != 0)
            ::_exit(2);
        if (::setxattr((probe + "/upper").c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0)
            ::_exit(3);
        ::_exit(0);
    }
    int wstatus = 0;
    int code = pid < 0 || ::waitpid(pid, &wstatus, 0) < 0 || !WIFEXITED(wstatus)
                   ? 1
                   : WEXITSTATUS(wstatus);
    detail::RemoveHostTree(probe);
    if (code == 1) return "appliance tests need mount and IPC namespaces (unshare)";
    if (code == 2)
        return "appliance tests cannot mount an overlay of / with its upper layer in " + base;
    if (code == 3) return "appliance tests need trusted extended attributes in " + base;
    return "";
}

// What the kernel and this machine's programs offer; empty when enough.
std::string CheckHostBasics()
{
    if (::geteuid() != 0)
        return "appliance tests need root (they mount, use loop devices and namespaces)";
    std::string fs = detail::ReadHostFile("/proc/filesystems");
    if (fs.find("\toverlay\n") == std::string::npos)
        return "appliance tests need overlay file system support in the kernel";
    Fd ctl(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!ctl.ok() || ::ioctl(ctl.get(), LOOP_CTL_GET_FREE) < 0)
        return "appliance tests need loop devices (/dev/loop-control)";
    for (const char *tool : {"/sbin/mke2fs", "/sbin/debugfs"})
        if (::access(tool, X_OK) != 0)
            return std::string("appliance tests need ") + tool + " (e2fsprogs)";
    return "";
}

}  // namespace

std::string Appliance::Unsupported()
{
    static std::once_flag once;
    static std::string reason;
    std::call_once(once, [] {
        reason = CheckHostBasics();
        if (reason.empty()) reason = TryOverlay(WorkBase());
    });
    return reason;
}

std::string Appliance::WorkBase()
{
    const char *env = std::getenv("APPLSIM_WORK_BASE");
    return env && *env ? env : APPLSIM_WORK_BASE;
}

}  // namespace applsim
