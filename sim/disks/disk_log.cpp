// The reader of a disk record and the builder of the disks a cut leaves:
// in order (the base images plus the first N records) and with a volatile
// write cache (some unflushed writes lost).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <sstream>

#include "disk_record.h"
#include "disks/recorder.h"
#include "host/host.h"

namespace applsim {

using detail::Fail;
using detail::FailErrno;
using detail::Fd;

// Reads the disk names one per line; a record's disk field is an index into this list. It then
// walks the log, where each fixed-size header is followed by its payload. For example, a write
// with length 4096 at byte 0 puts the next header at sizeof(header) + 4096.
DiskLog::DiskLog(const std::string &dir) : dir_(dir)
{
    std::istringstream names(detail::ReadHostFile(dir + "/disks"));
    std::string line;
    while (std::getline(names, line))
        if (!line.empty()) disks_.push_back(line);
    if (disks_.empty()) Fail("no disk record in " + dir);
    Fd log(::open((dir + "/log").c_str(), O_RDONLY | O_CLOEXEC));
    if (!log.ok()) FailErrno("cannot open " + dir + "/log");
    struct stat st;
    if (::fstat(log.get(), &st) != 0) FailErrno("cannot stat " + dir + "/log");
    uint64_t at = 0;
    // Any short header, wrong magic, out-of-range disk index or unknown kind stops the load at
    // that byte offset instead of skipping ahead.
    while (at < static_cast<uint64_t>(st.st_size)) {
        detail::OnDiskRecord r;
        if (::pread(log.get(), &r, sizeof r, static_cast<off_t>(at)) !=
                static_cast<ssize_t>(sizeof r) ||
            r.magic != detail::kRecordMagic || r.disk >= disks_.size() ||
            (r.kind != DiskRecord::kWrite && r.kind != DiskRecord::kFlush &&
             r.kind != DiskRecord::kMark))
            Fail("the disk log " + dir + "/log is damaged at byte " + std::to_string(at));
        DiskRecord rec;
        rec.kind = static_cast<DiskRecord::Kind>(r.kind);
        rec.disk = r.disk;
        rec.offset = r.offset;
        rec.length = r.length;
        rec.dataAt = at + sizeof r;
        at = rec.dataAt + r.length;
        // A payload that runs past the file's size means the log was cut inside a record.
        if (at > static_cast<uint64_t>(st.st_size))
            Fail("the disk log " + dir + "/log ends in a record");
        records_.push_back(rec);
    }
}

// Opens the log again on each call and reads the mark's payload, so a mark's text costs one open
// and one read; any other kind gives an empty string.
std::string DiskLog::MarkText(const DiskRecord &r) const
{
    if (r.kind != DiskRecord::kMark) return "";
    Fd log(::open((dir_ + "/log").c_str(), O_RDONLY | O_CLOEXEC));
    std::string text(r.length, '\0');
    if (!log.ok() || ::pread(log.get(), &text[0], r.length, static_cast<off_t>(r.dataAt)) !=
                         static_cast<ssize_t>(r.length))
        FailErrno("cannot read the disk log");
    return text;
}

std::string DiskLog::BaseImage(const std::string &partition) const
{
    return dir_ + "/base/" + partition + ".img";
}

// The cut starts as a copy of every base image listed in the log; records are then applied onto
// these copies.
CutDisks::CutDisks(const DiskLog &log, const std::string &dir) : log_(log), dir_(dir)
{
    detail::MakeHostDirs(dir, 0700);
    for (const std::string &disk : log.Disks()) CopySparseFile(log.BaseImage(disk), Image(disk));
}

// Moves forward only: records from applied_ up to n-1 are replayed, so applied_ 2 and n 5 apply
// records 2, 3 and 4. Flush and mark records only advance the count.
void CutDisks::AdvanceTo(size_t n)
{
    if (n < applied_ || n > log_.Records().size())
        Fail("a cut cannot go back or past the log's end");
    if (n == applied_) return;
    Fd log(::open((log_.Dir() + "/log").c_str(), O_RDONLY | O_CLOEXEC));
    if (!log.ok()) FailErrno("cannot open the disk log");
    std::vector<Fd> images;
    for (const std::string &disk : log_.Disks()) {
        images.emplace_back(::open(Image(disk).c_str(), O_WRONLY | O_CLOEXEC));
        if (!images.back().ok()) FailErrno("cannot open " + Image(disk));
    }
    std::vector<char> buf;
    // applied_ grows one record at a time, so if a read or write fails, it names the first record
    // not yet on the images.
    for (; applied_ < n; ++applied_) {
        const DiskRecord &r = log_.Records()[applied_];
        if (r.kind != DiskRecord::kWrite) continue;
        buf.resize(r.length);
        if (::pread(log.get(), buf.data(), r.length, static_cast<off_t>(r.dataAt)) !=
            static_cast<ssize_t>(r.length))
            FailErrno("cannot read the disk log");
        if (!detail::PwriteAll(images[r.disk].get(), buf.data(), r.length,
                               static_cast<off_t>(r.offset)))
            FailErrno("cannot write " + Image(log_.Disks()[r.disk]));
    }
}

void CutDisks::CopyImage(const std::string &partition, const std::string &path) const
{
    CopySparseFile(Image(partition), path);
}

// For each disk, lists the writes among the first n records that come after that disk's last
// flush. For example, W0(d0) F1(d0) W2(d0) W3(d1) with n 4 gives d0:[2] and d1:[3]. A flush
// creates an entry through operator[], which is why empty lists are removed at the end.
std::map<uint32_t, std::vector<size_t>> UnflushedWrites(const DiskLog &log, size_t n)
{
    std::map<uint32_t, std::vector<size_t>> cached;
    const auto &recs = log.Records();
    for (size_t i = 0; i < n && i < recs.size(); ++i) {
        if (recs[i].kind == DiskRecord::kFlush) cached[recs[i].disk].clear();
        if (recs[i].kind == DiskRecord::kWrite) cached[recs[i].disk].push_back(i);
    }
    for (auto it = cached.begin(); it != cached.end();)
        it = it->second.empty() ? cached.erase(it) : std::next(it);
    return cached;
}

// For each dropped write, rebuilds its byte range as if every dropped write were lost. It starts
// from the base image and lays the kept writes before the cut over it, in log order. The image's
// current bytes are saved first so that Undo can put them back.
CacheCut::CacheCut(const DiskLog &log, const CutDisks &cut, const std::vector<size_t> &dropped)
{
    const auto &recs = log.Records();
    const size_t n = cut.Applied();
    std::vector<bool> isDropped(n, false);
    for (size_t i : dropped) {
        if (i >= n || recs[i].kind != DiskRecord::kWrite)
            Fail("only a write before the cut can be dropped");
        isDropped[i] = true;
    }
    Fd logFd(::open((log.Dir() + "/log").c_str(), O_RDONLY | O_CLOEXEC));
    if (!logFd.ok()) FailErrno("cannot open the disk log");
    // A short read, as at a base image's end, leaves the rest of the buffer zero.
    auto readAt = [](int fd, char *p, size_t size, uint64_t at, const std::string &what) {
        ssize_t got = ::pread(fd, p, size, static_cast<off_t>(at));
        if (got < 0) FailErrno("cannot read " + what);
        // Past a base image's end (holes at its end) reads as zeros.
        std::memset(p + got, 0, size - static_cast<size_t>(got));
    };
    for (size_t d : dropped) {
        const DiskRecord &w = recs[d];
        const std::string disk = log.DiskOf(w);
        std::string bytes(w.length, '\0');
        {
            Fd base(::open(log.BaseImage(disk).c_str(), O_RDONLY | O_CLOEXEC));
            if (!base.ok()) FailErrno("cannot open " + log.BaseImage(disk));
            readAt(base.get(), &bytes[0], w.length, w.offset, log.BaseImage(disk));
        }
        // Every kept write before the cut, in order, over the base.
        for (size_t i = 0; i < n; ++i) {
            const DiskRecord &k = recs[i];
            if (isDropped[i] || k.kind != DiskRecord::kWrite || k.disk != w.disk) continue;
            // Only the overlap is copied. For a dropped write at 4096 of length 8192 and a kept
            // one at 8192 of length 8192, bytes 8192..12288 come from the kept write's payload at
            // offset 0, into the buffer at offset 4096.
            const uint64_t from = std::max(k.offset, w.offset);
            const uint64_t to = std::min(k.offset + k.length, w.offset + w.length);
            if (from >= to) continue;
            readAt(logFd.get(), &bytes[from - w.offset], to - from, k.dataAt + (from - k.offset),
                   "the disk log");
        }
        Fd image(::open(cut.Image(disk).c_str(), O_RDWR | O_CLOEXEC));
        if (!image.ok()) FailErrno("cannot open " + cut.Image(disk));
        Saved saved{cut.Image(disk), w.offset, std::string(w.length, '\0')};
        readAt(image.get(), &saved.bytes[0], w.length, w.offset, cut.Image(disk));
        saved_.push_back(std::move(saved));
        if (!detail::PwriteAll(image.get(), bytes.data(), bytes.size(),
                               static_cast<off_t>(w.offset)))
            FailErrno("cannot write " + cut.Image(disk));
    }
}

void CacheCut::Undo()
{
    // Restores in reverse order, so where dropped ranges overlap, the copy saved first, taken
    // before any rewrite, is written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        Fd image(::open(it->image.c_str(), O_WRONLY | O_CLOEXEC));
        if (!image.ok() || !detail::PwriteAll(image.get(), it->bytes.data(), it->bytes.size(),
                                              static_cast<off_t>(it->offset)))
            FailErrno("cannot put back " + it->image);
    }
    saved_.clear();
}

// Errors from Undo are swallowed here so that the destructor never throws; call Undo directly to
// see them.
CacheCut::~CacheCut()
{
    try {
        Undo();
    } catch (const std::exception &) {
    }
}

}  // namespace applsim
