// The simulated appliance: runs the unchanged tool (or a test body) on this
// machine as if on an appliance. Private mount and IPC namespaces, an overlay
// of this machine's root with the appliance's own upper layer, chroot, real
// proc with a tmpfs over /proc/sys/kernel, a tmpfs /dev with loop-backed
// boot and system partitions, mounted data volumes, a captured /dev/log and
// stand-in programs with call logs.
//
// One implementation, two faces: this library (used by the GoogleTest
// support in tests/appliance/support and by the command-line front end in
// sim/vexasim/). The headers in this folder are the simulator's whole public
// face; what a description leaves alone is in sim_defaults.h.
#ifndef APPLSIM_APPLIANCE_H
#define APPLSIM_APPLIANCE_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "program_rules.h"
#include "sim_defaults.h"

namespace applsim {

// A data volume: a real file system of the given size mounted at its path.
struct VolumeDesc {
    std::string path = "/volume1";    // mount point inside the appliance
    long long sizeMiB = 64;           // size of the backing image
    std::string fsType = "ext4";      // ext4 (mkfs'ed) or tmpfs
    std::string mountOptions = "rw";  // passed to mount(8)
    std::string device;               // block device inside; empty: "/dev/md<2+index>"
};

// What the appliance is. Defaults make a normal single-disk appliance
// running an installed system, with /initrd present.
//
// The key-value maps (version, defaultsConf, conf, kernel, bootFiles,
// factoryFiles) are laid over the defaults; the value "<absent>" removes a
// default key or file.
struct ApplianceDesc {
    std::string model = kDefaultModel;  // "/proc/sys/kernel/vexa_hw_version"
    bool raid = false;                  // system partition /dev/md0 instead of /dev/sda1
    bool initrd = true;                 // false: a network install (no "/initrd")
    bool systemPartition = true;        // create and attach the system partition
    long long systemPartitionMiB = 64;
    long long bootPartitionMiB = 16;    // each of /dev/vexaboot1 and /dev/vexaboot2
    bool bootPartitionReserved = true;  // false: /dev/vexaboot2 without blocks reserved for root
    // Installed system, written to /etc.defaults/VERSION (and the same VERSION
    // inside the system partition's root). Empty map: DefaultVersion()
    // (majorversion 6, minorversion 2, buildnumber 25556, ...).
    std::map<std::string, std::string> version;
    // Keys for /etc.defaults/vexainfo.conf (defaults: unique
    // "vexa_x86_64_<model in lower case>", company_title, supportraid
    // "yes"/"no") and for /etc/vexainfo.conf (the same, then `conf`).
    std::map<std::string, std::string> defaultsConf;
    std::map<std::string, std::string> conf;
    // Kernel values under /proc/sys/kernel (file name -> content). Defaults:
    // vexa_hw_version (the model, no newline), vexa_serial,
    // vexa_custom_serial (empty), vexa_mac_addresses, vexa_internal_netif_num.
    // The install flag is a reference counter (InstallFlagCount) unless
    // kernel["vexa_install_flag"] gives a plain file's content or "<absent>".
    std::map<std::string, std::string> kernel;
    std::vector<VolumeDesc> volumes = {VolumeDesc{}};
    // Files on the boot partition (/dev/vexaboot2) and the factory partition
    // (/dev/vexaboot1), path relative to the partition's root -> content.
    // Defaults: an installed kernel, ramdisk, grub_cksum.vexa, vendor and a
    // matching checksum.vexa on the boot partition; GRUB_VER, EFI/boot/ files,
    // kernel and ramdisk on the factory partition.
    std::map<std::string, std::string> bootFiles;
    std::map<std::string, std::string> factoryFiles;
    // "/sys/class/dmi/id/bios_version" (BIOS version 12 by default; "<absent>":
    // no such file).
    std::string biosVersion = kDefaultBiosVersion;
    // A bootable installed image set: the old set's real kernel and a ramdisk
    // that loads the module built for it and prints "old set build
    // <buildnumber>" when booted (see Appliance::BootPartition), instead of
    // filler bytes. Boot and factory partitions grow to 40 MiB.
    bool bootable = false;
    // The partition and volume images sit under the disk recorder (see
    // disk_record.h and Appliance::StartDiskRecord).
    bool recordDisks = false;
    // Images to start from instead of new ones, by partition ("vexaboot1",
    // "vexaboot2", "system", "volume<index>") -> a host file, copied: the
    // disks a power cut left, say. Files the description would put on such
    // a partition are not written to it.
    std::map<std::string, std::string> diskImages;
    // A rehearsal (sim/rehearse): the running system's own files (VERSION,
    // model settings, service and package folders, /initrd) are those of the
    // system partition's image (diskImages["system"]), not the description's;
    // a file the image lacks stays absent, and so does a default stand-in
    // under /usr/vexa or /var/packages.
    bool systemFilesFromImage = false;
    // Real programs of this machine that every call of goes through a
    // recording pass-through (see Appliance::PassThrough). Paths missing on
    // this machine are skipped.
    std::vector<std::string> recordedPrograms = {
        "/bin/cp",   "/bin/mv",   "/bin/rm",  "/bin/mkdir",  "/bin/mount",     "/bin/umount",
        "/bin/sync", "/bin/grep", "/bin/sed", "/usr/bin/xz", "/usr/bin/rsync", "/bin/tar"};
};

// What a scripted program does at one call, and when (see program_rules.h).
using ProgramAnswer = StandinAnswer;
using ProgramRule = StandinRule;

// One call of a program inside the appliance, from the appliance's call log.
struct ProgramCall {
    std::string program;            // its path inside the appliance (symbolic links resolved)
    std::vector<std::string> argv;  // argv[0] as the caller gave it
    std::string cwd;                // working directory of the call
    int exitStatus = -1;            // 0..255, 128 + signal when killed; -1 when it never ended
    long pid = 0;                   // inside the appliance's PID namespace
};

// The update patch the patch builder makes. Every file a whole update may
// meet can be asked for; the defaults make an ordinary patch: VERSION (one
// build newer than the installed system, the four extract sizes), zImage,
// rd.gz, grub_cksum.vexa, grub.conf, VexaBootLoader.conf, GRUB_VER, hda1.tgz
// (an xz-compressed tar of a small root), texts/enu/strings and
// checksum.vexa (written with the simulated cksum).
struct PatchDesc {
    std::map<std::string, std::string>
        version;                 // VERSION keys over the defaults; "<absent>" removes one
    bool vender = false;         // "vender" (boot partition "vendor")
    bool packages = false;       // "packages/" with two package files
    bool indexdb = false;        // "indexdb.txz"
    bool hdpack = false;         // "vexahdpack_img.txz"
    bool sasTool = false;        // "sas_fw_upgrade_tool" (executable)
    bool noFlashUpdate = false;  // "noflashupdate"
    bool updateFactory = false;  // ".update_vexaboot1"
    bool manutil = false;        // "updater_manutil" (a recording stand-in)
    bool ubootScript = false;    // "uboot_do_upd.sh" (a recording stand-in)
    bool bios = false;           // "bios.ROM", "H2OFFT-Lx64" (a recording stand-in),
                                 // "platform.ini", "phy_alloc_0803_x64_3_10_35.ko"
    std::map<std::string, std::string> strings;  // keys of texts/enu/strings over the defaults
    std::map<std::string, std::string>
        files;                            // further files (name -> content); "<absent>" removes one
    std::set<std::string> notInChecksum;  // names left out of checksum.vexa
    std::set<std::string>
        corruptAfterChecksum;  // names with one byte changed after the list was written
    bool bootable = false;     // zImage and rd.gz are the new set's kernel and ramdisk
                               // and boot: "new set build <buildnumber>"
};

// What an armed disk fault met (Appliance::FailDiskWrite).
struct DiskWriteFault {
    size_t writes = 0;                // writes to the disk since the arming, failed ones included
    size_t failed = 0;                // writes that ended with EIO
    uint64_t offset = 0, length = 0;  // the first failed write
};

// The two bootable image sets of the boot proof: each has its own real
// kernel, a different version for each, and a ramdisk that loads a module
// built for that kernel. A kernel refuses the other set's module, so a
// kernel and ramdisk of different sets do not come up.
enum class ImageSet { kOld, kNew };

// What booting a kernel and ramdisk in a virtual machine showed.
struct BootResult {
    bool booted = false;  // the ramdisk's init ran, loaded its module and printed its line
    std::string line;     // what it printed after "APPLSIM-BOOT: " (e.g. "new set build 25557")
    // The kernel came up and ran the ramdisk's init, but refused the module
    // the ramdisk carries: kernel and ramdisk are of different sets, and the
    // appliance would not come up (booted is false).
    bool moduleRefused = false;
    // What the booted system itself said: the release of the kernel that ran
    // the ramdisk's init (its uname -r; "" when no init ran), the kernel's
    // last log line about a module it refused, its panic message ("" when it
    // did not panic).
    std::string kernelRelease;
    std::string kernelLog;
    std::string panic;
    std::string why;  // when not booted: the reason, with the console's last lines
};

// The other node of a high-availability pair, as far as the update reaches
// it: an rsync daemon with the module "vexaha_root", listening on port 874 at
// `address` in the appliance's own network (loopback). The appliance gets
// the matching client password file.
struct PartnerDesc {
    std::string address = "127.0.0.2";
    std::string password =
        "applsim-partner";  // a setting of the pair, not a secret of this machine
    std::string passwordFile = "/usr/vexa/vexaha/etc/confsync/rsync.pw";  // inside the appliance
};

// How a program is started inside the appliance.
struct RunOptions {
    std::string cwd = "/";
    bool ignoreSigchld = false;  // SIGCHLD ignored, as some services leave it (survives exec)
    uid_t effectiveUid = 0;      // non-zero: real and saved ids stay root, the effective id is this
    std::vector<std::string> environment;  // "NAME=value" entries beside PATH
};

// How a run starts the tool: from the patch directory that carries it, as
// the update service does, or by a relative path or a bare name.
struct UpdaterStart {
    enum How { kPatchPath, kRelativePath, kBareName };
    How how = kPatchPath;
    std::string patchDir =
        kDefaultPatchDir;  // where the tool is copied (kPatchPath, kRelativePath)
    std::string cwd;  // empty: the patch directory; "/volume1" (kRelativePath); "/" (kBareName)
    bool ignoreSigchld = false;            // start it with SIGCHLD ignored, as some services do
    uid_t effectiveUid = 0;                // start it with this effective user id (real id root)
    std::vector<std::string> environment;  // "NAME=value" entries beside PATH (a service's locale)
};

struct SyslogLine {
    int priority = 0;  // severity, LOG_ERR ... LOG_DEBUG
    int facility = 0;  // facility number (LOG_USER >> 3 for the default)
    std::string
        text;  // the message after the tag ("updater: ..." stripped to the message), verbatim
    std::string raw;  // the datagram as received
};

struct RunResult {
    int exitStatus = -1;  // exit status 0..255, or 128 + signal when killed
    std::string out;      // standard output
    std::string err;      // standard error
};

class Appliance {
public:
    // Empty when appliances can be created here; otherwise one line saying why
    // (not root, no overlay, no loop devices, ...). Tests skip with it.
    static std::string Unsupported();
    // Tears down what appliances of dead owners (a killed test) left behind:
    // their processes, loop devices and work directories. Done once per
    // process before the first appliance is made; callable again.
    // Returns the work directories it removed.
    static std::vector<std::string> CleanStale();
    // The directory on this machine under which appliances keep their work
    // directories.
    static std::string WorkBase();

