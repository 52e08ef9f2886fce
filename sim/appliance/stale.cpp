// Appliances whose owner died (a crashed or killed test): found by their
// work directories and torn down by the next owner.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "appliance.h"
#include "host/host.h"
#include "host/images.h"
#include "host/processes.h"

namespace applsim {

namespace {

// Work directories of appliances whose owner died (a crashed or killed test)
// are torn down by the next one: their leftover processes killed, loop
// devices detached, files removed.
std::vector<std::string> CleanStaleWorkDirs()
{
    std::string base = Appliance::WorkBase();
    DIR *d = ::opendir(base.c_str());
    if (!d) return {};
    std::vector<std::string> stale;
    while (struct dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string dir = base + "/" + e->d_name;
        std::istringstream owner(detail::ReadHostFile(dir + "/owner"));
        long pid = 0;
        std::string start;
        if (!(owner >> pid >> start)) {
            struct stat st;
            // A directory being created has no owner file for a moment.
            if (::stat(dir.c_str(), &st) == 0 && st.st_mtime > ::time(nullptr) - 60) continue;
        } else if (detail::ProcStartTime(static_cast<pid_t>(pid)) == start) {
            continue;
        }
        stale.push_back(dir);
    }
    ::closedir(d);
    for (const std::string &dir : stale) {
        std::string ns = detail::ReadHostFile(dir + "/mntns");
        if (!ns.empty()) detail::KillNamespace(ns, -1, dir);
        // The partner runs outside the appliance's mounts; it is known by its
        // configuration in the work directory.
        long partner = std::atol(detail::ReadHostFile(dir + "/partner.pid").c_str());
        std::string cmdline =
            partner > 0 ? detail::ReadHostFile("/proc/" + std::to_string(partner) + "/cmdline")
                        : "";
        if (cmdline.find(dir + "/partner/") != std::string::npos)
            (void)::kill(static_cast<pid_t>(partner), SIGKILL);
        detail::DetachLoopsUnder(dir);
        // A disk recorder whose file system is gone ends by itself.
        (void)::umount2((dir + "/disks").c_str(), MNT_DETACH);
        detail::RemoveHostTree(dir);
    }
    return stale;
}

}  // namespace

std::vector<std::string> Appliance::CleanStale()
{
    return CleanStaleWorkDirs();
}

}  // namespace applsim
