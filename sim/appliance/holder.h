// The holder process of a simulated appliance: builds the appliance's
// namespaces and mounts, chroots into the merged tree and serves its
// control socket (a helper child, host/helper_child.h) until told to quit.
#ifndef APPLSIM_APPLIANCE_HOLDER_H
#define APPLSIM_APPLIANCE_HOLDER_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace applsim {
namespace detail {

// Asks the holder to store what it has collected (syslog, install flag);
// it answers kMsgOk.
inline const char kMsgSync[] = "sync";

struct DeviceNode {
    std::string name;  // below /dev, e.g. "vexaboot2" or "sda1"
    dev_t dev = 0;
};
struct HolderVolume {
    std::string path;
    std::string device;  // "/dev/..." inside the appliance; empty for tmpfs
    std::string fsType;
    std::string options;
    long long sizeMiB = 0;
};
struct HolderConfig {
    std::string workDir;
    std::string hostname;  // of the appliance's UTS namespace
    std::string rootDir;   // merged tree (mount point of the overlay)
    std::string upperDir;
    std::string ovlWorkDir;
    std::string syslogFile;
    std::string flagFile;
    std::map<std::string, std::string> kernel;  // files under /proc/sys/kernel
    bool installFlagFifo = true;
    std::vector<DeviceNode> devices;
    std::vector<HolderVolume> volumes;
    std::vector<std::string> hostBinds;  // host directories bound at the same path, read-only
    std::vector<int> keepFds;            // the loop devices: kept open for the appliance's life
};
// Answers the owner with "ready <pid>" (the host pid of the first process
// of the appliance's PID namespace) or "error: <why>".
[[noreturn]] void HolderMain(const HolderConfig &cfg, int ctlFd, pid_t parent);

}  // namespace detail
}  // namespace applsim

#endif  // APPLSIM_APPLIANCE_HOLDER_H
