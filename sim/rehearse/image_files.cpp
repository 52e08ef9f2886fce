// Partition images read without writing them (see image_files.h).
#include "rehearse/image_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "disk_record.h"
#include "host/host.h"

namespace applsim {

using detail::Fail;
using detail::FailErrno;
using detail::Fd;

namespace {

// The ext superblock always starts 1024 bytes into the device, whatever the block size.
constexpr off_t kSuperblock = 1024;
constexpr uint16_t kExtMagic = 0xEF53;
constexpr uint32_t kCompatHasJournal = 0x4;
constexpr uint32_t kIncompatRecover = 0x4, kIncompatJournalDev = 0x8, kIncompatExtents = 0x40,
                   kIncompat64Bit = 0x80, kIncompatFlexBg = 0x200;
constexpr uint32_t kMdMagic = 0xa92b4efc;

uint32_t Le32(const unsigned char *p)
{
    // Little-endian; p[3] is cast before shifting so that bit 31 lands in an unsigned value
    // instead of overflowing int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The ext superblock's first 128 bytes; false when the image is shorter.
bool ReadSuperblock(const std::string &image, unsigned char (&sb)[128])
{
    Fd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) FailErrno("cannot open " + image);
    // A short read, meaning an image under 1152 bytes, returns false. Only a failed open throws.
    return ::pread(fd.get(), sb, sizeof sb, kSuperblock) == static_cast<ssize_t>(sizeof sb);
}

bool IsExt(const unsigned char (&sb)[128])
{
    // The 16-bit magic sits at offset 56 of the superblock, little-endian.
    return (sb[56] | (sb[57] << 8)) == kExtMagic;
}

}  // namespace

std::string ExtImageType(const std::string &image, std::string *why)
{
    unsigned char sb[128] = {};
    // whole is kept so that the final message can tell a too-short image from a foreign file
    // system.
    bool whole = ReadSuperblock(image, sb);
    if (whole && IsExt(sb)) {
        // Offsets 92 and 96 hold the compatible and incompatible feature words.
        uint32_t compat = Le32(sb + 92), incompat = Le32(sb + 96);
        if (incompat & kIncompatJournalDev) {
            *why = "is an external ext journal, not a file system";
            return "";
        }
        // A journal or any ext4-only feature gives ext4, so ext3 lands here through its journal
        // bit.
        if ((compat & kCompatHasJournal) ||
            (incompat & (kIncompatExtents | kIncompat64Bit | kIncompatFlexBg)))
            return "ext4";
        return "ext2";
    }
    // A RAID member with its superblock in front (metadata 1.1 or 1.2) keeps
    // its file system further in: the simulator reads none at the start.
    Fd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    unsigned char md[4] = {};
    // Metadata 1.1 keeps the RAID superblock at offset 0 and 1.2 at 4096, so both are probed. If
    // the open failed, the probe is skipped.
    for (off_t at : {static_cast<off_t>(0), static_cast<off_t>(4096)}) {
        if (fd.ok() && ::pread(fd.get(), md, sizeof md, at) == 4 && Le32(md) == kMdMagic) {
            *why =
                "is a RAID member (metadata 1.1 or 1.2) whose file system the simulator "
                "cannot read; take the image of the assembled array instead";
            return "";
        }
    }
    // blkid only names the type for the message. If it fails, the type stays empty and the image
    // is reported as holding no known file system.
    RunResult r = detail::RunHost({"/sbin/blkid", "-p", "-o", "value", "-s", "TYPE", image});
    std::string type = r.exitStatus == 0 ? r.out : "";
    while (!type.empty() && (type.back() == '\n' || type.back() == ' ')) type.pop_back();
    if (type == "linux_raid_member")
        *why = "is a RAID member whose file system the simulator cannot read";
    else if (!whole)
        *why = "is too short to hold a file system";
    else
        *why = "is not an ext2/ext4 file system (" +
               (type.empty() ? "no file system known" : type) + ")";
    return "";
}

bool NeedsJournalReplay(const std::string &image)
{
    unsigned char sb[128] = {};
    // Short or non-ext images answer false. The recover bit marks journal writes not yet in place.
    return ReadSuperblock(image, sb) && IsExt(sb) && (Le32(sb + 96) & kIncompatRecover);
}

ReadableImage::ReadableImage(const std::string &image) : path_(image)
{
    // Without pending journal writes, the original path is used unchanged and no temporary files
    // are made.
    if (!NeedsJournalReplay(image)) return;
    char tmpl[] = "/tmp/applsim-replay-XXXXXX";
    if (!::mkdtemp(tmpl)) FailErrno("mkdtemp");
    tmpDir_ = tmpl;
    path_ = tmpDir_ + "/image";
    // If the copy or the replay throws, the temporary directory is removed here, because the
    // destructor never runs for an object whose constructor threw.
    try {
        CopySparseFile(image, path_);
        ReplayJournal(path_);
    } catch (...) {
        detail::RemoveHostTree(tmpDir_);
        throw;
    }
}

ReadableImage::~ReadableImage()
{
    // Only a replay copy sets tmpDir_, and removing that directory also removes the copied image.
    if (!tmpDir_.empty()) detail::RemoveHostTree(tmpDir_);
}

}  // namespace applsim
