// The appliance's default content, laid under what its description gives:
// the installed system's version and configuration, the boot and factory
// partitions' files, the kernel values, and the running system's files.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "appliance.h"
#include "appliance/appliance_impl.h"
#include "appliance/content.h"
#include "host/processes.h"
#include "patch/patch.h"

namespace applsim {

using detail::KeyValueText;
using detail::Overlay;
using detail::Relative;

namespace {

std::string Lower(std::string s)
{
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void WriteTree(const std::string &root, const std::map<std::string, std::string> &files)
{
    for (const auto &f : files) {
        std::string path = root + "/" + Relative(f.first);
        detail::MakeHostDirs(path.substr(0, path.rfind('/')));
        detail::WriteHostFile(path, f.second);
    }
}

}  // namespace

std::map<std::string, std::string> Appliance::Impl::StageSystem(const std::string &stage)
{
    versionKeys = Overlay(DefaultVersion(), desc.version);
    std::map<std::string, std::string> infoDefaults = {{"unique", UniqueForModel(desc.model)},
                                                       {"company_title", kDefaultCompanyTitle},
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
    std::string kernel = detail::Filler(96 * 1024, 1), ramdisk = detail::Filler(64 * 1024, 2);
    long long bootMiB = desc.bootPartitionMiB;
    if (desc.bootable) {
        kernel = BootKernel(ImageSet::kOld);
        ramdisk = BootRamdisk("old set build " + versionKeys["buildnumber"], ImageSet::kOld);
        bootMiB = std::max(bootMiB, 40LL);  // a real kernel and its ramdisk
    }
    std::map<std::string, std::string> boot = {{"zImage", kernel},
                                               {"rd.gz", ramdisk},
                                               {"grub_cksum.vexa", kInstalledGrubCksum},
                                               {"vendor", kInstalledVendor}};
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
    std::map<std::string, std::string> factory = DefaultFactoryFiles();
    factory["zImage"] = kernel;
    factory["rd.gz"] = ramdisk;
    factory = Overlay(factory, desc.factoryFiles);
    WriteTree(stage + "/vexaboot1", factory);
    return bootMiB;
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
    cfg.hostname = "vexa-" + Lower(desc.model);
    for (char &c : cfg.hostname)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
    std::map<std::string, std::string> kernelValues = DefaultKernelValues();
    kernelValues["vexa_hw_version"] = desc.model;
    kernelValues["hostname"] = cfg.hostname + "\n";
    kernelValues = Overlay(kernelValues, desc.kernel);
    // The install flag is the kernel's reference count: a FIFO the holder
    // reads, unless a test gives a plain file or asks for none.
    auto flag = desc.kernel.find("vexa_install_flag");
    cfg.installFlagFifo = flag == desc.kernel.end();
    cfg.kernel = kernelValues;
    // Test binaries are reached at their build paths; when the build lives
    // on another file system than "/", it is bound in, read-only.
    struct stat rootSt, buildSt;
    if (::stat("/", &rootSt) == 0 && ::stat(APPLSIM_BUILD_DIR, &buildSt) == 0 &&
        rootSt.st_dev != buildSt.st_dev)
        cfg.hostBinds.push_back(APPLSIM_BUILD_DIR);
    return cfg;
}

void Appliance::Impl::WriteSystemFiles(const std::map<std::string, std::string> &confKeys)
{
    Write(detail::kIdFile, work, 0644);
    // The running system's files (a rehearsal's came from its system image).
    if (!desc.systemFilesFromImage) {
        Write("/etc.defaults/VERSION", KeyValueText(versionKeys), 0644);
        Write("/etc.defaults/vexainfo.conf", KeyValueText(defaultsConfKeys), 0644);
        Write("/etc/vexainfo.conf", KeyValueText(confKeys), 0644);
        if (desc.initrd) MakeDirs("/initrd", 0755);
    }
    if (desc.biosVersion != kAbsent)
        Write("/sys/class/dmi/id/bios_version", desc.biosVersion, 0444);
}

}  // namespace applsim
