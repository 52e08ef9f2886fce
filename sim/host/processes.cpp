// Processes of this machine, found by their namespaces.
#include "host/processes.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "host/host.h"

namespace applsim {
namespace detail {

std::string ProcStartTime(pid_t pid)
{
    std::string stat = ReadHostFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return "";
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    // Field 22 (starttime) is the 20th after the command name.
    for (int i = 0; i < 20 && rest >> field; ++i) {
    }
    return field;
}

std::string NsOf(pid_t pid, const char *ns)
{
    char buf[64];
    std::string link = "/proc/" + std::to_string(pid) + "/ns/" + ns;
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// `id`, when given, must also match the process's /.applsim/id: a namespace
// of a dead appliance may have handed its number on to a new one.
std::vector<pid_t> PidsInNamespace(const std::string &mntNs, pid_t except, const std::string &id)
{
    std::vector<pid_t> pids;
    if (mntNs.empty()) return pids;
    DIR *d = ::opendir("/proc");
    if (!d) return pids;
    while (struct dirent *e = ::readdir(d)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end || pid <= 0 || pid == except) continue;
        if (NsOf(static_cast<pid_t>(pid), "mnt") != mntNs) continue;
        if (!id.empty() && ReadHostFile("/proc/" + std::to_string(pid) + "/root" + kIdFile) != id)
            continue;
        pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return pids;
}

// Kills every process in the namespace, repeating while new ones appear
// (a dying shell's children); gives up after a few seconds.
void KillNamespace(const std::string &mntNs, pid_t except, const std::string &id)
{
    for (int round = 0; round < 200; ++round) {
        std::vector<pid_t> pids = PidsInNamespace(mntNs, except, id);
        if (pids.empty()) return;
        for (pid_t p : pids) (void)::kill(p, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace detail
}  // namespace applsim
