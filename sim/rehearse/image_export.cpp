// vexasim image: the partition images of a simulated appliance, written in
// the form a rehearsal reads (see rehearse.h), so that a newcomer can try a
// rehearsal and tests can make image sets from a description.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "disk_record.h"
#include "rehearse/image_files.h"
#include "rehearse/image_set.h"
#include "host/ext_image.h"
#include "host/host.h"
#include "host/images.h"

namespace applsim {

using detail::Fail;
using detail::FailErrno;

namespace {

// The kernel values a machine shows (the install flag is written idle, "0",
// unless the description gives it as a plain file).
const char *const kKernelValues[] = {"vexa_hw_version", "vexa_serial", "vexa_custom_serial",
                                     "vexa_mac_addresses", "vexa_internal_netif_num"};

// True when `dir` does not exist, or is a directory with no entries; a plain file, or an lstat
// failure other than ENOENT, gives false.
bool EmptyOrMissingDir(const std::string &dir)
{
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT;
    bool empty = true;
    detail::WalkTree(dir, [&](const std::string &, const struct stat &) {
        empty = false;
        return false;
    });
    // The walk finds nothing under a non-directory, so the S_ISDIR test keeps a plain file from
    // passing as empty.
    return empty && S_ISDIR(st.st_mode);
}

void CopyTree(const std::string &from, const std::string &to)
{
    // "-a" keeps modes, owners, links and times in the staged tree; "--" keeps a path that starts
    // with '-' from being read as an option. On failure cp's stderr goes into the message.
    RunResult r = detail::RunHost({"/bin/cp", "-a", "--", from, to});
    if (r.exitStatus != 0) Fail("cannot copy " + from + ": " + r.err);
}

// A file system image of `sizeMiB` holding the host directory `stage`.
void MakeImageOf(const std::string &image, long long sizeMiB, const std::string &fsType,
                 const std::string &stage)
{
    detail::MakeExtImage(image, sizeMiB, fsType, stage, "");
}

}  // namespace

// Requires `dir` to be empty or missing. It writes the two boot partitions as sparse copies, a
// system image built from a staged tree, one image per data volume, and a kernel/ folder.
// ReadImageSet reads this same layout back. Staging happens under WorkDir()/export, which is
// cleared first and removed at the end.
void ExportImages(const Appliance &a, const ApplianceDesc &desc, const std::string &dir)
{
    if (!EmptyOrMissingDir(dir)) Fail(dir + " is not empty: the images go into a new folder");
    detail::MakeHostDirs(dir, 0755);
    // Reading the partitions' trees flushes what reached their devices.
    for (const char *part : {"vexaboot1", "vexaboot2"}) {
        (void)a.PartitionDir(part);
        CopySparseFile(a.PartitionImage(part), dir + "/" + part + ".img");
    }

    // The system partition: what the simulator put on it, with the running
    // system's own files as the appliance holds them.
    const std::string scratch = a.WorkDir() + "/export";
    const std::string stage = scratch + "/system";
    // Clears a stage left by an earlier export, so no stale files reach the new image.
    detail::RemoveHostTree(scratch);
    detail::MakeHostDirs(stage, 0755);
    // Without a system partition the stage starts empty and holds only the system's own paths
    // copied below.
    if (desc.systemPartition) {
        (void)a.PartitionDir("system");
        detail::ImageDump(a.PartitionImage("system"), "/", stage);
        detail::RemoveHostTree(stage + "/lost+found");
    }
    // Each of the system's own paths that exists in the appliance replaces its dumped copy. lstat
    // is used, so a dangling symlink still counts. The parent is created first because cp will not
    // create it: for "/etc/x", stage/etc is made, then host/etc/x is copied to stage/etc/x.
    for (size_t i = 0; i < kSystemOwnPathCount; ++i) {
        const std::string path = kSystemOwnPaths[i];
        struct stat st;
        if (::lstat(a.HostPath(path).c_str(), &st) != 0) continue;
        detail::RemoveHostTree(stage + path);
        detail::MakeHostDirs((stage + path).substr(0, (stage + path).rfind('/')), 0755);
        CopyTree(a.HostPath(path), stage + path);
    }
    // The name follows the RAID flag, since ReadImageSet accepts exactly one of md0.img and
    // sda1.img.
    MakeImageOf(dir + (desc.raid ? "/md0.img" : "/sda1.img"), desc.systemPartitionMiB, "ext4",
                stage);

    // The data volumes, each a new image of its files (a mounted one is
    // never copied block by block).
    for (const VolumeDesc &v : desc.volumes) {
        // compare() is nonzero on a mismatch. So tmpfs volumes, paths not starting with "/volume",
        // and a bare "/volume" are all skipped.
        if (v.fsType == "tmpfs" || v.path.compare(0, 7, "/volume") || v.path.size() < 8) continue;
        const std::string number = v.path.substr(7);
        // "/volume12" gives number "12" and volume12.img; "/volume1a" has a non-digit and is
        // skipped.
        if (number.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string volStage = scratch + "/volume" + number;
        CopyTree(a.HostPath(v.path), volStage);
        detail::RemoveHostTree(volStage + "/lost+found");
        MakeImageOf(dir + "/volume" + number + ".img", v.sizeMiB, v.fsType, volStage);
    }

    // The kernel values, as the machine shows them.
    detail::MakeHostDirs(dir + "/kernel", 0755);
    // The machine's values come first, read from the appliance's /proc/sys/kernel, and only where
    // present.
    for (const char *name : kKernelValues) {
        const std::string path = std::string("/proc/sys/kernel/") + name;
        if (a.Exists(path)) detail::WriteHostFile(dir + "/kernel/" + name, a.ReadFile(path));
    }
    // The description's own entries are written afterwards, so for a name in both, its value is
    // the last one written. hostname, the install flag and entries marked kAbsent are not written
    // here.
    for (const auto &k : desc.kernel) {
        if (k.first == "vexa_install_flag" || k.first == "hostname" || k.second == kAbsent)
            continue;
        detail::WriteHostFile(dir + "/kernel/" + k.first, k.second);
    }
    // A flag the description lacks is written idle as "0\n"; one marked kAbsent gets no file; any
    // other value is written as given. FillDesc drops a "0" flag again when the set is read back.
    auto flag = desc.kernel.find("vexa_install_flag");
    if (flag == desc.kernel.end())
        detail::WriteHostFile(dir + "/kernel/vexa_install_flag", "0\n");
    else if (flag->second != kAbsent)
        detail::WriteHostFile(dir + "/kernel/vexa_install_flag", flag->second);
    detail::RemoveHostTree(scratch);
}

namespace {

// What `vexasim image` makes: an appliance's description, its patch and files.
struct ImageOptions {
    std::string dir;
    ApplianceDesc desc;
    PatchDesc patch;
    std::string patchDir;
    std::vector<std::pair<std::string, std::string>> files;
    // Set by the first --volume so that only that one clears the description's default volumes;
    // later ones append.
    bool volumesGiven = false;
};

// "PATH:MIB[:FS]" of --volume.
VolumeDesc ParseVolume(const std::string &text)
{
    // "/volume1:1024" gives path "/volume1" and 1024 MiB with the default file system type.
    // "/volume2:2048:ext2" also sets ext2. A size that is not a number becomes 0 through atoll,
    // and a trailing colon leaves the type unset.
    size_t c1 = text.find(':');
    if (c1 == std::string::npos) Fail("--volume PATH:MIB[:FS]");
    size_t c2 = text.find(':', c1 + 1);
    VolumeDesc vol;
    vol.path = text.substr(0, c1);
    vol.sizeMiB =
        std::atoll(text.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1).c_str());
    if (c2 != std::string::npos && c2 + 1 < text.size()) vol.fsType = text.substr(c2 + 1);
    return vol;
}

// One option (with its value taken by `value`); false when it is unknown.
bool ImageOption(const std::string &opt, const std::function<std::string()> &value, ImageOptions *o)
{
    // Splits at the first '=', so a value may itself contain '='; text without '=' fails.
    auto keyValue = [&](std::map<std::string, std::string> *into) {
        std::string kv = value();
        size_t eq = kv.find('=');
        if (eq == std::string::npos) Fail(opt + " KEY=VALUE");
        (*into)[kv.substr(0, eq)] = kv.substr(eq + 1);
    };
    // Each of these options adds one KEY=VALUE to the map it names.
    const std::map<std::string, std::map<std::string, std::string> *> maps = {
        {"--version", &o->desc.version},     {"--kernel", &o->desc.kernel},
        {"--conf", &o->desc.conf},           {"--defaults-conf", &o->desc.defaultsConf},
        {"--boot-file", &o->desc.bootFiles}, {"--factory-file", &o->desc.factoryFiles},
        {"--patch-key", &o->patch.version}};
    if (maps.count(opt)) {
        keyValue(maps.at(opt));
    } else if (opt == "--model") {
        o->desc.model = value();
    } else if (opt == "--raid") {
        o->desc.raid = true;
    } else if (opt == "--network-install") {
        o->desc.initrd = false;
    } else if (opt == "--bootable") {
        // Sets both flags, so the appliance and its patch agree on booting.
        o->desc.bootable = o->patch.bootable = true;
    } else if (opt == "--system-mib") {
        o->desc.systemPartitionMiB = std::atoll(value().c_str());
    } else if (opt == "--boot-mib") {
        o->desc.bootPartitionMiB = std::atoll(value().c_str());
    } else if (opt == "--patch") {
        o->patchDir = value();
    } else if (opt == "--file") {
        std::map<std::string, std::string> one;
        keyValue(&one);
        // The one-entry map yields the pair (appliance path, contents) that ImageMain writes.
        o->files.emplace_back(*one.begin());
    } else if (opt == "--volume") {
        if (!o->volumesGiven) o->desc.volumes.clear();
        o->volumesGiven = true;
        o->desc.volumes.push_back(ParseVolume(value()));
    } else {
        return false;
    }
    return true;
}

bool ParseImageOptions(int argc, char **argv, ImageOptions *o)
{
    // argv[0] here is the output folder, not the program name. The argc test runs first, so
    // argv[0] is never read when there are no arguments.
    if (argc < 1 || argv[0][0] == '-') {
        std::fprintf(stderr, "vexasim image: the folder to write the images into comes first\n%s",
                     kRehearseUsage);
        return false;
    }
    o->dir = argv[0];
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        // Consumes the next argument by advancing `i`, so the loop does not treat a value as an
        // option; it fails if the option is last.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Fail(opt + " needs a value");
            return argv[++i];
        };
        if (!ImageOption(opt, value, o)) {
            std::fprintf(stderr, "vexasim image: unknown option %s\n%s", opt.c_str(),
                         kRehearseUsage);
            return false;
        }
    }
    return true;
}

