// Internals shared by the simulator's source files (not for tests).
#ifndef APPLSIM_SIM_INTERNAL_H
#define APPLSIM_SIM_INTERNAL_H

#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "appliance.h"

namespace applsim {
namespace detail {

// Owns a file descriptor; closes it on every path, keeping errno.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

[[noreturn]] void Fail(const std::string &what);       // throws runtime_error
[[noreturn]] void FailErrno(const std::string &what);  // ... with strerror(errno)

// A child holds every descriptor open at its fork until it execs or exits,
// and a file that some process holds open for writing cannot be executed
// (ETXTBSY). So no fork of the simulator may fall while another of its
// threads holds a file open for writing: every fork goes through ForkChild,
// and every file the simulator writes is opened, written and closed under
// WriteGuard. Both take one lock; the child starts with it free.
pid_t ForkChild();
std::unique_lock<std::mutex> WriteGuard();

// Host-side files (the simulator's own work directory).
std::string ReadHostFile(const std::string &path);  // "" when missing
void WriteHostFile(const std::string &path, const std::string &content, mode_t mode = 0644);
void MakeHostDirs(const std::string &path, mode_t mode = 0755);
void RemoveHostTree(const std::string &path);  // never crosses mounts

// Runs a program on this machine (not inside an appliance), without a shell.
RunResult RunHost(const std::vector<std::string> &argv, const std::string &input = "");

// Reads everything from two descriptors until both reach end of file.
void DrainTwo(int outFd, int errFd, std::string *out, std::string *err);
int StatusFromWait(int wstatus);

// Filesystem images and loop devices.
void MakeExtImage(const std::string &image, long long sizeMiB, const std::string &fsType,
                  const std::string &populateDir, const std::string &label,
                  bool reservedBlocks = true);
struct LoopDevice {
    int number = -1;
    dev_t dev = 0;
    Fd fd;  // kept open by the holder: the device clears itself when it closes
    std::string image;
};
LoopDevice AttachLoop(const std::string &image);
// Detaches loop devices still backed by files under `dir` (a stale or torn-down appliance).
void DetachLoopsUnder(const std::string &dir);
// Loop devices whose backing file lies under `dir`.
std::vector<std::string> LoopsUnder(const std::string &dir);

// The holder process: builds the appliance's namespaces and mounts, chroots
// into the merged tree and serves the control socket until told to quit.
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

// Control messages (SOCK_SEQPACKET).
inline const char kMsgReady[] = "ready";
inline const char kMsgSync[] = "sync";
inline const char kMsgOk[] = "ok";
inline const char kMsgQuit[] = "quit";

// Processes of this machine.
std::string ProcStartTime(pid_t pid);         // field 22 of /proc/<pid>/stat
std::string NsOf(pid_t pid, const char *ns);  // the namespace link, "" when gone
// Processes in the mount namespace `mntNs` other than `except`; `id`, when
// given, must also match the process's /.applsim/id (a namespace of a dead
// appliance may have handed its number on to a new one).
std::vector<pid_t> PidsInNamespace(const std::string &mntNs, pid_t except,
                                   const std::string &id = "");
// Kills every process in the namespace, repeating while new ones appear.
void KillNamespace(const std::string &mntNs, pid_t except, const std::string &id = "");

// CRC-32 of IEEE 802.3 of a file, as the simulated cksum computes it.
bool CrcFile(const std::string &path, unsigned long *crc, long long *bytes);

}  // namespace detail
}  // namespace applsim

#endif  // APPLSIM_SIM_INTERNAL_H