    // Builds the appliance (throws std::runtime_error on failure). The object
    // owns every mount, loop device, namespace and directory it made and tears
    // all of them down in its destructor, even when a test failed.
    explicit Appliance(const ApplianceDesc &desc = ApplianceDesc{});
    ~Appliance();
    Appliance(const Appliance &) = delete;
    Appliance &operator=(const Appliance &) = delete;

    // Files, by their path inside the appliance.
    void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644);
    std::string ReadFile(const std::string &path) const;  // "" when missing
    bool Exists(const std::string &path) const;
    void Remove(const std::string &path);
    void MakeDir(const std::string &path, mode_t mode = 0755);
    // A symbolic link at `path` (replacing what is there) pointing to `target`.
    void Symlink(const std::string &target, const std::string &path);
    // Host path through which the appliance's file (or directory) at `path`
    // is reached from outside, for stat() and the like.
    std::string HostPath(const std::string &path) const;
    // Everything below the directory `dir` inside the appliance: path inside
    // -> size, -1 for a directory; empty when `dir` is missing.
    std::map<std::string, long long> Tree(const std::string &dir) const;

    // Programs. A program at `path` becomes a stand-in (unless it is one, or
    // a pass-through, already) that records every call in the call log and
    // answers by its rules: the first rule that matches and is not spent.
    //
    // Every call answers with this exit code and output (replaces the
    // program's "any" rules; rules for given arguments stay in front).
    void SetProgram(const std::string &path, int exitCode, const std::string &out = "");
    // Answer for calls whose arguments (argv[1..]) are exactly `args`; it
    // takes precedence over the SetProgram answer (and over cksum's own work).
    void SetProgramCall(const std::string &path, const std::vector<std::string> &args, int exitCode,
                        const std::string &out = "");
    // Replaces all rules of the program (and forgets how often they answered).
    void SetProgramRules(const std::string &path, const std::vector<ProgramRule> &rules);
    // Puts one rule in front of the program's rules.
    void AddProgramRule(const std::string &path, const ProgramRule &rule);
    // The answers in order, one per call; the last one answers every later call.
    void SetProgramSequence(const std::string &path, const std::vector<ProgramAnswer> &answers);
    // Makes the real program at `path` a recording pass-through: it still
    // runs, and each call lands in the call log with its exit status. Rules
    // may answer instead of it (a rule with runReal runs it after the rule's
    // side effects). Works for scripts too (they then run as "/bin/sh SCRIPT").
    void PassThrough(const std::string &path);
    // Installs a script-form stand-in at `path`: a program that callers may
    // also start as "/bin/sh PATH" (the patch's scripts are started so).
    void MakeScriptProgram(const std::string &path);
    // Every call of every stand-in and pass-through, in the order they started.
    std::vector<ProgramCall> CallLog() const;
    // Argument vectors (argv[0] included) of every call of one program.
    std::vector<std::vector<std::string>> Calls(const std::string &path) const;

