// An image set read before anything runs: which images are there, whether
// each holds a file system the simulator can read, whether the system image
// holds what the tool needs to start, and whether the images agree on the
// model they describe. Every image is only read here (debugfs and blkid open
// it read-only); a system image whose journal still holds writes is read
// from a replayed copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "disk_record.h"
#include "sim_defaults.h"
#include "rehearse/image_files.h"
#include "rehearse/image_set.h"
#include "host/ext_image.h"
#include "host/host.h"

namespace applsim {

using detail::Fd;

namespace {

// Files the tool reads before it can do anything on the system it runs on:
// without them it refuses every update.
const char *const kStartFiles[] = {"/etc.defaults/VERSION", "/etc.defaults/vexainfo.conf"};

std::string Lower(std::string s)
{
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Upper(std::string s)
{
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string Trimmed(std::string s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t start = 0;
    while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
    return s.substr(start);
}

bool IsRegularFile(const std::string &path, long long *size = nullptr)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (size) *size = st.st_size;
    return true;
}

// The names in the host directory `dir`, sorted.
std::vector<std::string> Entries(const std::string &dir)
{
    std::vector<std::string> names;
    detail::WalkTree(dir, [&](const std::string &rel, const struct stat &) {
        names.push_back(rel.substr(1));
        return false;
    });
    return names;
}

// "volumeN.img" with N a number from 1 without leading zeros: N, else 0.
int VolumeNumber(const std::string &name)
{
    const std::string prefix = "volume", suffix = ".img";
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix))
        return 0;
    std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.size() > 4 || digits[0] == '0') return 0;
    for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    return std::atoi(digits.c_str());
}

// The appliance kernel's values from "kernel/": plain files, small.
bool ReadKernelDir(const std::string &dir, std::map<std::string, std::string> *values,
                   std::vector<std::string> *problems)
{
    struct stat top;
    if (::lstat(dir.c_str(), &top) != 0 || !S_ISDIR(top.st_mode) ||
        ::access(dir.c_str(), R_OK | X_OK) != 0) {
        problems->push_back("kernel/ is not a readable folder");
        return false;
    }
    const std::vector<std::string> names = Entries(dir);
    bool ok = true;
    for (const std::string &name : names) {
        Fd fd(::open((dir + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) {
            problems->push_back("kernel/" + name + " is not a small plain file");
            ok = false;
            continue;
        }
        std::string content(static_cast<size_t>(st.st_size), '\0');
        if (::pread(fd.get(), &content[0], content.size(), 0) != st.st_size) {
            problems->push_back("kernel/" + name + " cannot be read");
            ok = false;
            continue;
        }
        (*values)[name] = content;
    }
    return ok;
}

// The keys of a key="value" text (quotes optional), later lines winning.
std::map<std::string, std::string> KeyValues(const std::string &text)
{
    std::map<std::string, std::string> keys;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line =
            text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        std::string key = Trimmed(line.substr(0, eq)), value = Trimmed(line.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        keys[key] = value;
    }
    return keys;
}

// `over` laid over the simulator's defaults so that only the image's keys
// remain: a default key the image lacks is marked absent.
std::map<std::string, std::string> OnlyThese(const std::map<std::string, std::string> &defaults,
                                             const std::map<std::string, std::string> &image)
{
    std::map<std::string, std::string> out = image;
    for (const auto &d : defaults)
        if (!image.count(d.first)) out[d.first] = kAbsent;
    return out;
}

}  // namespace

namespace {

// What ReadImageSet learns on its way, step to step.
struct ImageFacts {
    std::string boot, factory, systemName;
    bool haveSda1 = false, haveMd0 = false, initrd = false;
    std::map<std::string, std::string> kernel;   // the kernel/ values
    std::map<std::string, std::string> fsTypes;  // image -> "ext2" or "ext4"
    std::map<std::string, std::string> files;    // the system image's start files
};

// Which images are there: the three partitions, the volumes, the kernel
// values, and nothing else that looks like an image.
void FindImages(const std::string &dir, ImageFolder *set, ImageFacts *f,
                std::vector<std::string> *problems)
{
    f->boot = dir + "/vexaboot2.img";
    f->factory = dir + "/vexaboot1.img";
    const std::string sda1 = dir + "/sda1.img", md0 = dir + "/md0.img";
    if (!IsRegularFile(f->boot)) problems->push_back("missing boot partition image vexaboot2.img");
    if (!IsRegularFile(f->factory))
        problems->push_back("missing factory partition image vexaboot1.img");
    f->haveSda1 = IsRegularFile(sda1);
    f->haveMd0 = IsRegularFile(md0);
    if (!f->haveSda1 && !f->haveMd0)
        problems->push_back(
            "missing system partition image (sda1.img, or md0.img on a RAID model)");
    if (f->haveSda1 && f->haveMd0)
        problems->push_back("both sda1.img and md0.img: an appliance has one system partition");
    set->systemImage = f->haveMd0 && !f->haveSda1 ? md0 : sda1;
    f->systemName = set->systemImage.substr(dir.size() + 1);

    std::map<int, std::string> volumes;
    for (const std::string &name : Entries(dir)) {
        if (name == "vexaboot1.img" || name == "vexaboot2.img" || name == "sda1.img" ||
            name == "md0.img")
            continue;
        if (name == "kernel") {
            (void)ReadKernelDir(dir + "/kernel", &f->kernel, problems);
        } else if (int n = VolumeNumber(name)) {
            if (IsRegularFile(dir + "/" + name))
                volumes[n] = dir + "/" + name;
            else
                problems->push_back(name + " is not a plain file");
        } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".img") == 0) {
            problems->push_back("unknown image " + name +
                                " (images are vexaboot2.img, vexaboot1.img, sda1.img or "
                                "md0.img, volume1.img, volume2.img, ...)");
        }
    }
    for (const auto &v : volumes) {
        set->volumes.push_back(v.second);
        set->volumeNumbers.push_back(v.first);
    }
}

