// An image set read before anything runs: which images are there, whether
// each holds a file system the simulator can read, whether the system image
// holds what the tool needs to start, and whether the images agree on the
// model they describe. Every image is only read here (debugfs and blkid open
// it read-only); a system image whose journal still holds writes is read
// from a replayed copy.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "disk_record.h"
#include "rehearse/image_files.h"
#include "rehearse/rehearse.h"
#include "sim_internal.h"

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
    DIR *d = ::opendir(dir.c_str());
    if (!d) {
        problems->push_back("kernel/ is not a readable folder");
        return false;
    }
    std::vector<std::string> names;
    while (struct dirent *e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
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
        if (!image.count(d.first)) out[d.first] = "<absent>";
    return out;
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
    const std::string boot = dir + "/vexaboot2.img", factory = dir + "/vexaboot1.img";
    const std::string sda1 = dir + "/sda1.img", md0 = dir + "/md0.img";
    if (!IsRegularFile(boot)) problems->push_back("missing boot partition image vexaboot2.img");
    if (!IsRegularFile(factory))
        problems->push_back("missing factory partition image vexaboot1.img");
    bool haveSda1 = IsRegularFile(sda1), haveMd0 = IsRegularFile(md0);
    if (!haveSda1 && !haveMd0)
        problems->push_back(
            "missing system partition image (sda1.img, or md0.img on a RAID model)");
    if (haveSda1 && haveMd0)
        problems->push_back("both sda1.img and md0.img: an appliance has one system partition");
    set->systemImage = haveMd0 && !haveSda1 ? md0 : sda1;

    // The other entries: data volumes, the kernel values, nothing else.
    std::map<int, std::string> volumes;
    std::map<std::string, std::string> kernel;
    if (DIR *d = ::opendir(dir.c_str())) {
        std::vector<std::string> names;
        while (struct dirent *e = ::readdir(d)) names.push_back(e->d_name);
        ::closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            if (name == "." || name == ".." || name == "vexaboot1.img" || name == "vexaboot2.img" ||
                name == "sda1.img" || name == "md0.img")
                continue;
            if (name == "kernel") {
                (void)ReadKernelDir(dir + "/kernel", &kernel, problems);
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
    }
    for (const auto &v : volumes) {
        set->volumes.push_back(v.second);
        set->volumeNumbers.push_back(v.first);
    }

    // Each image must hold a file system the simulator (and the appliance)
    // can read.
    std::map<std::string, std::string> fsTypes;
    std::vector<std::string> all;
    for (const std::string &image : {factory, boot, set->systemImage})
        if (IsRegularFile(image)) all.push_back(image);
    all.insert(all.end(), set->volumes.begin(), set->volumes.end());
    for (const std::string &image : all) {
        std::string why;
        std::string type = ExtImageType(image, &why);
        if (type.empty())
            problems->push_back(image.substr(dir.size() + 1) + " " + why);
        else
            fsTypes[image] = type;
    }
    // Without a readable system image nothing more can be told.
    if (!fsTypes.count(set->systemImage) || (haveSda1 && haveMd0)) return false;

    // The system image: the files the tool needs to start, the model.
    std::map<std::string, std::string> files;
    bool initrd = false;
    try {
        ReadableImage system(set->systemImage);
        for (const char *path : kStartFiles) {
            std::string content;
            if (ImageFile(system.Path(), path, &content))
                files[path] = content;
            else
                problems->push_back(set->systemImage.substr(dir.size() + 1) + " lacks " + path +
                                    ", which the tool needs to start");
        }
        initrd = ImageEntryType(system.Path(), "/initrd") == 'd';
    } catch (const std::exception &e) {
        problems->push_back(set->systemImage.substr(dir.size() + 1) +
                            " cannot be read: " + e.what());
        return false;
    }
    for (const char *path : kStartFiles)
        if (!files.count(path)) return false;

    const std::map<std::string, std::string> version = KeyValues(files["/etc.defaults/VERSION"]);
    const std::map<std::string, std::string> info = KeyValues(files["/etc.defaults/vexainfo.conf"]);
    const std::string systemName = set->systemImage.substr(dir.size() + 1);
    std::string unique = info.count("unique") ? info.at("unique") : "";
    std::string uniqueModel =
        unique.find('_') == std::string::npos ? "" : unique.substr(unique.rfind('_') + 1);
    std::string hwVersion =
        kernel.count("vexa_hw_version") ? Trimmed(kernel["vexa_hw_version"]) : "";
    if (!hwVersion.empty() && !uniqueModel.empty() && Lower(hwVersion) != Lower(uniqueModel))
        problems->push_back("kernel/vexa_hw_version says model " + hwVersion + ", but " +
                            systemName + " is a system of model " + Upper(uniqueModel) +
                            " (unique=\"" + unique + "\")");
    std::string model = !hwVersion.empty() ? hwVersion : Upper(uniqueModel);
    if (model.empty())
        problems->push_back(
            "the model cannot be told: no kernel/vexa_hw_version and no "
            "\"unique\" naming one in " +
            systemName + ":/etc.defaults/vexainfo.conf");
    auto raid = info.find("supportraid");
    if (raid != info.end() && raid->second == "yes" && !haveMd0)
        problems->push_back(systemName +
                            " describes a RAID model (supportraid=\"yes\"), whose "
                            "system partition is md0.img");
    if (raid != info.end() && raid->second != "yes" && haveMd0)
        problems->push_back(systemName + " describes a model without RAID (supportraid=\"" +
                            raid->second + "\"), whose system partition is sda1.img");
    if (!problems->empty()) return false;

    // The appliance on copies of the images.
    desc->model = model;
    desc->raid = haveMd0;
    desc->initrd = initrd;
    desc->systemFilesFromImage = true;
    desc->diskImages = {{"vexaboot1", factory}, {"vexaboot2", boot}, {"system", set->systemImage}};
    long long systemBytes = 0;
    (void)IsRegularFile(set->systemImage, &systemBytes);
    desc->systemPartitionMiB = std::max(1LL, systemBytes >> 20);
    // The simulator's own defaults give way to the image's keys (they serve
    // the sample patch and the run's description; the files are the image's).
    desc->version = OnlyThese({{"majorversion", ""},
                               {"minorversion", ""},
                               {"productversion", ""},
                               {"buildphase", ""},
                               {"buildnumber", ""},
                               {"smallfixnumber", ""},
                               {"builddate", ""},
                               {"buildtime", ""}},
                              version);
    desc->defaultsConf =
        OnlyThese({{"unique", ""}, {"company_title", ""}, {"supportraid", ""}}, info);
    // A counter that reads "0" is the kernel's idle install flag; any other
    // value is kept as the machine had it.
    auto flag = kernel.find("vexa_install_flag");
    if (flag != kernel.end() && Trimmed(flag->second) == "0") kernel.erase(flag);
    desc->kernel = kernel;
    // Without volume images the appliance keeps the description's fresh,
    // empty volume (or those that --volume asks for).
    if (!set->volumes.empty()) desc->volumes.clear();
    for (size_t i = 0; i < set->volumes.size(); ++i) {
        VolumeDesc v;
        v.path = "/volume" + std::to_string(set->volumeNumbers[i]);
        long long bytes = 0;
        (void)IsRegularFile(set->volumes[i], &bytes);
        v.sizeMiB = std::max(1LL, bytes >> 20);
        v.fsType = fsTypes[set->volumes[i]];
        desc->diskImages["volume" + std::to_string(i)] = set->volumes[i];
        desc->volumes.push_back(v);
    }
    return true;
}

}  // namespace applsim
