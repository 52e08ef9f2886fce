// The simulated appliance's creation: its work directory and upper layer,
// its images and loop devices, and the holder with its namespaces; then the
// appliance's own files and programs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <cstring>

#include "appliance.h"
#include "appliance/appliance_impl.h"
#include "disk_record.h"
#include "host/processes.h"
#include "rehearse/image_set.h"

namespace applsim {

using detail::Fail;
using detail::FailErrno;
using detail::Fd;
using detail::Relative;

namespace {

// Creates the directory in the upper layer and marks it opaque with the overlay xattr, so an
// overlay mount over this layer hides whatever lies at that path below. The chmod runs after
// creation so the exact mode holds, special bits included (01777 for /tmp), even if the directory
// already existed.
void MarkOpaque(const std::string &dir, mode_t mode)
{
    detail::MakeHostDirs(dir, mode);
    if (::chmod(dir.c_str(), mode) != 0) FailErrno("chmod " + dir);
    if (::setxattr(dir.c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0)
        FailErrno("opaque " + dir);
}

// The appliance's own directories start from its description, not from
// this machine: they are opaque in the upper layer, so nothing of this
// machine's shows through (a log file left here, another system's
// configuration, packages).
const char *const kOwnDirs[] = {"/tmp",      "/run",          "/var/log", "/etc.defaults",
                                "/usr/vexa", "/var/packages", "/.vexa",   "/sys"};

}  // namespace

// Returns the path fixed at build time by APPLSIM_UPDATER_PATH.
std::string BuiltUpdaterPath()
{
    return APPLSIM_UPDATER_PATH;
}

// A reason from Unsupported() fails the construction before any work is done. If Build throws
// partway, the destructor will not run for a half-built object, so Teardown runs here on whatever
// exists and must cope with a partial Impl.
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

// The steps depend on their order. StageSystem fills versionKeys, which StageBootPartitions reads
// for the buildnumber. The images need the staged trees. AttachDisks adds device nodes to the
// holder config. OpenHolder needs the holder's pid, and WriteSystemFiles and InstallPrograms reach
// the appliance through the rootFd it opens.
void Appliance::Impl::Build()
{
    static std::once_flag cleaned;
    // CleanStale runs at most once per process, whatever the number of appliances built, and its
    // result is ignored.
    std::call_once(cleaned, [] { (void)CleanStale(); });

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
    std::string base = Appliance::WorkBase();
    detail::MakeHostDirs(base, 0700);
    std::string tmpl = base + "/a-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place and creates the directory with mode 0700, so it needs a
    // writable NUL-terminated buffer rather than the string's own storage.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) FailErrno("cannot create a work directory in " + base);
    work = buf.data();
    // The owner file holds the pid together with the process start time, a pair that identifies
    // this process better than a pid alone, which the system can reuse.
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
        // Keeps the host directory's permission bits, setuid, setgid and sticky included (07777),
        // and uses 0755 when the host has no such directory; for example, a host /var/log at 0750
        // gives an upper /var/log at 0750.
        mode_t mode = ::stat(d, &st) == 0 && S_ISDIR(st.st_mode) ? (st.st_mode & 07777) : 0755;
        if (std::strcmp(d, "/tmp") == 0) mode = 01777;
        MarkOpaque(upper + d, mode);
    }
    // Data volumes of this machine ("/volume*") are not the appliance's: its
    // own are mounted on their paths, every other one is whited out.
    if (DIR *d = ::opendir("/")) {
        while (struct dirent *e = ::readdir(d)) {
            // Any root entry whose name starts with "volume" matches, "volumeUSB1" as well as
            // "volume1". With host /volume1 and /volume2 and one described volume at "/volume1",
            // only /volume2 gets a whiteout (a 0/0 character device).
            if (std::strncmp(e->d_name, "volume", 6) != 0) continue;
            bool described = false;
            for (const VolumeDesc &v : desc.volumes)
                described = described || Relative(v.path) == e->d_name;
            if (described) continue;
            std::string whiteout = upper + "/" + e->d_name;
            if (::mknod(whiteout.c_str(), S_IFCHR | 0000, makedev(0, 0)) != 0)
                FailErrno("whiteout " + whiteout);
        }
        ::closedir(d);
    }
    // Described volume paths become opaque directories, so nothing of the host shows at a mount
    // point even when its name does not start with "volume".
    for (const VolumeDesc &v : desc.volumes) MarkOpaque(upper + "/" + Relative(v.path), 0755);
}

std::string Appliance::Impl::MakeImages(const std::string &stage, long long bootMiB)
{
    std::string img = work + "/img";
    // A given image (the disks a power cut left) takes the place of a new one.
    auto makeImage = [&](const std::string &partition, long long sizeMiB, const std::string &fsType,
                         const std::string &populateDir) {
        // Images are keyed by partition name in `images`, which AttachDisks and the recorder later
        // use.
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
    // Volume images are named by their index in desc.volumes, and a tmpfs volume keeps its index:
    // volumes {tmpfs, ext4} give only "volume1".
    for (size_t i = 0; i < desc.volumes.size(); ++i)
        if (desc.volumes[i].fsType != "tmpfs")
            makeImage("volume" + std::to_string(i), desc.volumes[i].sizeMiB, desc.volumes[i].fsType,
                      "");
    // A given image whose name matched no partition is reported only after the other images have
    // been made or copied.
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

std::vector<detail::LoopDevice> Appliance::Impl::AttachDisks(const std::string &diskDir,
                                                             detail::HolderConfig *cfg)
{
    std::vector<detail::LoopDevice> loops;
    // Each partition gets one loop device, and every listed node name becomes a device entry for
    // that same loop.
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
            // The default device counts from md2, so volume 0 gets /dev/md2. substr(5) drops
            // "/dev/", leaving the node name "md2".
            hv.device = v.device.empty() ? "/dev/md" + std::to_string(2 + i) : v.device;
            if (hv.device.compare(0, 5, "/dev/") != 0)
                Fail("volume device must be under /dev: " + hv.device);
            attach(name, {hv.device.substr(5)});
        }
        // tmpfs volumes are passed on too, with an empty device and no loop.
        cfg->volumes.push_back(hv);
    }
    return loops;
}

void Appliance::Impl::StartHolder(detail::HolderConfig &cfg, std::vector<detail::LoopDevice> loops)
{
    // The loop descriptors go into keepFds before the holder starts, so the holder's setup sees
    // them.
    for (const detail::LoopDevice &loop : loops) cfg.keepFds.push_back(loop.fd.get());
    pid_t parent = ::getpid();
    holderChild.Start([&](int ctl) { detail::HolderMain(cfg, ctl, parent); });
    holder = holderChild.Pid();
    // The holder keeps the loop devices open; ours go, so that the devices
    // clear themselves when the holder and its mounts are gone.
    loops.clear();
}

void Appliance::Impl::WaitForHolder()
{
    // The holder's ready message carries init's pid as text. atol gives 0 for text that is not a
    // number.
    std::string pid = holderChild.WaitReady(60000, "the appliance did not come up in time",
                                            "the appliance's holder died while setting up");
    init = static_cast<pid_t>(std::atol(pid.c_str()));
}

void Appliance::Impl::OpenHolder()
{
    std::string proc = "/proc/" + std::to_string(holder);
    // Handles are opened through /proc/<holder>. For the pid namespace, pid_for_children is the
    // one that new children of the holder enter, which can differ from the holder's own.
    rootFd = Fd(::open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    mntNsFd = Fd(::open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    ipcNsFd = Fd(::open((proc + "/ns/ipc").c_str(), O_RDONLY | O_CLOEXEC));
    utsNsFd = Fd(::open((proc + "/ns/uts").c_str(), O_RDONLY | O_CLOEXEC));
    netNsFd = Fd(::open((proc + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
    pidNsFd = Fd(::open((proc + "/ns/pid_for_children").c_str(), O_RDONLY | O_CLOEXEC));
    if (!rootFd.ok() || !mntNsFd.ok() || !ipcNsFd.ok() || !utsNsFd.ok() || !netNsFd.ok() ||
        !pidNsFd.ok())
        FailErrno("cannot reach the appliance's holder");
    // The mount namespace id is also written to work/mntns next to the owner file.
    mntNs = detail::NsOf(holder, "mnt");
    detail::WriteHostFile(work + "/mntns", mntNs);
}

}  // namespace applsim
