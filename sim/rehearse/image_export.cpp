// vexasim image: the partition images of a simulated appliance, written in
// the form a rehearsal reads (see rehearse.h), so that a newcomer can try a
// rehearsal and tests can make image sets from a description.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disk_record.h"
#include "rehearse/image_files.h"
#include "rehearse/rehearse.h"
#include "sim_internal.h"

namespace applsim {

using detail::Fail;
using detail::FailErrno;

namespace {

constexpr int kSimFailed = 125;

// The kernel values a machine shows (the install flag is written idle, "0",
// unless the description gives it as a plain file).
const char *const kKernelValues[] = {"vexa_hw_version", "vexa_serial", "vexa_custom_serial",
                                     "vexa_mac_addresses", "vexa_internal_netif_num"};

bool EmptyOrMissingDir(const std::string &dir)
{
    DIR *d = ::opendir(dir.c_str());
    if (!d) return errno == ENOENT;
    bool empty = true;
    while (struct dirent *e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) empty = false;
    ::closedir(d);
    return empty;
}

void CopyTree(const std::string &from, const std::string &to)
{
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
    detail::RemoveHostTree(scratch);
    detail::MakeHostDirs(stage, 0755);
    if (desc.systemPartition) {
        (void)a.PartitionDir("system");
        DumpImagePath(a.PartitionImage("system"), "/", stage);
        detail::RemoveHostTree(stage + "/lost+found");
    }
    for (size_t i = 0; i < kSystemOwnPathCount; ++i) {
        const std::string path = kSystemOwnPaths[i];
        struct stat st;
        if (::lstat(a.HostPath(path).c_str(), &st) != 0) continue;
        detail::RemoveHostTree(stage + path);
        detail::MakeHostDirs((stage + path).substr(0, (stage + path).rfind('/')), 0755);
        CopyTree(a.HostPath(path), stage + path);
    }
    MakeImageOf(dir + (desc.raid ? "/md0.img" : "/sda1.img"), desc.systemPartitionMiB, "ext4",
                stage);

    // The data volumes, each a new image of its files (a mounted one is
    // never copied block by block).
    for (const VolumeDesc &v : desc.volumes) {
        if (v.fsType == "tmpfs" || v.path.compare(0, 7, "/volume") || v.path.size() < 8) continue;
        const std::string number = v.path.substr(7);
        if (number.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string volStage = scratch + "/volume" + number;
        CopyTree(a.HostPath(v.path), volStage);
        detail::RemoveHostTree(volStage + "/lost+found");
        MakeImageOf(dir + "/volume" + number + ".img", v.sizeMiB, v.fsType, volStage);
    }

    // The kernel values, as the machine shows them.
    detail::MakeHostDirs(dir + "/kernel", 0755);
    for (const char *name : kKernelValues) {
        const std::string path = std::string("/proc/sys/kernel/") + name;
        if (a.Exists(path)) detail::WriteHostFile(dir + "/kernel/" + name, a.ReadFile(path));
    }
    for (const auto &k : desc.kernel) {
        if (k.first == "vexa_install_flag" || k.first == "hostname" || k.second == "<absent>")
            continue;
        detail::WriteHostFile(dir + "/kernel/" + k.first, k.second);
    }
    auto flag = desc.kernel.find("vexa_install_flag");
    if (flag == desc.kernel.end())
        detail::WriteHostFile(dir + "/kernel/vexa_install_flag", "0\n");
    else if (flag->second != "<absent>")
        detail::WriteHostFile(dir + "/kernel/vexa_install_flag", flag->second);
    detail::RemoveHostTree(scratch);
}

int ImageMain(int argc, char **argv)
{
    if (argc < 1 || argv[0][0] == '-') {
        std::fprintf(stderr, "vexasim image: the folder to write the images into comes first\n%s",
                     kRehearseUsage);
        return kSimFailed;
    }
    const std::string dir = argv[0];
    ApplianceDesc desc;
    PatchDesc patch;
    std::string patchDir;
    std::vector<std::pair<std::string, std::string>> files;
    bool volumesGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Fail(opt + " needs a value");
            return argv[++i];
        };
        auto keyValue = [&](std::map<std::string, std::string> *into) {
            std::string kv = value();
            size_t eq = kv.find('=');
            if (eq == std::string::npos) Fail(opt + " KEY=VALUE");
            (*into)[kv.substr(0, eq)] = kv.substr(eq + 1);
        };
        if (opt == "--model") {
            desc.model = value();
        } else if (opt == "--raid") {
            desc.raid = true;
        } else if (opt == "--network-install") {
            desc.initrd = false;
        } else if (opt == "--bootable") {
            desc.bootable = patch.bootable = true;
        } else if (opt == "--version") {
            keyValue(&desc.version);
        } else if (opt == "--kernel") {
            keyValue(&desc.kernel);
        } else if (opt == "--conf") {
            keyValue(&desc.conf);
        } else if (opt == "--defaults-conf") {
            keyValue(&desc.defaultsConf);
        } else if (opt == "--boot-file") {
            keyValue(&desc.bootFiles);
        } else if (opt == "--factory-file") {
            keyValue(&desc.factoryFiles);
        } else if (opt == "--patch-key") {
            keyValue(&patch.version);
        } else if (opt == "--system-mib") {
            desc.systemPartitionMiB = std::atoll(value().c_str());
        } else if (opt == "--boot-mib") {
            desc.bootPartitionMiB = std::atoll(value().c_str());
        } else if (opt == "--patch") {
            patchDir = value();
        } else if (opt == "--file") {
            std::map<std::string, std::string> one;
            keyValue(&one);
            files.emplace_back(*one.begin());
        } else if (opt == "--volume") {
            std::string text = value(), path, size, fs;
            size_t c1 = text.find(':');
            if (c1 == std::string::npos) Fail("--volume PATH:MIB[:FS]");
            path = text.substr(0, c1);
            size_t c2 = text.find(':', c1 + 1);
            size = text.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1);
            if (c2 != std::string::npos) fs = text.substr(c2 + 1);
            VolumeDesc vol;
            vol.path = path;
            vol.sizeMiB = std::atoll(size.c_str());
            if (!fs.empty()) vol.fsType = fs;
            if (!volumesGiven) desc.volumes.clear();
            volumesGiven = true;
            desc.volumes.push_back(vol);
        } else {
            std::fprintf(stderr, "vexasim image: unknown option %s\n%s", opt.c_str(),
                         kRehearseUsage);
            return kSimFailed;
        }
    }
    if (desc.systemPartitionMiB < 1 || desc.bootPartitionMiB < 1) Fail("sizes are in MiB, from 1");
    if (!EmptyOrMissingDir(dir)) Fail(dir + " is not empty: the images go into a new folder");
    std::string why = Appliance::Unsupported();
    if (!why.empty()) Fail(why);
    if (desc.bootable && !Appliance::BootUnsupported().empty()) {
        std::printf("no boot proof here (%s): the images hold filler bytes\n",
                    Appliance::BootUnsupported().c_str());
        desc.bootable = patch.bootable = false;
    }
    Appliance a(desc);
    if (!patchDir.empty()) a.InstallPatchDesc(patchDir, patch);
    for (const auto &f : files) a.WriteFile(f.first, f.second);
    ExportImages(a, desc, dir);
    std::printf("images of a %s appliance in %s:\n", desc.model.c_str(), dir.c_str());
    DIR *d = ::opendir(dir.c_str());
    std::vector<std::string> names;
    while (d && (errno = 0, true)) {
        struct dirent *e = ::readdir(d);
        if (!e) break;
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    if (d) ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        struct stat st;
        if (::stat((dir + "/" + name).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            std::printf("  %s/\n", name.c_str());
        else
            std::printf("  %-14s %lld MiB\n", name.c_str(),
                        static_cast<long long>(st.st_size >> 20));
    }
    return 0;
}

}  // namespace applsim
