// The appliance's partitions seen from outside: their devices and images,
// and their contents read from the image by the ext image reader (after what
// the appliance wrote has reached it), without mounting anything.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "appliance/appliance_impl.h"
#include "disk_record.h"
#include "host/ext_image.h"
#include "standins/standin_common.h"

namespace applsim {

using detail::Components;
using detail::Fail;
using detail::Fd;
using detail::Join;

// Maps a partition name to its device node inside the appliance; "system" is the RAID device when
// the description asks for RAID, and volume i uses its own device or "/dev/md" with 2 + i, so
// "volume1" with an empty device gives "/dev/md3". Any other name fails.
std::string Appliance::Impl::PartitionDevice(const std::string &partition) const
{
    if (partition == "vexaboot1" || partition == "vexaboot2") return "/dev/" + partition;
    if (partition == "system") return desc.raid ? "/dev/md0" : "/dev/sda1";
    // The data volumes' images are "volume<index>".
    if (partition.compare(0, 6, "volume") == 0) {
        size_t i = static_cast<size_t>(std::atol(partition.c_str() + 6));
        // atol reads the digits after "volume", and rebuilding the name rejects forms like
        // "volume01", "volume1x" or a bare "volume" (index 0, but "volume" differs from
        // "volume0"). Indexes past the described volumes fall through to the failure.
        if (i < desc.volumes.size() && partition == "volume" + std::to_string(i))
            return desc.volumes[i].device.empty() ? "/dev/md" + std::to_string(2 + i)
                                                  : desc.volumes[i].device;
    }
    Fail("unknown partition \"" + partition + "\"");
}

std::string Appliance::PartitionDevice(const std::string &partition) const
{
    return impl_->PartitionDevice(partition);
}

std::string Appliance::PartitionImage(const std::string &partition) const
{
    auto it = impl_->images.find(partition);
    // Names beginning with "volume" are refused even when an image is recorded for them, so the
    // Partition* readers only reach the boot and system partitions.
    if (it == impl_->images.end() || partition.compare(0, 6, "volume") == 0)
        Fail("no partition \"" + partition + "\" in this appliance");
    return it->second;
}

// Whatever the appliance wrote through a mounted partition, or straight to
// its device node, reaches the image before we read it.
void Appliance::Impl::SyncPartition(const std::string &partition) const
{
    // Before an image is read, every file system mounted from this partition's device is flushed
    // with syncfs, then the loop device behind the image is fsynced.
    std::string device = PartitionDevice(partition);
    std::vector<std::string> mounts;
    // The mount table comes through Capture, so it lists the mounts that Capture's process sees.
    std::string text = Capture([]() {
        std::string t;
        ReadWholeFile("/proc/mounts", &t);
        return t;
    });
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string dev, dir;
        f >> dev >> dir;
        // For "system", a mount of the whole /dev/sda disk counts as well as the partition device.
        if (dev != device && !(partition == "system" && dev == "/dev/sda")) continue;
        // Mount points in /proc/mounts escape blanks as octal.
        std::string unescaped;
        for (size_t i = 0; i < dir.size(); ++i) {
            // An escape is a backslash and three octal digits, so "/mnt/a\040b" becomes "/mnt/a
            // b", and i skips the three digits.
            if (dir[i] == '\\' && i + 3 < dir.size() + 0 &&
                std::isdigit(static_cast<unsigned char>(dir[i + 1]))) {
                unescaped += static_cast<char>(std::stoi(dir.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                unescaped += dir[i];
            }
        }
        Fd fd = OpenIn(unescaped, O_RDONLY | O_DIRECTORY);
        // A mount point that cannot be opened is skipped without error.
        if (fd.ok()) (void)::syncfs(fd.get());
    }
    auto loop = loopNumbers.find(partition);
    // Only partitions with a recorded loop number get this flush of the loop device's buffers into
    // its backing file.
    if (loop != loopNumbers.end()) {
        Fd dev(::open(("/dev/loop" + std::to_string(loop->second)).c_str(), O_RDONLY | O_CLOEXEC));
        if (dev.ok()) (void)::fsync(dev.get());
    }
}

std::string Appliance::PartitionFile(const std::string &partition, const std::string &path) const
{
    std::string image = PartitionImage(partition);
    impl_->SyncPartition(partition);
    std::string content;
    // A missing file and an empty file both give "", so use PartitionHasFile to tell them apart.
    return ImageFile(image, path, &content) ? content : "";
}

bool Appliance::PartitionHasFile(const std::string &partition, const std::string &path) const
{
    std::string image = PartitionImage(partition);
    impl_->SyncPartition(partition);
    return detail::ImageHas(image, path);
}

std::vector<std::string> Appliance::PartitionDir(const std::string &partition,
                                                 const std::string &dir) const
{
    std::string image = PartitionImage(partition);
    impl_->SyncPartition(partition);
    return detail::ImageDir(image, dir);
}

std::map<std::string, std::string> Appliance::PartitionTree(const std::string &partition) const
{
    std::string image = PartitionImage(partition);
    impl_->SyncPartition(partition);
    return ImageFiles(image);
}

std::vector<std::string> Appliance::Mounts() const
{
    std::string text = impl_->Capture([]() {
        std::string t;
        ReadWholeFile("/proc/mounts", &t);
        return t;
    });
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace applsim