// Each image must hold a file system the simulator (and the appliance) can
// read.
void CheckFileSystems(const std::string &dir, const ImageFolder &set, ImageFacts *f,
                      std::vector<std::string> *problems)
{
    std::vector<std::string> all;
    for (const std::string &image : {f->factory, f->boot, set.systemImage})
        if (IsRegularFile(image)) all.push_back(image);
    all.insert(all.end(), set.volumes.begin(), set.volumes.end());
    for (const std::string &image : all) {
        std::string why;
        std::string type = ExtImageType(image, &why);
        if (type.empty())
            problems->push_back(image.substr(dir.size() + 1) + " " + why);
        else
            f->fsTypes[image] = type;
    }
}

// The files the tool needs to start, from the system image (a replayed copy
// when its journal holds writes); false when any is missing or unreadable.
bool ReadStartFiles(const ImageFolder &set, ImageFacts *f, std::vector<std::string> *problems)
{
    try {
        ReadableImage system(set.systemImage);
        for (const char *path : kStartFiles) {
            std::string content;
            if (ImageFile(system.Path(), path, &content))
                f->files[path] = content;
            else
                problems->push_back(f->systemName + " lacks " + path +
                                    ", which the tool needs to start");
        }
        f->initrd = detail::ImageEntryType(system.Path(), "/initrd") == 'd';
    } catch (const std::exception &e) {
        problems->push_back(f->systemName + " cannot be read: " + e.what());
        return false;
    }
    for (const char *path : kStartFiles)
        if (!f->files.count(path)) return false;
    return true;
}

