// Processes of this machine, found by their namespaces: what tears down an
// appliance, a dead owner's included.
#ifndef APPLSIM_HOST_PROCESSES_H
#define APPLSIM_HOST_PROCESSES_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace applsim {
namespace detail {

// Inside every appliance: the path of its work directory on this machine.
inline const char kIdFile[] = "/.applsim/id";

std::string ProcStartTime(pid_t pid);         // field 22 of /proc/<pid>/stat
std::string NsOf(pid_t pid, const char *ns);  // the namespace link, "" when gone
// Processes in the mount namespace `mntNs` other than `except`; `id`, when
// given, must also match the process's kIdFile (a namespace of a dead
// appliance may have handed its number on to a new one).
std::vector<pid_t> PidsInNamespace(const std::string &mntNs, pid_t except,
                                   const std::string &id = "");
// Kills every process in the namespace, repeating while new ones appear.
void KillNamespace(const std::string &mntNs, pid_t except, const std::string &id = "");

}  // namespace detail
}  // namespace applsim

#endif  // APPLSIM_HOST_PROCESSES_H
