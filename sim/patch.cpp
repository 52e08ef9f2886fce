// The patch builder: a valid update patch (version descriptor with sizes,
// kernel and ramdisk images, boot-loader files, an xz-compressed root archive
// and the patch's checksum list) made on this machine, to be copied into an
// appliance.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "sim_internal.h"
#include "standin_common.h"

namespace applsim {
namespace detail {

namespace {

std::string Filler(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

std::string KeyValues(const std::map<std::string, std::string> &kv) {
    std::string text;
    for (const auto &e : kv) text += e.first + "=\"" + e.second + "\"\n";
    return text;
}

}  // namespace

// One line of a checksum list for `name` in `dir`, as a writer of the
// appliance makes it: the cksum output "crc size name", then the file size
// plus the sampled offset, then the sum of the four sampled bytes.
std::string ChecksumLine(const std::string &dir, const std::string &name, uint32_t seed) {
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
    std::snprintf(line, sizeof line, "%u %lld %s %lld %d\n", static_cast<unsigned>(crc), size, name.c_str(),
                  size + offset, sum);
    return line;
}

// Totals line over the file lines of a list: sizes, positions, sums.
std::string ChecksumTotals(const std::string &list) {
    long long sizes = 0, positions = 0, sums = 0;
    size_t start = 0;
    while (start < list.size()) {
        size_t nl = list.find('\n', start);
        std::string line = list.substr(start, nl - start);
        start = nl == std::string::npos ? list.size() : nl + 1;
        char crc[32], name[512];
        long long size = 0, pos = 0, sum = 0;
        if (std::sscanf(line.c_str(), "%31s %lld %511s %lld %lld", crc, &size, name, &pos, &sum) == 5) {
            sizes += size;
            positions += pos;
            sums += sum;
        }
    }
    return "# Vexacksum " + std::to_string(sizes) + " " + std::to_string(positions) + " " + std::to_string(sums) + "\n";
}

// Builds a patch in `stage` and returns its file names. `system` holds the
// installed system's version keys and "unique".
std::vector<std::string> BuildPatch(const std::string &stage, const std::map<std::string, std::string> &system,
                                    const std::map<std::string, std::string> &overrides, uint32_t seed) {
    RemoveHostTree(stage);
    std::string files = stage + "/patch", root = stage + "/root";
    MakeHostDirs(files);
    MakeHostDirs(root + "/etc.defaults");
    MakeHostDirs(root + "/usr/lib/vexa");

    std::map<std::string, std::string> version;
    for (const char *key : {"unique", "majorversion", "minorversion", "buildphase", "productversion"}) {
        auto it = system.find(key);
        if (it != system.end()) version[key] = it->second;
    }
    long build = std::strtol(system.count("buildnumber") ? system.at("buildnumber").c_str() : "0", nullptr, 10);
    version["buildnumber"] = std::to_string(build + 1);

    // The new root: its own version descriptor and a little content.
    std::map<std::string, std::string> rootVersion = version;
    rootVersion.erase("unique");
    for (const auto &kv : overrides)
        if (kv.first.find("extractsize") == std::string::npos) {
            if (kv.second == "<absent>") rootVersion.erase(kv.first);
            else if (kv.first != "unique") rootVersion[kv.first] = kv.second;
        }
    WriteHostFile(root + "/etc.defaults/VERSION", KeyValues(rootVersion));
    WriteHostFile(root + "/usr/lib/vexa/libvexa.so", Filler(48 * 1024, seed + 11));
    WriteHostFile(root + "/usr/lib/vexa/README", "root file system of the update\n");
    // Room the unpacked root takes: whole 4 KiB blocks per file and per
    // directory (".", etc.defaults, usr, usr/lib, usr/lib/vexa).
    long long rootKiB = 5 * 4;
    for (const char *f : {"/etc.defaults/VERSION", "/usr/lib/vexa/libvexa.so", "/usr/lib/vexa/README"}) {
        struct stat st;
        if (::stat((root + f).c_str(), &st) == 0) rootKiB += (st.st_size + 4095) / 4096 * 4;
    }
    RunResult tar = RunHost({"tar", "-C", root, "-cJf", files + "/hda1.tgz", "."});
    if (tar.exitStatus != 0) Fail("cannot make the root archive: " + tar.err);

    version["extractsize"] = std::to_string(rootKiB);
    version["packageextractsize"] = "0";
    version["indexdbextractsize"] = "0";
    version["vexahdpackimgextractsize"] = "0";
    for (const auto &kv : overrides) {
        if (kv.second == "<absent>") version.erase(kv.first);
        else version[kv.first] = kv.second;
    }

    WriteHostFile(files + "/zImage", Filler(192 * 1024, seed + 1));
    WriteHostFile(files + "/rd.gz", Filler(128 * 1024, seed + 2));
    WriteHostFile(files + "/grub_cksum.vexa", "# boot loader checksums of the update\n");
    WriteHostFile(files + "/grub.conf", "menuentry \"Orvane\" {\n  linux /zImage\n  initrd /rd.gz\n}\n");
    WriteHostFile(files + "/VexaBootLoader.conf", "timeout 3\ndefault 0\nversion 3\n");
    WriteHostFile(files + "/GRUB_VER", "GRUB_VERSION=\"3\"\n");
    WriteHostFile(files + "/VERSION", KeyValues(version));

    std::vector<std::string> names = {"zImage", "rd.gz", "grub_cksum.vexa", "grub.conf", "VexaBootLoader.conf",
                                      "hda1.tgz"};
    std::string list;
    uint32_t n = 0;
    for (const std::string &name : names) list += ChecksumLine(files, name, seed * 31 + ++n);
    list += ChecksumTotals(list);
    WriteHostFile(files + "/checksum.vexa", list);
    names.insert(names.end(), {"GRUB_VER", "VERSION", "checksum.vexa"});
    return names;
}

}  // namespace detail
}  // namespace applsim