// The model the images describe, and whether they agree on it and on RAID;
// "" when it cannot be told.
std::string CheckModel(const ImageFacts &f, const std::map<std::string, std::string> &info,
                       std::vector<std::string> *problems)
{
    std::string unique = info.count("unique") ? info.at("unique") : "";
    std::string uniqueModel =
        unique.find('_') == std::string::npos ? "" : unique.substr(unique.rfind('_') + 1);
    auto hw = f.kernel.find("vexa_hw_version");
    std::string hwVersion = hw != f.kernel.end() ? Trimmed(hw->second) : "";
    if (!hwVersion.empty() && !uniqueModel.empty() && Lower(hwVersion) != Lower(uniqueModel))
        problems->push_back("kernel/vexa_hw_version says model " + hwVersion + ", but " +
                            f.systemName + " is a system of model " + Upper(uniqueModel) +
                            " (unique=\"" + unique + "\")");
    std::string model = !hwVersion.empty() ? hwVersion : Upper(uniqueModel);
    if (model.empty())
        problems->push_back(
            "the model cannot be told: no kernel/vexa_hw_version and no "
            "\"unique\" naming one in " +
            f.systemName + ":/etc.defaults/vexainfo.conf");
    auto raid = info.find("supportraid");
    if (raid != info.end() && raid->second == "yes" && !f.haveMd0)
        problems->push_back(f.systemName +
                            " describes a RAID model (supportraid=\"yes\"), whose "
                            "system partition is md0.img");
    if (raid != info.end() && raid->second != "yes" && f.haveMd0)
        problems->push_back(f.systemName + " describes a model without RAID (supportraid=\"" +
                            raid->second + "\"), whose system partition is sda1.img");
    return model;
}

long long SizeMiB(const std::string &image)
{
    long long bytes = 0;
    (void)IsRegularFile(image, &bytes);
    return std::max(1LL, bytes >> 20);
}

// The appliance on copies of the images.
void FillDesc(const ImageFolder &set, ImageFacts f, const std::string &model, ApplianceDesc *desc)
{
    desc->model = model;
    desc->raid = f.haveMd0;
    desc->initrd = f.initrd;
    desc->systemFilesFromImage = true;
    desc->diskImages = {
        {"vexaboot1", f.factory}, {"vexaboot2", f.boot}, {"system", set.systemImage}};
    desc->systemPartitionMiB = SizeMiB(set.systemImage);
    // The simulator's own defaults give way to the image's keys (they serve
    // the sample patch and the run's description; the files are the image's).
    desc->version = OnlyThese(DefaultVersion(), KeyValues(f.files["/etc.defaults/VERSION"]));
    desc->defaultsConf = OnlyThese({{"unique", ""}, {"company_title", ""}, {"supportraid", ""}},
                                   KeyValues(f.files["/etc.defaults/vexainfo.conf"]));
    // A counter that reads "0" is the kernel's idle install flag; any other
    // value is kept as the machine had it.
    auto flag = f.kernel.find("vexa_install_flag");
    if (flag != f.kernel.end() && Trimmed(flag->second) == "0") f.kernel.erase(flag);
    desc->kernel = f.kernel;
    // Without volume images the appliance keeps the description's fresh,
    // empty volume (or those that --volume asks for).
    if (!set.volumes.empty()) desc->volumes.clear();
    for (size_t i = 0; i < set.volumes.size(); ++i) {
        VolumeDesc v;
        v.path = "/volume" + std::to_string(set.volumeNumbers[i]);
        v.sizeMiB = SizeMiB(set.volumes[i]);
        v.fsType = f.fsTypes[set.volumes[i]];
        desc->diskImages["volume" + std::to_string(i)] = set.volumes[i];
        desc->volumes.push_back(v);
    }
}

}  // namespace

bool ReadImageSet(const std::string &dir, ImageFolder *set, ApplianceDesc *desc,
                  std::vector<std::string> *problems)
{
    problems->clear();
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        problems->push_back(dir + " is not a folder of images");
        return false;
    }
    set->dir = dir;
    ImageFacts f;
    FindImages(dir, set, &f, problems);
    CheckFileSystems(dir, *set, &f, problems);
    // Without a readable system image nothing more can be told.
    if (!f.fsTypes.count(set->systemImage) || (f.haveSda1 && f.haveMd0)) return false;
    if (!ReadStartFiles(*set, &f, problems)) return false;
    const std::string model =
        CheckModel(f, KeyValues(f.files["/etc.defaults/vexainfo.conf"]), problems);
    if (!problems->empty()) return false;
    FillDesc(*set, std::move(f), model, desc);
    return true;
}

}  // namespace applsim