    // Installs a sample update patch in `dir` (inside the appliance) with the
    // given VERSION keys (defaults: one build newer than the installed one).
    void InstallPatch(const std::string &dir,
                      const std::map<std::string, std::string> &version = {});
    void InstallPatchDesc(const std::string &dir, const PatchDesc &patch);

    // Runs a program inside the appliance as root in the working directory
    // `cwd`, with a cleared environment but PATH, without a terminal.
    RunResult Run(const std::vector<std::string> &argv, const std::string &cwd = "/") const;
    // Runs as Run does, started as `how` says.
    RunResult Run(const std::vector<std::string> &argv, const RunOptions &how) const;
    // Copies the tool built at <build>/updater/updater to `path` inside the
    // appliance (executable) and returns the path.
    std::string InstallUpdater(const std::string &path) const;
    // Runs that tool with `args` as the update service does: copied into the
    // patch directory and started there as "<patchDir>/updater".
    RunResult RunUpdater(const std::vector<std::string> &args,
                         const std::string &patchDir = kDefaultPatchDir) const;
    // The same, started as `start` says.
    RunResult RunUpdater(const std::vector<std::string> &args, const UpdaterStart &start) const;
    // Runs `body` in a forked child inside the appliance's namespaces and
    // root; its return value becomes the exit status (killed: 128 + signal).
    // The child ends with _exit: no atexit handlers, no test assertions
    // reported; say what went wrong through the status.
    int RunInside(const std::function<int()> &body) const;
    // Starts `body` inside the appliance without waiting; returns its pid
    // once the child is inside. Wait(pid) returns its exit status like
    // RunInside; teardown kills and reaps what was not waited for.
    pid_t Start(const std::function<int()> &body) const;
    int Wait(pid_t pid) const;