// The images written, with their sizes.
void ListImages(const std::string &dir)
{
    detail::WalkTree(dir, [](const std::string &rel, const struct stat &st) {
        // `rel` starts with '/': rel[1] == '.' skips hidden names, and +1 drops the slash. Sizes
        // are truncated, so a 1.5 MiB image shows as 1 MiB.
        if (rel[1] == '.') return false;
        if (S_ISDIR(st.st_mode))
            std::printf("  %s/\n", rel.c_str() + 1);
        else
            std::printf("  %-14s %lld MiB\n", rel.c_str() + 1,
                        static_cast<long long>(st.st_size >> 20));
        return false;
    });
}

}  // namespace

int ImageMain(int argc, char **argv)
{
    ImageOptions o;
    if (!ParseImageOptions(argc, argv, &o)) return kSimFailed;
    ApplianceDesc &desc = o.desc;
    // Sizes and the folder are checked before an appliance is built, so a bad call leaves nothing
    // behind.
    if (desc.systemPartitionMiB < 1 || desc.bootPartitionMiB < 1) Fail("sizes are in MiB, from 1");
    if (!EmptyOrMissingDir(o.dir)) Fail(o.dir + " is not empty: the images go into a new folder");
    std::string why = Appliance::Unsupported();
    if (!why.empty()) Fail(why);
    if (desc.bootable && !Appliance::BootUnsupported().empty()) {
        std::printf("no boot proof here (%s): the images hold filler bytes\n",
                    Appliance::BootUnsupported().c_str());
        // When booting cannot be proven here, both flags are turned off together and the run goes
        // on.
        desc.bootable = o.patch.bootable = false;
    }
    Appliance a(desc);
    if (!o.patchDir.empty()) a.InstallPatchDesc(o.patchDir, o.patch);
    // Files are written after the patch is installed, so a --file path shared with the patch ends
    // with the --file contents.
    for (const auto &f : o.files) a.WriteFile(f.first, f.second);
    ExportImages(a, desc, o.dir);
    std::printf("images of a %s appliance in %s:\n", desc.model.c_str(), o.dir.c_str());
    ListImages(o.dir);
    return 0;
}

}  // namespace applsim
