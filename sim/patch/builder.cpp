// The patch builder: a valid update patch (version descriptor with sizes,
// kernel and ramdisk images, boot-loader files, an xz-compressed root archive,
// the extras, the patch's scripts, a BIOS image, localized texts and the
// patch's checksum list) made on this machine and copied into an appliance.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "appliance/appliance_impl.h"
#include "appliance/content.h"
#include "patch/patch.h"

namespace applsim {
namespace detail {

namespace {

// Room the unpacked tree takes: whole 4 KiB blocks per file and directory.
long long TreeKiB(const std::string &dir)
{
    long long kib = 4;
    RunResult r = RunHost({"find", dir, "-mindepth", "1", "-printf", "%s\n"});
    size_t start = 0;
    while (start < r.out.size()) {
        size_t nl = r.out.find('\n', start);
        long long size = std::atoll(r.out.substr(start, nl - start).c_str());
        kib += (size + 4095) / 4096 * 4;
        start = nl == std::string::npos ? r.out.size() : nl + 1;
    }
    return kib;
}

// xz's fastest preset: the default one sets up far larger match tables, a
// cost paid for every patch a test builds; the tool reads an xz stream
// either way.
void MakeTarXz(const std::string &archive, const std::string &dir)
{
    RunResult tar = RunHost({"tar", "-C", dir, "--use-compress-program=xz -0", "-cf", archive, "."});
    if (tar.exitStatus != 0) Fail("cannot make " + archive + ": " + tar.err);
}

// One patch in the making: where its files go, the names of its top-level
// entries, and the extract sizes its VERSION announces.
struct PatchBuild {
    const PatchDesc &patch;
    std::string stage, files;
    uint32_t seed;
    std::map<std::string, std::string> version;  // the update's version keys
    std::vector<std::string> names;
    long long rootKiB = 0, packagesKiB = 0, indexKiB = 0, hdpackKiB = 0;

