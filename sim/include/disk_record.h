// What reaches the appliance's disks, and the disks a power cut leaves.
//
// An appliance built with ApplianceDesc::recordDisks keeps its partition and
// volume images on a pass-through file system of the simulator's own, and
// the loop devices are attached to the files there. The loop driver's
// writes and flushes arrive there in the order they reach the "disk"; while
// a record runs (Appliance::StartDiskRecord ... StopDiskRecord) each one is
// appended to one ordered log across all disks, after a copy of every image
// as it was on the disk when the record started.
//
// The disks before the record plus its first N records are the disks after
// a power cut right after record N: everything only in a page cache is
// lost, everything the loop driver had handed on is kept.
#ifndef APPLSIM_DISK_RECORD_H
#define APPLSIM_DISK_RECORD_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace applsim {

struct DiskRecord {
    // kMark: a progress record the tool wrote while the record ran (its
    // text as the file held it when the mark was logged), placed among the
    // writes that reached the disks before and after it.
    enum Kind : uint32_t { kWrite = 1, kFlush = 2, kMark = 3 };
    Kind kind = kWrite;
    uint32_t disk = 0;    // index into DiskLog::Disks()
    uint64_t offset = 0;  // bytes into the disk (writes)
    uint64_t length = 0;  // bytes written (writes)
    uint64_t dataAt = 0;  // where the written bytes start in the log file
};

// A record as the simulator left it in its directory: "disks" (one
// partition name a line, in disk-index order), "base/<partition>.img" (each
// disk when the record started) and "log" (the records with their bytes).
class DiskLog {
public:
    explicit DiskLog(const std::string &dir);  // throws std::runtime_error when unreadable
    const std::vector<std::string> &Disks() const { return disks_; }
    const std::vector<DiskRecord> &Records() const { return records_; }
    std::string BaseImage(const std::string &partition) const;
    std::string DiskOf(const DiskRecord &r) const { return disks_.at(r.disk); }
    // The progress record a mark carries.
    std::string MarkText(const DiskRecord &r) const;
    const std::string &Dir() const { return dir_; }

private:
    std::string dir_;
    std::vector<std::string> disks_;
    std::vector<DiskRecord> records_;
};

// The disks after a cut, built forward: copies of the base images in `dir`,
// to which records are applied as the cut moves later.
class CutDisks {
public:
    CutDisks(const DiskLog &log, const std::string &dir);
    // The disks after the first n records (n never goes back).
    void AdvanceTo(size_t n);
    size_t Applied() const { return applied_; }
    std::string Image(const std::string &partition) const
    {
        return dir_ + "/" + partition + ".img";
    }
    // A copy of one disk as it is now (holes kept) at `path`.
    void CopyImage(const std::string &partition, const std::string &path) const;

private:
    const DiskLog &log_;
    std::string dir_;
    size_t applied_ = 0;
};

// A disk with a volatile write cache keeps any subset of the writes it got
// since its last flush. The writes among the first n records that are still
// in such a cache: for each disk, its writes after its last flush, oldest
// first (indices into DiskLog::Records()).
std::map<uint32_t, std::vector<size_t>> UnflushedWrites(const DiskLog &log, size_t n);

// The disks after a cut that lost some cached writes, made in place on the
// images of an in-order cut (CutDisks at n): each byte a dropped write
// touched gets the value of the last kept write before n that covers it, or
// the base image's. Undo puts the in-order cut back; the destructor does too.
class CacheCut {
public:
    CacheCut(const DiskLog &log, const CutDisks &cut, const std::vector<size_t> &dropped);
    ~CacheCut();
    CacheCut(const CacheCut &) = delete;
    CacheCut &operator=(const CacheCut &) = delete;
    void Undo();

private:
    struct Saved {
        std::string image;
        uint64_t offset;
        std::string bytes;
    };
    std::vector<Saved> saved_;
};

// Copies a disk image, keeping its holes.
void CopySparseFile(const std::string &from, const std::string &to);

// Every regular file under `dir` of an ext2/3/4 image (path relative to
// `dir` -> content), read as a boot loader reads it: no mount, no repair, no
// journal replay. Empty when `dir` is missing. Throws when debugfs cannot
// open the image or read a file or directory of it: never "absent".
std::map<std::string, std::string> ImageFiles(const std::string &image,
                                              const std::string &dir = "/");
// One file of an image, read as ImageFiles reads it; false when missing,
// throws when it cannot be read.
bool ImageFile(const std::string &image, const std::string &path, std::string *content);
// Replays the journal of an ext3/4 image in place, as a mount would, and
// nothing else. Throws when that fails.
void ReplayJournal(const std::string &image);

}  // namespace applsim

#endif  // APPLSIM_DISK_RECORD_H