    // The boot proof. Empty when kernels can be booted here (qemu, busybox,
    // cpio and both sets' fetched kernels and modules present); otherwise one
    // line saying why.
    static std::string BootUnsupported();
    // The set's real kernel, and a ramdisk whose init loads the module built
    // for that kernel, then prints "APPLSIM-BOOT: <label>" (or, when the
    // kernel refuses the module, "APPLSIM-BOOT-REFUSED: ...") and powers off;
    // before that it prints the running kernel's release.
    static std::string BootKernel(ImageSet set = ImageSet::kOld);
    static std::string BootRamdisk(const std::string &label, ImageSet set = ImageSet::kOld);
    // The release of the set's fetched kernel (as its uname -r says it).
    static std::string BootRelease(ImageSet set);
    // Boots the kernel and ramdisk (contents) under software emulation
    // (serial console, no network, a time limit). A kernel file without a
    // boot header does not boot, without a machine started. A virtual
    // machine that fails, hangs to the limit or prints nothing is a failure
    // of the proof (an exception), never a verdict; so is a call where
    // BootUnsupported is not empty.
    static BootResult Boot(const std::string &kernel, const std::string &ramdisk);
    // Boots "zImage" and "rd.gz" as the boot partition holds them now.
    BootResult BootPartition() const;