    void Add(const std::string &name, const std::string &content, mode_t mode = 0644)
    {
        WriteHostFile(files + "/" + name, content, mode);
        names.push_back(name);
    }
};

// The update's version: the installed system's, one build newer.
std::map<std::string, std::string> NextVersion(const std::map<std::string, std::string> &system)
{
    std::map<std::string, std::string> version;
    for (const char *key :
         {"unique", "majorversion", "minorversion", "buildphase", "productversion"}) {
        auto it = system.find(key);
        if (it != system.end()) version[key] = it->second;
    }
    long build = std::strtol(system.count("buildnumber") ? system.at("buildnumber").c_str() : "0",
                             nullptr, 10);
    version["buildnumber"] = std::to_string(build + 1);
    version["smallfixnumber"] = "0";
    return version;
}

// The new root, "hda1.tgz": its own version descriptor (the patch's keys but
// "unique" and the extract sizes) and a little content.
void AddRootArchive(PatchBuild &b)
{
    const std::string root = b.stage + "/root";
    MakeHostDirs(root + "/etc.defaults");
    MakeHostDirs(root + "/usr/lib/vexa");
    std::map<std::string, std::string> rootVersion = b.version, given;
    rootVersion.erase("unique");
    for (const auto &kv : b.patch.version)
        if (kv.first.find("extractsize") == std::string::npos &&
            (kv.first != "unique" || kv.second == kAbsent))
            given.insert(kv);
    rootVersion = Overlay(rootVersion, given);
    WriteHostFile(root + "/etc.defaults/VERSION", KeyValueText(rootVersion));
    WriteHostFile(root + "/usr/lib/vexa/libvexa.so", Filler(48 * 1024, b.seed + 11));
    WriteHostFile(root + "/usr/lib/vexa/README", kPatchRootReadme);
    b.rootKiB = TreeKiB(root);
    MakeTarXz(b.files + "/hda1.tgz", root);
    b.names.push_back("hda1.tgz");
}

// Kernel, ramdisk and boot-loader files.
void AddBootFiles(PatchBuild &b)
{
    if (b.patch.bootable) {
        auto given = b.patch.version.find("buildnumber");
        std::string label =
            "new set build " +
            (given != b.patch.version.end() ? given->second : b.version["buildnumber"]);
        b.Add("zImage", Appliance::BootKernel(ImageSet::kNew));
        b.Add("rd.gz", Appliance::BootRamdisk(label, ImageSet::kNew));
    } else {
        b.Add("zImage", Filler(192 * 1024, b.seed + 1));
        b.Add("rd.gz", Filler(128 * 1024, b.seed + 2));
    }
    b.Add("grub_cksum.vexa", kPatchGrubCksum);
    b.Add("grub.conf", kPatchGrubConf);
    b.Add("VexaBootLoader.conf", kPatchBootLoaderConf);
    b.Add("GRUB_VER", kPatchGrubVer);
}

// The optional extras: vendor file, packages, the two archives, the SAS tool
// and the flag files.
void AddExtras(PatchBuild &b)
{
    if (b.patch.vender) b.Add("vender", kPatchVender);
    if (b.patch.packages) {
        MakeHostDirs(b.files + "/packages");
        WriteHostFile(b.files + "/packages/Alpha.vpk", Filler(24 * 1024, b.seed + 21));
        WriteHostFile(b.files + "/packages/Beta.vpk", Filler(12 * 1024, b.seed + 22));
        b.packagesKiB = TreeKiB(b.files + "/packages");
        b.names.push_back("packages");
    }
    auto archive = [&](const char *name, const char *content, uint32_t s, long long *kib) {
        std::string dir = b.stage + "/" + name + ".d";
        MakeHostDirs(dir);
        WriteHostFile(dir + "/" + content, Filler(16 * 1024, s));
        *kib = TreeKiB(dir);
        MakeTarXz(b.files + "/" + name, dir);
        b.names.push_back(name);
    };
    if (b.patch.indexdb) archive("indexdb.txz", "index.db", b.seed + 31, &b.indexKiB);
    if (b.patch.hdpack) archive("vexahdpack_img.txz", "hdpack.img", b.seed + 32, &b.hdpackKiB);
    if (b.patch.sasTool) b.Add("sas_fw_upgrade_tool", "#!/bin/sh\necho sas firmware tool\n", 0755);
    if (b.patch.noFlashUpdate) b.Add("noflashupdate", "");
    if (b.patch.updateFactory) b.Add(".update_vexaboot1", "");
}

// The patch's scripts (recording stand-ins, naming themselves by where the
// patch will lie) and the BIOS files.
void AddScriptsAndBios(PatchBuild &b, const std::string &installDir)
{
    std::string dir = installDir == "/" ? "" : installDir;
    auto script = [&](const char *name) { b.Add(name, StandinScript(dir + "/" + name), 0755); };
    if (b.patch.manutil) script("updater_manutil");
    if (b.patch.ubootScript) script("uboot_do_upd.sh");
    if (b.patch.bios) {
        b.Add("bios.ROM", Filler(64 * 1024, b.seed + 41));
        b.Add("platform.ini", "[Platform]\nFlashAll=1\n");
        b.Add("phy_alloc_0803_x64_3_10_35.ko", Filler(8 * 1024, b.seed + 42));
        script("H2OFFT-Lx64");
    }
}

// "texts/enu/strings" and the patch's VERSION with its extract sizes.
void AddTextsAndVersion(PatchBuild &b)
{
    MakeHostDirs(b.files + "/texts/enu");
    WriteHostFile(b.files + "/texts/enu/strings",
                  KeyValueText(Overlay(DefaultPatchStrings(), b.patch.strings)));
    b.names.push_back("texts");
    std::map<std::string, std::string> version = b.version;
    version["extractsize"] = std::to_string(b.rootKiB);
    version["packageextractsize"] = std::to_string(b.packagesKiB);
    version["indexdbextractsize"] = std::to_string(b.indexKiB);
    version["vexahdpackimgextractsize"] = std::to_string(b.hdpackKiB);
    WriteHostFile(b.files + "/VERSION", KeyValueText(Overlay(version, b.patch.version)));
}

// The description's further files, over or instead of what is there.
void ApplyFiles(PatchBuild &b)
{
    for (const auto &f : b.patch.files) {
        std::string path = b.files + "/" + f.first;
        if (f.second == kAbsent) {
            RemoveHostTree(path);
            b.names.erase(std::remove(b.names.begin(), b.names.end(), f.first), b.names.end());
            continue;
        }
        MakeHostDirs(path.substr(0, path.rfind('/')));
        WriteHostFile(path, f.second);
        std::string top = f.first.substr(0, f.first.find('/'));
        if (std::find(b.names.begin(), b.names.end(), top) == b.names.end()) b.names.push_back(top);
    }
}

// The checksum list: every regular file of the patch but the list itself
// has its line (unless left out); then the files asked to be corrupted
// after it get one byte changed.
void AddChecksumList(PatchBuild &b)
{
    std::string list;
    uint32_t n = 0;
    for (const std::string &name : b.names) {
        struct stat st;
        if (name == "checksum.vexa" || b.patch.notInChecksum.count(name)) continue;
        if (::lstat((b.files + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        list += ChecksumLine(b.files, name, b.seed * 31 + ++n);
    }
    list += ChecksumTotals(list);
    WriteHostFile(b.files + "/checksum.vexa", list);
    b.names.push_back("checksum.vexa");
    for (const std::string &name : b.patch.corruptAfterChecksum) {
        std::string path = b.files + "/" + name;
        std::string content = ReadHostFile(path);
        if (content.empty()) Fail("cannot corrupt " + name + ": missing or empty");
        content[content.size() / 2] = static_cast<char>(~content[content.size() / 2]);
        struct stat st;
        mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
        WriteHostFile(path, content, mode);
    }
}

}  // namespace

std::vector<std::string> BuildPatch(const std::string &stage,
                                    const std::map<std::string, std::string> &system,
                                    const PatchDesc &patch, const std::string &installDir,
                                    uint32_t seed)
{
    RemoveHostTree(stage);
    PatchBuild b{patch, stage, stage + "/patch", seed, NextVersion(system), {}};
    MakeHostDirs(b.files);
    b.names = {"VERSION"};
    AddBootFiles(b);
    AddRootArchive(b);
    // The patch carries the tool that installs it.
    b.Add(kToolName, ReadHostFile(APPLSIM_UPDATER_PATH), 0755);
    AddExtras(b);
    AddScriptsAndBios(b, installDir);
    AddTextsAndVersion(b);
    ApplyFiles(b);
    AddChecksumList(b);
    return b.names;
}

}  // namespace detail
}  // namespace applsim
