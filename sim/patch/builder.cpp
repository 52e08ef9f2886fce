// The patch builder: a valid update patch (version descriptor with sizes,
// kernel and ramdisk images, boot-loader files, an xz-compressed root archive,
// the extras, the patch's scripts, a BIOS image, localized texts and the
// patch's checksum list) made on this machine and copied into an appliance.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "appliance_impl.h"

namespace applsim {
namespace detail {

namespace {

std::string Filler(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

std::string KeyValues(const std::map<std::string, std::string> &kv)
{
    std::string text;
    for (const auto &e : kv) text += e.first + "=\"" + e.second + "\"\n";
    return text;
}

}  // namespace

// One line of a checksum list for `name` in `dir`, as a writer of the
// appliance makes it: the cksum output "crc size name", then the file size
// plus the sampled offset, then the sum of the four sampled bytes.
std::string ChecksumLine(const std::string &dir, const std::string &name, uint32_t seed)
{
    std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) FailErrno("cannot stat " + path);
    if (!S_ISREG(st.st_mode)) Fail("checksum lines are made for regular files only: " + path);
    unsigned long crc = 0;
    long long size = 0;
    if (!CrcFile(path, &crc, &size)) FailErrno("cannot read " + path);
    long long offset = 0;
    int sum = 2767;  // the fixed sum of an empty file
    if (size > 0) {
        std::mt19937_64 gen(seed);
        offset = static_cast<long long>(gen() % static_cast<unsigned long long>(size));
        // Four bytes that would run past the end move back, as the sampler does.
        if (offset + 3 >= size) offset = offset <= 3 ? (size < 4 ? 0 : size - 4) : offset - 4;
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        unsigned char b[4] = {0, 0, 0, 0};
        size_t want = size < 4 ? static_cast<size_t>(size) : 4;
        if (!fd.ok() || ::pread(fd.get(), b, want, offset) != static_cast<ssize_t>(want))
            FailErrno("cannot sample " + path);
        sum = b[0] + b[1] + b[2] + b[3];
    }
    char line[768];
    std::snprintf(line, sizeof line, "%u %lld %s %lld %d\n", static_cast<unsigned>(crc), size,
                  name.c_str(), size + offset, sum);
    return line;
}

// Totals line over the file lines of a list: sizes, positions, sums.
std::string ChecksumTotals(const std::string &list)
{
    long long sizes = 0, positions = 0, sums = 0;
    size_t start = 0;
    while (start < list.size()) {
        size_t nl = list.find('\n', start);
        std::string line = list.substr(start, nl - start);
        start = nl == std::string::npos ? list.size() : nl + 1;
        char crc[32], name[512];
        long long size = 0, pos = 0, sum = 0;
        if (std::sscanf(line.c_str(), "%31s %lld %511s %lld %lld", crc, &size, name, &pos, &sum) ==
            5) {
            sizes += size;
            positions += pos;
            sums += sum;
        }
    }
    return "# Vexacksum " + std::to_string(sizes) + " " + std::to_string(positions) + " " +
           std::to_string(sums) + "\n";
}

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

void MakeTarXz(const std::string &archive, const std::string &dir)
{
    RunResult tar = RunHost({"tar", "-C", dir, "-cJf", archive, "."});
    if (tar.exitStatus != 0) Fail("cannot make " + archive + ": " + tar.err);
}

}  // namespace

// The script form of a stand-in: a program that callers may also start as
// "/bin/sh PATH" (the patch's scripts are started so).
std::string StandinScript(const std::string &canonical)
{
    std::string quoted = "'";
    for (char c : canonical) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    return "#!/bin/sh\n# Recording stand-in of the simulated appliance.\nexec " +
           std::string(kStandinBinDir) + "/standin --applsim-script " + quoted + " \"$0\" \"$@\"\n";
}

// Builds a patch in `stage` and returns the names of its top-level entries.
// `system` holds the installed system's version keys and "unique";
// `installDir` is where the patch will lie inside the appliance (its scripts
// name themselves by it).
std::vector<std::string> BuildPatch(const std::string &stage,
                                    const std::map<std::string, std::string> &system,
                                    const PatchDesc &patch, const std::string &installDir,
                                    uint32_t seed)
{
    RemoveHostTree(stage);
    std::string files = stage + "/patch", root = stage + "/root";
    MakeHostDirs(files);
    MakeHostDirs(root + "/etc.defaults");
    MakeHostDirs(root + "/usr/lib/vexa");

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

    // The new root: its own version descriptor and a little content.
    std::map<std::string, std::string> rootVersion = version;
    rootVersion.erase("unique");
    for (const auto &kv : patch.version)
        if (kv.first.find("extractsize") == std::string::npos) {
            if (kv.second == "<absent>")
                rootVersion.erase(kv.first);
            else if (kv.first != "unique")
                rootVersion[kv.first] = kv.second;
        }
    WriteHostFile(root + "/etc.defaults/VERSION", KeyValues(rootVersion));
    WriteHostFile(root + "/usr/lib/vexa/libvexa.so", Filler(48 * 1024, seed + 11));
    WriteHostFile(root + "/usr/lib/vexa/README", "root file system of the update\n");
    long long rootKiB = TreeKiB(root);
    MakeTarXz(files + "/hda1.tgz", root);

    std::vector<std::string> names = {"VERSION",         "zImage",    "rd.gz",
                                      "grub_cksum.vexa", "grub.conf", "VexaBootLoader.conf",
                                      "GRUB_VER",        "hda1.tgz",  "updater"};
    if (patch.bootable) {
        auto given = patch.version.find("buildnumber");
        std::string label = "new set build " +
                            (given != patch.version.end() ? given->second : version["buildnumber"]);
        WriteHostFile(files + "/zImage", Appliance::BootKernel(ImageSet::kNew));
        WriteHostFile(files + "/rd.gz", Appliance::BootRamdisk(label, ImageSet::kNew));
    } else {
        WriteHostFile(files + "/zImage", Filler(192 * 1024, seed + 1));
        WriteHostFile(files + "/rd.gz", Filler(128 * 1024, seed + 2));
    }
    WriteHostFile(files + "/grub_cksum.vexa", "# boot loader checksums of the update\n");
    WriteHostFile(files + "/grub.conf",
                  "menuentry \"Orvane\" {\n  linux /zImage\n  initrd /rd.gz\n}\n");
    WriteHostFile(files + "/VexaBootLoader.conf", "timeout 3\ndefault 0\nversion 3\n");
    WriteHostFile(files + "/GRUB_VER", "GRUB_VERSION=\"3\"\n");
    // The patch carries the tool that installs it.
    WriteHostFile(files + "/updater", ReadHostFile(APPLSIM_UPDATER_PATH), 0755);

    long long packagesKiB = 0, indexKiB = 0, hdpackKiB = 0;
    if (patch.vender) {
        WriteHostFile(files + "/vender", "vendor data of the update\n");
        names.push_back("vender");
    }
    if (patch.packages) {
        MakeHostDirs(files + "/packages");
        WriteHostFile(files + "/packages/Alpha.vpk", Filler(24 * 1024, seed + 21));
        WriteHostFile(files + "/packages/Beta.vpk", Filler(12 * 1024, seed + 22));
        packagesKiB = TreeKiB(files + "/packages");
        names.push_back("packages");
    }
    auto archive = [&](const char *name, const char *content, uint32_t s, long long *kib) {
        std::string dir = stage + "/" + name + ".d";
        MakeHostDirs(dir);
        WriteHostFile(dir + "/" + content, Filler(16 * 1024, s));
        *kib = TreeKiB(dir);
        MakeTarXz(files + "/" + name, dir);
        names.push_back(name);
    };
    if (patch.indexdb) archive("indexdb.txz", "index.db", seed + 31, &indexKiB);
    if (patch.hdpack) archive("vexahdpack_img.txz", "hdpack.img", seed + 32, &hdpackKiB);
    if (patch.sasTool) {
        WriteHostFile(files + "/sas_fw_upgrade_tool", "#!/bin/sh\necho sas firmware tool\n", 0755);
        names.push_back("sas_fw_upgrade_tool");
    }
    if (patch.noFlashUpdate) {
        WriteHostFile(files + "/noflashupdate", "");
        names.push_back("noflashupdate");
    }
    if (patch.updateFactory) {
        WriteHostFile(files + "/.update_vexaboot1", "");
        names.push_back(".update_vexaboot1");
    }
    std::string dir = installDir == "/" ? "" : installDir;
    auto script = [&](const char *name) {
        WriteHostFile(files + "/" + name, StandinScript(dir + "/" + name), 0755);
        names.push_back(name);
    };
    if (patch.manutil) script("updater_manutil");
    if (patch.ubootScript) script("uboot_do_upd.sh");
    if (patch.bios) {
        WriteHostFile(files + "/bios.ROM", Filler(64 * 1024, seed + 41));
        WriteHostFile(files + "/platform.ini", "[Platform]\nFlashAll=1\n");
        WriteHostFile(files + "/phy_alloc_0803_x64_3_10_35.ko", Filler(8 * 1024, seed + 42));
        names.insert(names.end(), {"bios.ROM", "platform.ini", "phy_alloc_0803_x64_3_10_35.ko"});
        script("H2OFFT-Lx64");
    }
    std::map<std::string, std::string> strings = {
        {"vmm_incompatible_upgrade_suggest", "Stop the virtual machine cluster before the update."},
        {"not_enough_version", "Update to %s first."},
        {"full_volume_desc", "A volume is nearly full."},
        {"ldap_with_twn_desc", "The LDAP server does not run on a high-availability pair."},
        {"not_supported_pkg_for_twn", "These packages do not run on a high-availability pair: %s."},
        {"block_new_orvane_dr_desc", "Disaster recovery blocks the update."},
        {"incompatible_desc", "These packages will be stopped:"},
        {"never_support_desc", "These packages are no longer supported:"},
        {"update_to_quire3", "Update CellBook after the system."},
        {"update_to_quire3_and_replace_cloud", "Update CellBook and replace its cloud connector."},
        {"vmm_will_enter_incompatible_after_update_desc",
         "The cluster will run mixed versions after the update."}};
    for (const auto &kv : patch.strings) {
        if (kv.second == "<absent>")
            strings.erase(kv.first);
        else
            strings[kv.first] = kv.second;
    }
    MakeHostDirs(files + "/texts/enu");
    WriteHostFile(files + "/texts/enu/strings", KeyValues(strings));
    names.push_back("texts");

    version["extractsize"] = std::to_string(rootKiB);
    version["packageextractsize"] = std::to_string(packagesKiB);
    version["indexdbextractsize"] = std::to_string(indexKiB);
    version["vexahdpackimgextractsize"] = std::to_string(hdpackKiB);
    for (const auto &kv : patch.version) {
        if (kv.second == "<absent>")
            version.erase(kv.first);
        else
            version[kv.first] = kv.second;
    }
    WriteHostFile(files + "/VERSION", KeyValues(version));

    for (const auto &f : patch.files) {
        std::string path = files + "/" + f.first;
        if (f.second == "<absent>") {
            RemoveHostTree(path);
            names.erase(std::remove(names.begin(), names.end(), f.first), names.end());
            continue;
        }
        MakeHostDirs(path.substr(0, path.rfind('/')));
        WriteHostFile(path, f.second);
        std::string top = f.first.substr(0, f.first.find('/'));
        if (std::find(names.begin(), names.end(), top) == names.end()) names.push_back(top);
    }

    // Every regular file of the patch but the list itself has its line.
    std::string list;
    uint32_t n = 0;
    for (const std::string &name : names) {
        struct stat st;
        if (name == "checksum.vexa" || patch.notInChecksum.count(name)) continue;
        if (::lstat((files + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        list += ChecksumLine(files, name, seed * 31 + ++n);
    }
    list += ChecksumTotals(list);
    WriteHostFile(files + "/checksum.vexa", list);
    names.push_back("checksum.vexa");

    for (const std::string &name : patch.corruptAfterChecksum) {
        std::string path = files + "/" + name;
        std::string content = ReadHostFile(path);
        if (content.empty()) Fail("cannot corrupt " + name + ": missing or empty");
        content[content.size() / 2] = static_cast<char>(~content[content.size() / 2]);
        struct stat st;
        mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
        WriteHostFile(path, content, mode);
    }
    return names;
}

}  // namespace detail

void Appliance::InstallPatch(const std::string &dir,
                             const std::map<std::string, std::string> &version)
{
    PatchDesc patch;
    patch.version = version;
    InstallPatchDesc(dir, patch);
}

void Appliance::InstallPatchDesc(const std::string &dir, const PatchDesc &patch)
{
    static std::atomic<unsigned> count{0};
    unsigned n = count++;
    std::string stage = impl_->work + "/stage/patch" + std::to_string(n);
    std::map<std::string, std::string> system = impl_->versionKeys;
    auto unique = impl_->defaultsConfKeys.find("unique");
    if (unique != impl_->defaultsConfKeys.end()) system["unique"] = unique->second;
    impl_->MakeDirs(dir, 0755);
    std::string canonical = impl_->Canonical(dir);
    std::vector<std::string> names = detail::BuildPatch(stage, system, patch, canonical, 1000 + n);
    // Files keep their modes (the patch's programs are executable).
    std::function<void(const std::string &, const std::string &)> copy =
        [&](const std::string &from, const std::string &to) {
            struct stat st;
            if (::lstat(from.c_str(), &st) != 0) detail::FailErrno("cannot stat " + from);
            if (S_ISDIR(st.st_mode)) {
                impl_->MakeDirs(to, st.st_mode & 07777);
                DIR *d = ::opendir(from.c_str());
                if (!d) detail::FailErrno("cannot open " + from);
                std::vector<std::string> entries;
                while (struct dirent *e = ::readdir(d))
                    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                        entries.push_back(e->d_name);
                ::closedir(d);
                for (const std::string &e : entries) copy(from + "/" + e, to + "/" + e);
            } else {
                impl_->CopyIntoAppliance(from, to, st.st_mode & 07777);
            }
        };
    for (const std::string &name : names) copy(stage + "/patch/" + name, canonical + "/" + name);
    // The patch's scripts are recording stand-ins (their script already lies
    // in the patch, listed in its checksum list).
    for (const char *script : {"updater_manutil", "uboot_do_upd.sh", "H2OFFT-Lx64"})
        if (std::find(names.begin(), names.end(), script) != names.end())
            impl_->standins.insert(canonical + "/" + script);
    detail::RemoveHostTree(stage);
}

}  // namespace applsim