    // Starts the high-availability partner (once the call returns it takes
    // connections); it stops with the appliance or with StopPartner.
    void StartPartner(const PartnerDesc &partner = PartnerDesc{});
    void StopPartner();
    // A file the partner received, by its path below the module's root
    // ("tmp/ha/handle_ais.sh"); "" when missing.
    std::string PartnerFile(const std::string &path) const;
    // Everything the partner received: path below the module's root (with a
    // leading "/") -> size, -1 for a directory.
    std::map<std::string, long long> PartnerTree() const;

    // What the run left behind.
    std::vector<SyslogLine> Syslog() const;  // every captured line so far (since ClearSyslog)
    void ClearSyslog();
    std::string UpdateLog() const;          // "/var/log/vexaupdate.log"
    std::string Progress() const;           // "/tmp/update.progress"
    std::string Message() const;            // "/tmp/update.message"
    int SemaphoreValue() const;             // boot lock value, -1 when the set does not exist
    int InstallFlagCount() const;           // writes of "1" minus writes of "0" so far
    std::string InstallFlagWrites() const;  // every byte written, in order
    // Contents of a file on a partition ("vexaboot1", "vexaboot2", "system"),
    // read without mounting it in the appliance; "" when missing.
    std::string PartitionFile(const std::string &partition, const std::string &path) const;
    bool PartitionHasFile(const std::string &partition, const std::string &path) const;
    // Names in a directory of a partition (without "." and ".."), sorted;
    // empty when the directory is missing.
    std::vector<std::string> PartitionDir(const std::string &partition,
                                          const std::string &dir = "/") const;
    // Every regular file of a partition (path relative to its root -> content).
    std::map<std::string, std::string> PartitionTree(const std::string &partition) const;
    // Device node path of a partition inside the appliance.
    std::string PartitionDevice(const std::string &partition) const;
    // Lines of /proc/mounts as seen inside the appliance.
    std::vector<std::string> Mounts() const;
    // Host path of a partition's image ("vexaboot1", "vexaboot2", "system").
    std::string PartitionImage(const std::string &partition) const;
    // Paths (inside the appliance) of everything the appliance's own layer
    // holds that differs from this machine's root, with a mark per entry:
    // "+" added or changed file, "d" directory, "-" removed. The simulator's
    // bookkeeping (/.applsim) is left out.
    std::vector<std::string> Changes() const;
    // What the appliance's own layer holds for each entry of Changes() (keyed
    // as Changes() lists it): its size and modification time in
    // nanoseconds, -1 each for an entry that is gone.
    struct LayerStamp {
        long long size = -1;
        long long mtimeNs = -1;
        bool operator==(const LayerStamp &o) const
        {
            return size == o.size && mtimeNs == o.mtimeNs;
        }
    };
    std::map<std::string, LayerStamp> ChangeStamps() const;
    // Processes (other than the holder) running inside the appliance now.
    std::vector<pid_t> Processes() const;
    pid_t HolderPid() const;

    // The disk record (with recordDisks): every partition and volume is
    // synced, copied as it is on its disk to <dir>/base, and from then on
    // every write and flush that reaches a disk is logged to <dir>/log in
    // order, until StopDiskRecord, which returns how many were logged.
    // Read the record with applsim::DiskLog (disk_record.h).
    void StartDiskRecord(const std::string &dir);
    size_t StopDiskRecord();

    // A failing disk (with recordDisks): every partition and volume is
    // synced, then the nth write to `partition` from now on (1-based) ends
    // with EIO; with `persistent` every later write to it too (a disk going
    // bad), else that one only (a transient error). A failed write changes
    // nothing on the disk and is not in a record. One fault is armed at a
    // time; arming again replaces it. WriteFaultReport says how it went;
    // with `disarm` the fault is taken away as well.
    void FailDiskWrite(const std::string &partition, size_t n, bool persistent);
    DiskWriteFault WriteFaultReport(bool disarm = false);

    // Where the appliance lives on this machine (upper layer, images, logs).
    const std::string &WorkDir() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Path of the tool built next to the test binaries (<build>/updater/updater).
std::string BuiltUpdaterPath();

}  // namespace applsim

#endif  // APPLSIM_APPLIANCE_H
