// The state of one simulated appliance, shared by the files that implement
// its faces: appliance/ (build.cpp and teardown.cpp: creation and teardown;
// defaults.cpp: its default content; files.cpp: files inside;
// partitions.cpp, partner.cpp), programs/ (standins.cpp: stand-ins,
// pass-throughs, call log; run.cpp: processes inside; syslog.cpp), patch/
// (install.cpp) and disks/ (appliance_disks.cpp: the recorder's owner side).
#ifndef APPLSIM_APPLIANCE_IMPL_H
#define APPLSIM_APPLIANCE_IMPL_H

#include <sys/types.h>

#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "appliance/holder.h"
#include "host/helper_child.h"
#include "host/host.h"
#include "host/images.h"
#include "program_rules.h"

namespace applsim {
namespace detail {

constexpr key_t kBootLockKey = 0x09335808;

// Splits "/a/b/c" into {"a", "b", "c"}; "." and empty parts are dropped.
inline std::vector<std::string> Components(const std::string &path)
{
    std::vector<std::string> parts;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/'))
        if (!part.empty() && part != ".") parts.push_back(part);
    return parts;
}

inline std::string Join(const std::vector<std::string> &parts, size_t n)
{
    std::string path;
    for (size_t i = 0; i < n && i < parts.size(); ++i) path += "/" + parts[i];
    return path.empty() ? "/" : path;
}

inline std::string Relative(const std::string &path)
{
    std::string rel = Join(Components(path), SIZE_MAX).substr(1);
    return rel.empty() ? "." : rel;
}

// The script form of a stand-in for the program at `canonical`: a program
// that callers may also start as "/bin/sh PATH" (the patch's scripts are
// started so).
std::string StandinScript(const std::string &canonical);

}  // namespace detail

struct Appliance::Impl {
    ApplianceDesc desc;
    std::string work, upper, root;
    detail::HelperChild holderChild{"the appliance's holder"};
    pid_t holder = -1;  // holderChild's pid while it runs
    pid_t init = -1;    // PID 1 of the appliance's PID namespace (host pid)
    detail::Fd rootFd, mntNsFd, ipcNsFd, utsNsFd, netNsFd, pidNsFd;
    pid_t partner = -1;  // the high-availability partner's daemon (host pid)
    // The disk recorder's file system, with recordDisks.
    detail::HelperChild recorder{"the disk recorder"};
    std::string mntNs;
    std::map<std::string, std::string> images;  // partition -> image
    std::map<std::string, int> loopNumbers;     // partition -> loop device number
    std::map<std::string, std::string> versionKeys;
    std::map<std::string, std::string> defaultsConfKeys;
    std::map<std::string, std::vector<StandinRule>> rules;  // canonical path -> rules
    std::set<std::string> standins;                         // canonical paths holding a stand-in
    std::set<pid_t> started;
    size_t syslogSkip = 0;
    mutable std::mutex mu;

    // --- files inside (files.cpp) ---
    detail::Fd OpenIn(const std::string &path, int flags, mode_t mode = 0) const;
    // The directory holding `path` and the last component.
    detail::Fd OpenParent(const std::string &path, std::string *leaf) const;
    // The path with every symbolic link resolved inside the appliance.
    std::string Canonical(const std::string &path) const;
    void MakeDirs(const std::string &path, mode_t mode) const;
    // Replaces whatever is at `path` with a new file, through a temporary
    // name and a rename; `fill` creates the temporary file.
    void Replace(const std::string &path, mode_t mode,
                 const std::function<void(int tmpDir, const char *tmp)> &fill) const;
    void Write(const std::string &path, const std::string &content, mode_t mode) const;
    std::string Read(const std::string &path) const;
    void RemoveAt(int dir, const std::string &name) const;
    void CopyIntoAppliance(const std::string &hostPath, const std::string &path, mode_t mode) const;

    // --- programs (programs/standins.cpp) ---
    void InstallStandin(const std::string &canonical, const char *binary);
    void InstallScriptStandin(const std::string &canonical);
    void WriteRules(const std::string &canonical);
    void EnsureStandin(const std::string &canonical);
    void MakePassThrough(const std::string &canonical);
    void InstallPrograms();

    // --- processes inside (programs/run.cpp) ---
    pid_t Fork(const std::function<int()> &body) const;
    // Runs `body` inside and returns what it returned.
    std::string Capture(const std::function<std::string()> &body) const;
    // Asks the holder to store what it has collected (syslog, install flag).
    void Sync() const;

    // --- partitions (partitions.cpp) ---
    void SyncPartition(const std::string &partition) const;
    std::string PartitionDevice(const std::string &partition) const;

    // --- the disk recorder (disks/appliance_disks.cpp) ---
    // Serves the images in <work>/img under <work>/disks, where the loop
    // devices are then attached.
    void StartRecorder(const std::vector<std::string> &names);
    std::string RecorderCommand(const std::string &cmd) const;
    void StopRecorder() noexcept;

    // --- creation (build.cpp, defaults.cpp) and teardown (teardown.cpp) ---
    void Build();
    void Teardown() noexcept;

private:
    // The steps of Build, in their order.
    // A fresh work directory, owned by this process, with its subdirectories.
    void MakeWorkDir();
    // The overlay's upper layer: the appliance's own directories and volumes
    // opaque, this machine's other data volumes whited out.
    void MakeUpperLayer();
    // Settles the installed system's version and configuration keys and
    // stages the system partition's files under `stage`; returns the keys of
    // /etc/vexainfo.conf.
    std::map<std::string, std::string> StageSystem(const std::string &stage);
    // Stages the boot and factory partitions' files (installed kernel and
    // ramdisk, checksum list, boot loader configuration) under `stage`;
    // returns the size their images need, in MiB.
    long long StageBootPartitions(const std::string &stage);
    // The partition images, made from the staged files or copied from given
    // ones; returns the directory the loop devices find them in (the disk
    // recorder's when it records).
    std::string MakeImages(const std::string &stage, long long bootMiB);
    // What the holder needs besides the disks: paths, host name, kernel
    // values, the install flag's kind, host directories bound in.
    detail::HolderConfig MakeHolderConfig() const;
    // Attaches a loop device to each image and names its device nodes and
    // volumes in `cfg`; the devices stay attached while the result lives.
    std::vector<detail::LoopDevice> AttachDisks(const std::string &diskDir,
                                                detail::HolderConfig *cfg);
    // Forks the holder, which takes over the loop devices.
    void StartHolder(detail::HolderConfig &cfg, std::vector<detail::LoopDevice> loops);
    // Waits for the holder's "ready" and learns the appliance's first process.
    void WaitForHolder();
    // Handles on the holder's root and namespaces, kept for running inside.
    void OpenHolder();
    // The running system's files inside: id, version, configuration, /initrd,
    // BIOS version.
    void WriteSystemFiles(const std::map<std::string, std::string> &confKeys);
};

}  // namespace applsim

#endif  // APPLSIM_APPLIANCE_IMPL_H
