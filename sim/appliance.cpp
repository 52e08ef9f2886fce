// The simulated appliance's life: whether appliances can be made here, its
// creation (images, loop devices, the holder with its namespaces, the
// appliance's own state and programs) and its teardown, and the clean-up of
// appliances whose owner died.
#include "appliance.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "appliance_impl.h"
#include "disk_record.h"
#include "rehearse/rehearse.h"

namespace applsim {

using detail::Fail;
using detail::FailErrno;
using detail::Fd;
using detail::kAbsent;
using detail::KeyValueText;
using detail::kIdFile;
using detail::Overlay;
using detail::Relative;

namespace detail {

// Reads a process's start time from /proc/<pid>/stat; paired with the pid, it tells a live owner
// from a reused pid. The search starts at the last ')' because the command name may itself hold
// spaces or parentheses. The text after ") " begins at the state field. An unreadable file or one
// with no ')' gives an empty string.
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

// Returns the text of the /proc namespace link, which names the namespace, or an empty string when
// the link cannot be read. One byte of the buffer is held back.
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
    // NsOf gives an empty string for processes it cannot read, so an empty namespace text would
    // match exactly those processes; it yields no pids instead.
    if (mntNs.empty()) return pids;
    DIR *d = ::opendir("/proc");
    if (!d) return pids;
    while (struct dirent *e = ::readdir(d)) {
        char *end = nullptr;
        // Non-numeric /proc entries leave *end on a non-NUL character and are skipped, as is the
        // pid given as `except`.
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end || pid <= 0 || pid == except) continue;
        if (NsOf(static_cast<pid_t>(pid), "mnt") != mntNs) continue;
        // The id file is read through the process's own root, that is, as seen inside its mount
        // namespace.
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
    // At most 200 rounds with a 10 ms pause each, roughly two seconds plus scan time. It returns
    // as soon as a scan finds nobody.
    for (int round = 0; round < 200; ++round) {
        std::vector<pid_t> pids = PidsInNamespace(mntNs, except, id);
        if (pids.empty()) return;
        for (pid_t p : pids) (void)::kill(p, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace detail

namespace {

// A non-empty APPLSIM_WORK_BASE in the environment overrides the built-in base; an empty one is
// ignored.
std::string WorkBase()
{
    const char *env = std::getenv("APPLSIM_WORK_BASE");
    return env && *env ? env : APPLSIM_WORK_BASE;
}

// Work directories of appliances whose owner died (a crashed or killed test)
// are torn down by the next one: their leftover processes killed, loop
// devices detached, files removed.
std::vector<std::string> CleanStaleWorkDirs()
{
    // The owner file holds "pid starttime". A directory counts as alive only while that pid still
    // runs with the same start time, so a reused pid does not keep a dead appliance's directory.
    std::string base = WorkBase();
    DIR *d = ::opendir(base.c_str());
    if (!d) return {};
    std::vector<std::string> stale;
    while (struct dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string dir = base + "/" + e->d_name;
        std::istringstream owner(detail::ReadHostFile(dir + "/owner"));
        long pid = 0;
        std::string start;
        // Without a readable owner line, a directory changed in the last 60 seconds is left alone;
        // an older one is stale.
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
        // The mntns file is written by OpenHolder. The directory path is passed as the id because
        // WriteSystemFiles stores the work path in kIdFile, and -1 excludes no pid.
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
        // The loops are detached and the disks mount is dropped before the tree is removed.
        detail::DetachLoopsUnder(dir);
        // A disk recorder whose file system is gone ends by itself.
        (void)::umount2((dir + "/disks").c_str(), MNT_DETACH);
        detail::RemoveHostTree(dir);
    }
    return stale;
}

std::string Lower(std::string s)
{
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Creates the directory and sets its mode explicitly, since an existing directory keeps its old
// mode. The trusted.overlay.opaque attribute hides the lower layer's entries under it.
void MarkOpaque(const std::string &dir, mode_t mode)
{
    detail::MakeHostDirs(dir, mode);
    if (::chmod(dir.c_str(), mode) != 0) FailErrno("chmod " + dir);
    if (::setxattr(dir.c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0)
        FailErrno("opaque " + dir);
}

// Deterministic filler for images that only need to be distinct.
std::string PseudoRandom(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x & 0xff);
    }
    return s;
}

// The appliance's own directories start from its description, not from
// this machine: they are opaque in the upper layer, so nothing of this
// machine's shows through (a log file left here, another system's
// configuration, packages).
const char *const kOwnDirs[] = {"/tmp",      "/run",          "/var/log", "/etc.defaults",
                                "/usr/vexa", "/var/packages", "/.vexa",   "/sys"};

// Each key is made relative and written under root, with its parent directories created first, for
// example "etc/x.conf" → root/etc/x.conf.
void WriteTree(const std::string &root, const std::map<std::string, std::string> &files)
{
    for (const auto &f : files) {
        std::string path = root + "/" + Relative(f.first);
        detail::MakeHostDirs(path.substr(0, path.rfind('/')));
        detail::WriteHostFile(path, f.second);
    }
}

}  // namespace

// Works out the reason once per process and caches it; an empty result means appliances can be
// made. Checks run in order: root, overlay support, a free loop device, the e2fsprogs tools, then
// a real namespace and overlay probe in a child.
std::string Appliance::Unsupported()
{
    static std::once_flag once;
    static std::string reason;
    std::call_once(once, [] {
        if (::geteuid() != 0) {
            reason = "appliance tests need root (they mount, use loop devices and namespaces)";
            return;
        }
        std::string fs = detail::ReadHostFile("/proc/filesystems");
        // Lines of /proc/filesystems read "nodev\toverlay", so the tab and newline match the exact
        // name and not a longer one.
        if (fs.find("\toverlay\n") == std::string::npos) {
            reason = "appliance tests need overlay file system support in the kernel";
            return;
        }
        Fd ctl(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
        // Asking for a free loop device proves both that the control node works and that a device
        // can be had.
        if (!ctl.ok() || ::ioctl(ctl.get(), LOOP_CTL_GET_FREE) < 0) {
            reason = "appliance tests need loop devices (/dev/loop-control)";
            return;
        }
        for (const char *tool : {"/sbin/mke2fs", "/sbin/debugfs"}) {
            if (::access(tool, X_OK) != 0) {
                reason = std::string("appliance tests need ") + tool + " (e2fsprogs)";
                return;
            }
        }
        // The real thing, once: namespaces and an overlay of "/" whose upper
        // layer lies where appliances keep theirs (which must not itself be
        // an overlay, for instance).
        std::string base = WorkBase(), probe;
        try {
            detail::MakeHostDirs(base, 0700);
            std::string tmpl = base + "/probe-XXXXXX";
            std::vector<char> buf(tmpl.begin(), tmpl.end());
            buf.push_back('\0');
            // mkdtemp rewrites its template in place, so it needs a writable, NUL-ended buffer
            // rather than the string.
            if (!::mkdtemp(buf.data())) FailErrno("mkdtemp");
            probe = buf.data();
            for (const char *d : {"/upper", "/work", "/merged"}) detail::MakeHostDirs(probe + d);
        } catch (const std::exception &e) {
            reason = std::string("appliance tests cannot use their work directory ") + base + ": " +
                     e.what();
            if (!probe.empty()) detail::RemoveHostTree(probe);
            return;
        }
        // Flushing stdio before the fork keeps buffered output from being written by both
        // processes.
        std::fflush(nullptr);
        pid_t pid = detail::ForkChild();
        // The child unshares so its mounts never touch this process. Making "/" recursively
        // private keeps the overlay from spreading to the host. Exit codes 1, 2 and 3 name the
        // failing step.
        if (pid == 0) {
            if (::unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) ::_exit(1);
            if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(1);
            std::string opts = "lowerdir=/,upperdir=" + probe + "/upper,workdir=" + probe + "/work";
            if (::mount("applsim-probe", (probe + "/merged").c_str(), "overlay", 0, opts.c_str()) !=
                0)
                ::_exit(2);
            if (::setxattr((probe + "/upper").c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0)
                ::_exit(3);
            ::_exit(0);
        }
        int wstatus = 0;
        // A failed fork, a failed wait or an abnormal end counts as code 1. Code 0 leaves the
        // reason empty.
        int code = pid < 0 || ::waitpid(pid, &wstatus, 0) < 0 || !WIFEXITED(wstatus)
                       ? 1
                       : WEXITSTATUS(wstatus);
        // The probe overlay lived only in the child's namespace, so the directory can be removed
        // right away.
        detail::RemoveHostTree(probe);
        if (code == 1)
            reason = "appliance tests need mount and IPC namespaces (unshare)";
        else if (code == 2)
            reason = "appliance tests cannot mount an overlay of / with its upper layer in " + base;
        else if (code == 3)
            reason = "appliance tests need trusted extended attributes in " + base;
    });
    return reason;
}

std::vector<std::string> Appliance::CleanStale()
{
    return CleanStaleWorkDirs();
}

std::string Appliance::WorkBase()
{
    return applsim::WorkBase();
}

std::string BuiltUpdaterPath()
{
    return APPLSIM_UPDATER_PATH;
}

// Throws via Fail when the host cannot run appliances. If Build throws, the noexcept Teardown
// undoes whatever was reached before the exception is rethrown.
Appliance::Appliance(const ApplianceDesc &desc) : impl_(new Impl)
{
    std::string why = Unsupported();
    if (!why.empty()) Fail(why);
    impl_->desc = desc;
    try {
        impl_->Build();
    } catch (...) {
        impl_->Teardown();
        throw;
    }
}

Appliance::~Appliance()
{
    impl_->Teardown();
}

const std::string &Appliance::WorkDir() const
{
    return impl_->work;
}

// Stale work directories are cleared once per process, before the first build. The order is fixed:
// images need staged files, the loops need images, and the holder takes over the loops. OpenHolder
// reads the holder's namespaces only after its ready message, and files inside are written only
// once the holder is reachable.
void Appliance::Impl::Build()
{
    static std::once_flag cleaned;
    std::call_once(cleaned, [] { (void)CleanStaleWorkDirs(); });

    MakeWorkDir();
    MakeUpperLayer();
    std::string stage = work + "/stage";
    std::map<std::string, std::string> confKeys = StageSystem(stage);
    long long bootMiB = StageBootPartitions(stage);
    std::string diskDir = MakeImages(stage, bootMiB);
    if (desc.systemFilesFromImage)
        StageSystemFilesFromImage(images.at("system"), upper, stage + "/image-system");
    detail::HolderConfig cfg = MakeHolderConfig();
    std::vector<detail::LoopDevice> loops = AttachDisks(diskDir, &cfg);
    StartHolder(cfg, std::move(loops));
    WaitForHolder();
    OpenHolder();
    WriteSystemFiles(confKeys);
    InstallPrograms();
}

void Appliance::Impl::MakeWorkDir()
{
    std::string base = WorkBase();
    detail::MakeHostDirs(base, 0700);
    std::string tmpl = base + "/a-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) FailErrno("cannot create a work directory in " + base);
    work = buf.data();
    // Writes the "pid starttime" line that CleanStaleWorkDirs checks.
    detail::WriteHostFile(work + "/owner", std::to_string(::getpid()) + " " +
                                               detail::ProcStartTime(::getpid()) + "\n");
    upper = work + "/upper";
    root = work + "/root";
    for (const char *d : {"/upper", "/ovlwork", "/root", "/img", "/stage"})
        detail::MakeHostDirs(work + d, 0755);
}

void Appliance::Impl::MakeUpperLayer()
{
    for (const char *d : kOwnDirs) {
        struct stat st;
        // Keeps the host directory's permission bits, including sticky and setuid bits, or 0755
        // when it is missing; /tmp is always 01777.
        mode_t mode = ::stat(d, &st) == 0 && S_ISDIR(st.st_mode) ? (st.st_mode & 07777) : 0755;
        if (std::strcmp(d, "/tmp") == 0) mode = 01777;
        MarkOpaque(upper + d, mode);
    }
    // Data volumes of this machine ("/volume*") are not the appliance's: its
    // own are mounted on their paths, every other one is whited out.
    if (DIR *d = ::opendir("/")) {
        while (struct dirent *e = ::readdir(d)) {
            // Host entries named "volume..." are compared against each described volume's
            // Relative(path); for example, "/volume1" becomes "volume1".
            if (std::strncmp(e->d_name, "volume", 6) != 0) continue;
            bool described = false;
            for (const VolumeDesc &v : desc.volumes)
                described = described || Relative(v.path) == e->d_name;
            if (described) continue;
            std::string whiteout = upper + "/" + e->d_name;
            // A 0/0 character device is overlayfs's whiteout, so the host's entry disappears from
            // the merged view.
            if (::mknod(whiteout.c_str(), S_IFCHR | 0000, makedev(0, 0)) != 0)
                FailErrno("whiteout " + whiteout);
        }
        ::closedir(d);
    }
    // Described volumes are opaque, so any host content under the same path stays hidden.
    for (const VolumeDesc &v : desc.volumes) MarkOpaque(upper + "/" + Relative(v.path), 0755);
}

std::map<std::string, std::string> Appliance::Impl::StageSystem(const std::string &stage)
{
    versionKeys = Overlay({{"majorversion", "6"},
                           {"minorversion", "2"},
                           {"productversion", "6.2.4"},
                           {"buildphase", "GM"},
                           {"buildnumber", "25556"},
                           {"smallfixnumber", "0"},
                           {"builddate", "2023/06/01"},
                           {"buildtime", "12:00:00"}},
                          desc.version);
    // The configuration keys are built in layers: infoDefaults, then desc.defaultsConf on top of
    // them, then desc.conf on top of that. The same maps are later written into the running system
    // by WriteSystemFiles.
    std::map<std::string, std::string> infoDefaults = {
        {"unique", "vexa_x86_64_" + Lower(desc.model)},
        {"company_title", "Vexa"},
        {"supportraid", desc.raid ? "yes" : "no"}};
    defaultsConfKeys = Overlay(infoDefaults, desc.defaultsConf);
    std::map<std::string, std::string> confKeys = Overlay(defaultsConfKeys, desc.conf);

    WriteTree(stage + "/system", {{"etc.defaults/VERSION", KeyValueText(versionKeys)},
                                  {"etc.defaults/vexainfo.conf", KeyValueText(defaultsConfKeys)},
                                  {"etc/vexainfo.conf", KeyValueText(confKeys)}});
    return confKeys;
}

long long Appliance::Impl::StageBootPartitions(const std::string &stage)
{
    // The default kernel and ramdisk are 96 KiB and 64 KiB of filler, with seeds 1 and 2 so that
    // they differ. A bootable appliance gets real ones, and its boot images grow to at least 40
    // MiB.
    std::string kernel = PseudoRandom(96 * 1024, 1), ramdisk = PseudoRandom(64 * 1024, 2);
    long long bootMiB = desc.bootPartitionMiB;
    if (desc.bootable) {
        kernel = BootKernel(ImageSet::kOld);
        ramdisk = BootRamdisk("old set build " + versionKeys["buildnumber"], ImageSet::kOld);
        bootMiB = std::max(bootMiB, 40LL);  // a real kernel and its ramdisk
    }
    std::string grubCksum = "# boot loader checksums of the installed system\n";
    std::map<std::string, std::string> boot = {{"zImage", kernel},
                                               {"rd.gz", ramdisk},
                                               {"grub_cksum.vexa", grubCksum},
                                               {"vendor", "vendor data\n"}};
    // The check runs before the test's files are overlaid. When the test brings no checksum list,
    // one is generated afterwards, so it covers any replaced zImage or rd.gz, with seeds 7, 8 and
    // 9 for the files present.
    bool bootListGiven = desc.bootFiles.count("checksum.vexa") > 0;
    boot = Overlay(boot, desc.bootFiles);
    WriteTree(stage + "/vexaboot2", boot);
    if (!bootListGiven) {
        std::string list;
        uint32_t seed = 7;
        for (const char *name : {"zImage", "rd.gz", "grub_cksum.vexa"})
            if (boot.count(name)) list += detail::ChecksumLine(stage + "/vexaboot2", name, seed++);
        detail::WriteHostFile(stage + "/vexaboot2/checksum.vexa", list);
    }
    std::map<std::string, std::string> factory =
        Overlay({{"GRUB_VER", "GRUB_VERSION=\"2\"\n"},
                 {"EFI/boot/VexaBootLoader.conf", "timeout 3\ndefault 0\n"},
                 {"EFI/boot/grub.conf", "menuentry \"Orvane\" {\n}\n"},
                 {"zImage", kernel},
                 {"rd.gz", ramdisk}},
                desc.factoryFiles);
    // The factory partition carries the same kernel and ramdisk as the boot partition.
    WriteTree(stage + "/vexaboot1", factory);
    return bootMiB;
}

std::string Appliance::Impl::MakeImages(const std::string &stage, long long bootMiB)
{
    std::string img = work + "/img";
    // A given image (the disks a power cut left) takes the place of a new one.
    auto makeImage = [&](const std::string &partition, long long sizeMiB, const std::string &fsType,
                         const std::string &populateDir) {
        // Records each image path in `images`, then copies a given image or builds a new one. Only
        // vexaboot2 passes desc.bootPartitionReserved as the last argument; every other partition
        // passes true.
        images[partition] = img + "/" + partition + ".img";
        auto given = desc.diskImages.find(partition);
        if (given != desc.diskImages.end())
            CopySparseFile(given->second, images[partition]);
        else
            detail::MakeExtImage(images[partition], sizeMiB, fsType, populateDir, "",
                                 partition != "vexaboot2" || desc.bootPartitionReserved);
    };
    makeImage("vexaboot1", bootMiB, "ext2", stage + "/vexaboot1");
    makeImage("vexaboot2", bootMiB, "ext2", stage + "/vexaboot2");
    if (desc.systemPartition)
        makeImage("system", desc.systemPartitionMiB, "ext4", stage + "/system");
    // Images are named by index in desc.volumes and tmpfs volumes get none. With volumes {tmpfs,
    // ext4}, only volume1.img exists.
    for (size_t i = 0; i < desc.volumes.size(); ++i)
        if (desc.volumes[i].fsType != "tmpfs")
            makeImage("volume" + std::to_string(i), desc.volumes[i].sizeMiB, desc.volumes[i].fsType,
                      "");
    // A given image whose name matches no made partition, such as "volume0" for a tmpfs volume, is
    // an error.
    for (const auto &given : desc.diskImages)
        if (!images.count(given.first))
            Fail("no partition \"" + given.first + "\" to start from an image");
    // With the recorder, the loop devices reach the images through it.
    std::string diskDir = img;
    if (desc.recordDisks) {
        std::vector<std::string> names;
        for (const auto &image : images) names.push_back(image.first);
        StartRecorder(names);
        diskDir = work + "/disks";
    }
    return diskDir;
}

detail::HolderConfig Appliance::Impl::MakeHolderConfig() const
{
    detail::HolderConfig cfg;
    cfg.workDir = work;
    cfg.rootDir = root;
    cfg.upperDir = upper;
    cfg.ovlWorkDir = work + "/ovlwork";
    cfg.syslogFile = work + "/syslog";
    cfg.flagFile = work + "/install_flag";
    // The host name is "vexa-" plus the lower-cased model, with every character other than a
    // letter, a digit or '-' turned into '-'; for example, "AB_12+" gives "vexa-ab-12-".
    cfg.hostname = "vexa-" + Lower(desc.model);
    for (char &c : cfg.hostname)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
    std::map<std::string, std::string> kernelValues =
        Overlay({{"vexa_hw_version", desc.model},
                 {"vexa_serial", "2040PCN012345\n"},
                 {"vexa_custom_serial", ""},
                 {"vexa_mac_addresses", "0011329a4b01\n0011329a4b02\n"},
                 {"vexa_internal_netif_num", "2\n"},
                 {"hostname", cfg.hostname + "\n"}},
                desc.kernel);
    // The install flag is the kernel's reference count: a FIFO the holder
    // reads, unless a test gives a plain file or asks for none.
    auto flag = desc.kernel.find("vexa_install_flag");
    // A FIFO is used only when the test's kernel values have no vexa_install_flag entry at all.
    cfg.installFlagFifo = flag == desc.kernel.end();
    cfg.kernel = kernelValues;
    // Test binaries are reached at their build paths; when the build lives
    // on another file system than "/", it is bound in, read-only.
    struct stat rootSt, buildSt;
    // Comparing st_dev tells whether the build directory sits on the same file system as "/".
    if (::stat("/", &rootSt) == 0 && ::stat(APPLSIM_BUILD_DIR, &buildSt) == 0 &&
        rootSt.st_dev != buildSt.st_dev)
        cfg.hostBinds.push_back(APPLSIM_BUILD_DIR);
    return cfg;
}

std::vector<detail::LoopDevice> Appliance::Impl::AttachDisks(const std::string &diskDir,
                                                             detail::HolderConfig *cfg)
{
    std::vector<detail::LoopDevice> loops;
    // Each partition gets a loop device on diskDir/<partition>.img, and its number is recorded.
    // Every node name is paired with that loop's device in cfg->devices, so sda and sda1 share one
    // loop.
    auto attach = [&](const std::string &partition, std::vector<std::string> nodes) {
        loops.push_back(detail::AttachLoop(diskDir + "/" + partition + ".img"));
        loopNumbers[partition] = loops.back().number;
        for (const std::string &n : nodes) cfg->devices.push_back({n, loops.back().dev});
    };
    attach("vexaboot1", {"vexaboot1"});
    attach("vexaboot2", {"vexaboot2"});
    if (desc.systemPartition)
        attach("system", desc.raid ? std::vector<std::string>{"md0"}
                                   : std::vector<std::string>{"sda", "sda1"});
    for (size_t i = 0; i < desc.volumes.size(); ++i) {
        const VolumeDesc &v = desc.volumes[i];
        detail::HolderVolume hv;
        hv.path = v.path;
        hv.fsType = v.fsType;
        hv.options = v.mountOptions;
        hv.sizeMiB = v.sizeMiB;
        if (v.fsType != "tmpfs") {
            std::string name = "volume" + std::to_string(i);
            // The default device is /dev/md(2+i), so the second volume gets /dev/md3. Its node
            // name is the path with "/dev/" removed.
            hv.device = v.device.empty() ? "/dev/md" + std::to_string(2 + i) : v.device;
            if (hv.device.compare(0, 5, "/dev/") != 0)
                Fail("volume device must be under /dev: " + hv.device);
            attach(name, {hv.device.substr(5)});
        }
        // tmpfs volumes are still listed for the holder, only without a device.
        cfg->volumes.push_back(hv);
    }
    return loops;
}

void Appliance::Impl::StartHolder(detail::HolderConfig &cfg, std::vector<detail::LoopDevice> loops)
{
    // The loop fds are listed in keepFds for the holder.
    for (const detail::LoopDevice &loop : loops) cfg.keepFds.push_back(loop.fd.get());
    int sv[2];
    // SEQPACKET keeps message boundaries, so each recv in WaitForHolder gets one whole message.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) FailErrno("socketpair");
    Fd parentEnd(sv[0]), childEnd(sv[1]);
    pid_t parent = ::getpid();
    std::fflush(nullptr);
    pid_t pid = detail::ForkChild();
    if (pid < 0) FailErrno("fork");
    // The child closes the parent's end and runs HolderMain on its own end.
    if (pid == 0) {
        parentEnd.reset();
        detail::HolderMain(cfg, childEnd.get(), parent);
    }
    holder = pid;
    // Closing our copy of the child's end leaves the holder as its only owner, so the holder's
    // death shows up as a zero-length recv.
    childEnd.reset();
    ctl = std::move(parentEnd);
    // The holder keeps the loop devices open; ours go, so that the devices
    // clear themselves when the holder and its mounts are gone.
    loops.clear();
}

void Appliance::Impl::WaitForHolder()
{
    // Waits up to 60 seconds. The answer must start with kMsgReady and a space, followed by the
    // init pid; any other text is reported as the failure itself.
    struct pollfd pfd = {ctl.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 60000) <= 0) Fail("the appliance did not come up in time");
    char msg[4096];
    ssize_t n = ::recv(ctl.get(), msg, sizeof msg, 0);
    if (n <= 0) Fail("the appliance's holder died while setting up");
    std::string answer(msg, static_cast<size_t>(n));
    std::string ready = std::string(detail::kMsgReady) + " ";
    if (answer.compare(0, ready.size(), ready) != 0) Fail(answer);
    init = static_cast<pid_t>(std::atol(answer.c_str() + ready.size()));
}

void Appliance::Impl::OpenHolder()
{
    std::string proc = "/proc/" + std::to_string(holder);
    rootFd = Fd(::open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    mntNsFd = Fd(::open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    ipcNsFd = Fd(::open((proc + "/ns/ipc").c_str(), O_RDONLY | O_CLOEXEC));
    utsNsFd = Fd(::open((proc + "/ns/uts").c_str(), O_RDONLY | O_CLOEXEC));
    netNsFd = Fd(::open((proc + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
    // pid_for_children is opened so that processes started later land in the appliance's PID
    // namespace.
    pidNsFd = Fd(::open((proc + "/ns/pid_for_children").c_str(), O_RDONLY | O_CLOEXEC));
    if (!rootFd.ok() || !mntNsFd.ok() || !ipcNsFd.ok() || !utsNsFd.ok() || !netNsFd.ok() ||
        !pidNsFd.ok())
        FailErrno("cannot reach the appliance's holder");
    mntNs = detail::NsOf(holder, "mnt");
    // The namespace text saved here lets a later CleanStale find and kill this appliance's
    // processes.
    detail::WriteHostFile(work + "/mntns", mntNs);
}

void Appliance::Impl::WriteSystemFiles(const std::map<std::string, std::string> &confKeys)
{
    // kIdFile holds the work directory path, which CleanStaleWorkDirs passes as the id to match
    // processes against.
    Write(kIdFile, work, 0644);
    // The running system's files (a rehearsal's came from its system image).
    if (!desc.systemFilesFromImage) {
        Write("/etc.defaults/VERSION", KeyValueText(versionKeys), 0644);
        Write("/etc.defaults/vexainfo.conf", KeyValueText(defaultsConfKeys), 0644);
        Write("/etc/vexainfo.conf", KeyValueText(confKeys), 0644);
        if (desc.initrd) MakeDirs("/initrd", 0755);
    }
    // kAbsent means the test wants no BIOS version file.
    if (desc.biosVersion != kAbsent)
        Write("/sys/class/dmi/id/bios_version", desc.biosVersion, 0444);
}

// Every step checks its own state, so Teardown works on a half-built appliance and when called
// twice; any exception is swallowed. The holder is excluded from KillNamespace so it can be asked
// to quit before being killed.
void Appliance::Impl::Teardown() noexcept
{
    try {
        // The PID namespace's first process going takes every process of
        // the appliance with it; the rest of the mount namespace's own
        // (children of ours that joined it) are killed one by one.
        if (init > 0) (void)::kill(init, SIGKILL);
        if (partner > 0) {
            (void)::kill(partner, SIGKILL);
            (void)WaitPid(partner);
            partner = -1;
        }
        if (!mntNs.empty()) detail::KillNamespace(mntNs, holder);
        for (pid_t p : started) {
            (void)::kill(p, SIGKILL);
            (void)WaitPid(p);
        }
        started.clear();
        if (holder > 0) {
            // MSG_NOSIGNAL keeps a holder that is already gone from raising SIGPIPE here. The
            // holder then gets 300 polls of 10 ms, about three seconds, before SIGKILL.
            if (ctl.ok())
                (void)::send(ctl.get(), detail::kMsgQuit, std::strlen(detail::kMsgQuit),
                             MSG_NOSIGNAL);
            ctl.reset();
            int wstatus = 0;
            bool gone = false;
            for (int i = 0; i < 300 && !gone; ++i) {
                pid_t r = ::waitpid(holder, &wstatus, WNOHANG);
                // Any wait error other than EINTR means there is nothing left to wait for.
                gone = r == holder || (r < 0 && errno != EINTR);
                if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!gone) {
                (void)::kill(holder, SIGKILL);
                (void)WaitPid(holder);
            }
            holder = -1;
        }
        // Our handles keep the namespaces (and so the mounts) alive.
        rootFd.reset();
        mntNsFd.reset();
        ipcNsFd.reset();
        utsNsFd.reset();
        netNsFd.reset();
        pidNsFd.reset();
        if (!work.empty()) {
            // The loop devices clear themselves once the last mount is gone.
            for (int i = 0; i < 500 && !detail::LoopsUnder(work).empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            detail::DetachLoopsUnder(work);
            StopRecorder();
            detail::RemoveHostTree(work);
        }
    } catch (...) {
    }
}

}  // namespace applsim
