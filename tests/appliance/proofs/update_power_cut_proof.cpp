// A power cut at any point of an update. A killed run loses nothing it
// wrote (the page cache still reaches the disk); a power cut loses exactly
// that. The disk recorder logs every write and flush that reaches the
// appliance's disks during one update, and marks the tool's progress records
// among them (PowerCut.Record). Two updates are recorded: a whole one, and a
// group update (-g) whose patch asks for the special factory update
// (".update_vexaboot1": the factory partition also gets the patch's kernel,
// ramdisk and grub.conf). The boot-loader files on the factory partition and
// in the patch are several KB, as real ones are, so that a copy over one can
// be cut half-way. The recorder goes on after the tool's exit until a sync
// of every disk has reached it.
//
// The cut states (PowerCut.Cuts, a share of them per shard), of two kinds:
//   - in order: the disks before the record plus its first N records; taken
//     at every flush, every write to the boot and factory partitions, every
//     20th of the other writes in a row (plus the last);
//   - cache: a disk with a volatile write cache keeps any subset of the
//     writes it got since its last flush. At every flush and every boot or
//     factory write, three states keep of each disk's unflushed writes a
//     sampled subset, all but the oldest one, and only the newest one.
// For each state:
//   - the boot partition, read as a boot loader reads it (no mount, no
//     repair), holds the whole old or the whole new image set, or else the
//     backup folder on the upgrade volume (after its journal replay, as any
//     mount sees it) holds the whole old set; a group update keeps no
//     backup, and there each boot file is old or new;
//   - the factory partition's files are each old or new;
//   - no staged file on the upgrade volume is claimed by a checksum line it
//     does not match;
//   - after the tool's last progress record (it ended 0), the boot partition
//     holds the whole new set and the factory files are new; after a whole
//     update the staged list is there and verifies the staged archive, and
//     the backup folder is gone;
//   - the next update on those disks (a fresh appliance, the cut disks) is
//     judged as after a kill (NextRunProblems: exit 0, the new set
//     verifying, the archive staged and its list verifying, no backup
//     folder, the lock free, nothing mounted, the factory files new), and
//     it checked a boot or factory partition the cut left mounted;
//   - with UPDATER_POWERCUT_FULL=1 the sets are real kernels and ramdisks,
//     and a spread of the in-order states is booted in a virtual machine.
// The fast variant judges one of the three cache states at each point, the
// kinds in turn, and runs the next update after a spread of the states (the
// first and the last cut of every stretch of boot-partition writes, the
// first of every state the boot partition passes through and of the factory
// partition's mount, the first cache state of each boot-partition state a
// shard meets, and the end); the full one after every state. Each state prints one
// "CUT |" row, each shard one "STATES |" line per update and kind.
//
// Environment: UPDATER_POWERCUT_DIR (the record, shared by the shards),
// UPDATER_POWERCUT_SHARD ("i/n"), UPDATER_POWERCUT_FULL.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk_record.h"
#include "image_set_check.h"
#include "update_support.h"

namespace {

using applsim::CacheCut;
using applsim::CutDisks;
using applsim::DiskLog;
using applsim::DiskRecord;
using applsim::PatchDesc;
using namespace appltest;

bool Full()
{
    return EnvIs("UPDATER_POWERCUT_FULL");
}

bool Bootable()
{
    return Full() && Appliance::BootUnsupported().empty();
}

std::string RecordDir()
{
    const char *sz = getenv("UPDATER_POWERCUT_DIR");
    return sz && *sz ? sz : std::string(POWERCUT_DEFAULT_DIR);
}

// The recorded updates.
struct Recorded {
    const char *szName;  // its directory under RecordDir()
    bool blGroup;        // -g with ".update_vexaboot1": no backup, no staging
};
const Recorded kRecorded[] = {{"whole", false}, {"group", true}};

std::string RunDir(const Recorded &rec)
{
    return RecordDir() + "/" + rec.szName;
}

std::vector<std::string> ArgsOf(const Recorded &rec)
{
    if (rec.blGroup) return {"-g"};
    return {};
}

// A boot-loader file as real ones are: several KB, many blocks.
std::string LoaderFile(const std::string &first, int version)
{
    std::string text = first;
    for (int i = 0; text.size() < 12 * 1024; ++i)
        text += "menuentry \"Orvane " + std::to_string(version) + "." + std::to_string(i) +
                "\" {\n  linux /zImage console=ttyS0\n  initrd /rd.gz\n}\n";
    return text;
}

ApplianceDesc Desc()
{
    ApplianceDesc desc;
    if (Bootable()) {
        desc.bootable = true;
        desc.volumes[0].sizeMiB = 192;
    }
    desc.factoryFiles["EFI/boot/VexaBootLoader.conf"] =
        LoaderFile(DefaultFactoryFiles().at("EFI/boot/VexaBootLoader.conf"), 2);
    desc.factoryFiles["EFI/boot/grub.conf"] = LoaderFile("", 2);
    return desc;
}

PatchDesc Patch(const Recorded &rec)
{
    PatchDesc patch;
    patch.bootable = Bootable();
    patch.updateFactory = rec.blGroup;
    patch.files["VexaBootLoader.conf"] = LoaderFile(applsim::kPatchBootLoaderConf, 3);
    patch.files["grub.conf"] = LoaderFile("", 3);
    return patch;
}

// The sets as files of the record's directory: <dir>/sets/<set>/<name>.
void SaveSet(const std::string &dir, const std::string &set, const FileSet &files)
{
    const std::string to = dir + "/sets/" + set;
    ASSERT_EQ(0, system(("mkdir -p '" + to + "'").c_str()));
    for (const auto &f : files) {
        FILE *fp = fopen((to + "/" + f.first).c_str(), "wb");
        ASSERT_TRUE(fp != nullptr);
        ASSERT_EQ(f.second.size(), fwrite(f.second.data(), 1, f.second.size(), fp));
        fclose(fp);
    }
}

FileSet LoadSet(const std::string &dir, const std::string &set)
{
    FileSet files;
    for (const char *name : kBootSet) {
        FILE *fp = fopen((dir + "/sets/" + set + "/" + name).c_str(), "rb");
        std::string content;
        if (fp) {
            char buf[65536];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, fp)) > 0) content.append(buf, n);
            fclose(fp);
        }
        files[name] = content;
    }
    return files;
}

TEST(PowerCut, Record)
{
    REQUIRE_DISK_RECORDER();
    if (Full())
        printf("boots: %s\n", Bootable() ? "yes" : ("no: " + Appliance::BootUnsupported()).c_str());
    for (const Recorded &rec : kRecorded) {
        SCOPED_TRACE(rec.szName);
        ApplianceDesc desc = Desc();
        desc.recordDisks = true;
        Appliance a(desc);
        a.InstallPatchDesc(kDefaultPatchDir, Patch(rec));

        const FileSet oldSet = BootSetIn(a);
        ASSERT_EQ(0, CheckDirInside(a, VEXA_BOOT_MOUNT_POINT));
        const FileSet newSet = NewSetOfPatch(a, kDefaultPatchDir);

        a.StartDiskRecord(RunDir(rec));
        applsim::RunResult r = a.RunUpdater(ArgsOf(rec));
        const size_t records = a.StopDiskRecord();
        ASSERT_EQ(0, r.exitStatus) << Join(SyslogMessages(a), "\n");
        ASSERT_EQ("new", Classify(BootSetIn(a), oldSet, newSet).name);
        SaveSet(RunDir(rec), "old", oldSet);
        SaveSet(RunDir(rec), "new", newSet);
        printf("%s update: recorded %zu writes, flushes and progress marks\n", rec.szName, records);
    }
}

// One cut state: the first n records in order, less the writes a disk's
// cache lost (`dropped`, for the cache kind).
struct State {
    size_t n = 0;
    std::string kind = "in order";
    std::vector<size_t> dropped;
    bool blRerun = false;  // run the next update on these disks
    bool blBoot = false;   // boot them (full variant)
};

bool IsBootOrFactory(const DiskLog &log, const DiskRecord &r)
{
    const std::string disk = log.DiskOf(r);
    return r.kind == DiskRecord::kWrite && (disk == "vexaboot2" || disk == "vexaboot1");
}

// The cache states at cut n: of each disk's writes since its last flush, a
// sampled subset (seeded by n, each kept with even odds), all but the
// oldest, only the newest. Distinct ones, each dropping something.
std::vector<State> CacheStatesAt(const DiskLog &log, size_t n)
{
    const auto cached = applsim::UnflushedWrites(log, n);
    std::mt19937 rng(static_cast<unsigned>(n));
    std::vector<size_t> sampled, butOldest, onlyNewest;
    for (const auto &disk : cached) {
        const std::vector<size_t> &w = disk.second;
        for (size_t i : w)
            if (rng() % 2 == 0) sampled.push_back(i);
        butOldest.push_back(w.front());
        onlyNewest.insert(onlyNewest.end(), w.begin(), w.end() - 1);
    }
    std::vector<State> states;
    std::set<std::vector<size_t>> seen;
    for (auto *kind : {&sampled, &butOldest, &onlyNewest}) {
        std::sort(kind->begin(), kind->end());
        if (kind->empty() || !seen.insert(*kind).second) continue;
        State s;
        s.n = n;
        s.kind = kind == &sampled     ? "cache: sampled"
                 : kind == &butOldest ? "cache: all but the oldest"
                                      : "cache: only the newest";
        s.dropped = *kind;
        states.push_back(s);
    }
    return states;
}

std::vector<State> StatesOf(const DiskLog &log)
{
    const auto &recs = log.Records();
    std::vector<State> states(1);
    states[0].blRerun = true;
    size_t othersInARow = 0;
    bool blInBootRun = false;
    size_t lastInOrder = 0;  // index of the latest in-order state
    size_t cachePoints = 0;
    for (size_t i = 0; i < recs.size(); ++i) {
        if (recs[i].kind == DiskRecord::kMark) continue;  // the disks are as before it
        const bool blBoot = log.DiskOf(recs[i]) == "vexaboot2";
        const bool blCachePoint =
            recs[i].kind == DiskRecord::kFlush || IsBootOrFactory(log, recs[i]);
        const bool blTake = blCachePoint || ++othersInARow % 20 == 0 || i + 1 == recs.size();
        if (IsBootOrFactory(log, recs[i])) othersInARow = 0;
        // The first and the last cut of each stretch of boot-partition records.
        const bool blFirstOfRun = blBoot && !blInBootRun;
        if (blInBootRun && !blBoot) states[lastInOrder].blRerun = true;
        blInBootRun = blBoot;
        if (!blTake) continue;
        State s;
        s.n = i + 1;
        s.blRerun = blFirstOfRun;
        states.push_back(s);
        lastInOrder = states.size() - 1;
        // The fast variant takes one kind of cache state at each point, in
        // turn; the full one all three.
        if (blCachePoint) {
            const std::vector<State> cache = CacheStatesAt(log, i + 1);
            for (size_t k = 0; k < cache.size(); ++k)
                if (Full() || (cachePoints + k) % cache.size() == 0) states.push_back(cache[k]);
            ++cachePoints;
        }
    }
    states[lastInOrder].blRerun = true;
    if (Full()) {
        size_t inOrder = 0;
        for (State &s : states) {
            s.blRerun = true;
            // A spread of boots: every 12th in-order state, and the last.
            if (s.dropped.empty()) s.blBoot = Bootable() && inOrder++ % 12 == 0;
        }
        states[lastInOrder].blBoot = Bootable();
    }
    return states;
}

std::string Describe(const DiskLog &log, size_t n)
{
    if (n == 0) return "none";
    const DiskRecord &r = log.Records()[n - 1];
    if (r.kind == DiskRecord::kFlush)
        return "#" + std::to_string(n) + " " + log.DiskOf(r) + " flush";
    if (r.kind == DiskRecord::kMark)
        return "#" + std::to_string(n) + " progress " + log.MarkText(r);
    return "#" + std::to_string(n) + " " + log.DiskOf(r) + " write " + std::to_string(r.length) +
           " B at " + std::to_string(r.offset);
}

// A digest of a disk image's data (its holes skipped): states that leave a
// disk alike are read once. (The same bytes with holes laid out otherwise
// give another digest: read again, never judged wrongly.)
std::string ImageDigest(const std::string &path)
{
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp) throw std::runtime_error("cannot open " + path);
    const int fd = fileno(fp);
    const off_t size = lseek(fd, 0, SEEK_END);
    size_t digest = 0;
    std::string buf(1 << 20, '\0');
    for (off_t at = 0; at < size;) {
        off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0) hole = size;
        for (off_t pos = data; pos < hole;) {
            const ssize_t n =
                pread(fd, &buf[0], std::min<off_t>(hole - pos, (off_t)buf.size()), pos);
            if (n <= 0) {
                fclose(fp);
                throw std::runtime_error("cannot read " + path);
            }
            digest = digest * 1000003u ^
                     std::hash<std::string_view>()(std::string_view(buf.data(), (size_t)n)) ^
                     std::hash<off_t>()(pos);
            pos += n;
        }
        at = hole;
    }
    fclose(fp);
    return std::to_string(size) + ":" + std::to_string(digest);
}

// The judge of one recorded update's cut states.
class Judge {
public:
    Judge(const Recorded &rec, const std::string &scratch)
        : rec_(rec), log_(RunDir(rec)), scratch_(scratch)
    {
        oldSet_ = LoadSet(RunDir(rec), "old");
        newSet_ = LoadSet(RunDir(rec), "new");
    }

    // Sets, the factory partition before and after, the states and the
    // fast variant's spread of next runs. False (with a failure) when the
    // record cannot be judged.
    bool Prepare();
    const std::vector<State> &States() const { return states_; }
    // Judges one state (in the order of States()); false when it broke.
    bool JudgeState(const State &s);

private:
    // The upgrade volume as a mount sees it (journal replayed).
    struct Volume {
        std::string staged;       // what the staged list claims wrongly, "" when nothing
        bool blListNamesArchive;  // a list is there and names the staged archive
        std::map<std::string, std::string> backup;  // the backup folder's files
    };
    const std::map<std::string, std::string> &Tree(CutDisks &disks, const std::string &partition);
    const Volume &VolumeNow();
    std::vector<std::string> Problems(const State &s, std::string *row);

    const Recorded &rec_;
    DiskLog log_;
    std::string scratch_;
    FileSet oldSet_, newSet_;
    std::map<std::string, std::string> factoryOld_, factoryNew_;
    std::vector<State> states_;
    size_t lastMark_ = 0;  // records up to the tool's last progress record
    std::unique_ptr<CutDisks> cut_;
    std::map<std::string, std::map<std::string, std::string>>
        trees_;                              // "<partition> <digest>" -> files
    std::map<std::string, Volume> volumes_;  // digest -> volume
    std::set<std::string> cacheClasses_;     // boot-partition states met in cache states
};

bool Judge::Prepare()
{
    EXPECT_FALSE(oldSet_.at("zImage").empty()) << "no sets recorded in " << RunDir(rec_);
    EXPECT_NE(oldSet_, newSet_);
    if (oldSet_.at("zImage").empty() || oldSet_ == newSet_) return false;
    for (size_t i = 0; i < log_.Records().size(); ++i)
        if (log_.Records()[i].kind == DiskRecord::kMark) lastMark_ = i + 1;
    EXPECT_GT(lastMark_, 0u) << "no progress record was marked among the writes";
    if (lastMark_ == 0) return false;

    factoryOld_ = applsim::ImageFiles(log_.BaseImage("vexaboot1"));
    {
        CutDisks end(log_, scratch_ + "/end");
        end.AdvanceTo(log_.Records().size());
        factoryNew_ = applsim::ImageFiles(end.Image("vexaboot1"));
        EXPECT_EQ(newSet_, BootSetFromTree(applsim::ImageFiles(end.Image("vexaboot2"))))
            << "the record does not end with the new set";
    }
    EXPECT_EQ(0, system(("rm -rf '" + scratch_ + "/end'").c_str()));
    EXPECT_NE(factoryOld_, factoryNew_) << "the update did not change the factory partition";

    states_ = StatesOf(log_);
    // The next run also follows the first in-order cut of every state the
    // boot partition passes through (old, each mixed set, new), and of the
    // factory partition's mount (a cut while it is mounted). (The last cut
    // of each state is the one before the next state's first; `make
    // powercut` runs the next update after every cut.)
    CutDisks pre(log_, scratch_ + "/pre");
    std::string previous;
    for (size_t i = 0; i < states_.size(); ++i) {
        if (!states_[i].dropped.empty()) continue;
        pre.AdvanceTo(states_[i].n);
        std::string name =
            Classify(BootSetFromTree(Tree(pre, "vexaboot2")), oldSet_, newSet_).name;
        if (!UnmountedCleanly(pre.Image("vexaboot1"))) name += ", factory partition mounted";
        if (name != previous) states_[i].blRerun = true;
        previous = name;
    }
    EXPECT_EQ(0, system(("rm -rf '" + scratch_ + "/pre'").c_str()));
    cut_.reset(new CutDisks(log_, scratch_ + "/cut"));
    return true;
}

// A partition's files in this state of `disks`, read once for each content
// (most writes go to other disks). A temporary cut while it was written may
// not be readable: then the files a boot loader reads (`names`: those of the
// partition before or after the update) are read one by one, and one of them
// that cannot be read breaks the state.
const std::map<std::string, std::string> &Judge::Tree(CutDisks &disks, const std::string &partition)
{
    const std::string key = partition + " " + ImageDigest(disks.Image(partition));
    auto it = trees_.find(key);
    if (it != trees_.end()) return it->second;
    std::map<std::string, std::string> files;
    try {
        files = applsim::ImageFiles(disks.Image(partition));
    } catch (const std::exception &) {
        std::set<std::string> names;
        if (partition == "vexaboot2")
            names.insert(std::begin(kBootSet), std::end(kBootSet));
        else
            for (const auto *set : {&factoryOld_, &factoryNew_})
                for (const auto &f : *set) names.insert(f.first);
        for (const std::string &name : names) {
            std::string content;
            if (applsim::ImageFile(disks.Image(partition), "/" + name, &content))
                files[name] = content;
        }
    }
    return trees_.emplace(key, WithoutReplacementTemporaries(files)).first->second;
}

const Judge::Volume &Judge::VolumeNow()
{
    const std::string key = ImageDigest(cut_->Image("volume0"));
    auto it = volumes_.find(key);
    if (it != volumes_.end()) return it->second;
    const std::string image = scratch_ + "/volume.img";
    cut_->CopyImage("volume0", image);
    applsim::ReplayJournal(image);
    Volume v;
    v.staged = StagedListProblemInImage(image);
    std::string list;
    v.blListNamesArchive = applsim::ImageFile(image, "/checksum.vexa", &list) &&
                           list.find(" VexaUpgrade") != std::string::npos;
    v.backup = applsim::ImageFiles(image, "/vexab@ckup");
    return volumes_.emplace(key, v).first->second;
}

std::vector<std::string> Judge::Problems(const State &s, std::string *row)
{
    // The invariants a kill must leave too. A group update keeps no backup
    // (each boot file must be old or new) and stages nothing on the upgrade
    // volume.
    LeftBehind left;
    left.boot = BootSetFromTree(Tree(*cut_, "vexaboot2"));
    if (!rec_.blGroup) {
        left.backup = [&]() { return BootSetFromTree(VolumeNow().backup); };
        left.staged = VolumeNow().staged;
    }
    left.factory = Tree(*cut_, "vexaboot1");
    const FileSet &boot = left.boot;
    const auto &factory = left.factory;
    SetState state;
    bool blBackupWhole = false;
    std::vector<std::string> problems = LeftBehindProblems(
        left, oldSet_, newSet_, factoryOld_, factoryNew_, false, &state, &blBackupWhole);

    // The tool has said that the update is complete: it is on the disks.
    if (s.n >= lastMark_) {
        if (state.name != "new")
            problems.push_back("after the last progress record: boot partition " + state.name);
        for (const std::string &f : FilesNeitherOldNorNew(factory, factoryNew_, factoryNew_))
            problems.push_back("after the last progress record: factory file " + f + " is not new");
        if (!rec_.blGroup) {
            if (!VolumeNow().blListNamesArchive)
                problems.push_back(
                    "after the last progress record: no staged list names the staged archive");
            if (!VolumeNow().backup.empty())
                problems.push_back("after the last progress record: the backup folder holds files");
        }
    }

    std::string bootLine = "-";
    if (s.blBoot) {
        // A whole set answers with its line; a kernel beside the other
        // set's ramdisk does not come up (and passed above only with the
        // whole old set in the backup folder).
        bootLine = BootAnswer(Appliance::Boot(boot.at("zImage"), boot.at("rd.gz")));
        const std::string expected = ExpectedBoot(boot, oldSet_, newSet_, kOldSetLine, kNewSetLine);
        if (expected.empty() ? !blBackupWhole : bootLine != expected)
            problems.push_back("booted: " + bootLine +
                               (expected.empty() ? "" : ", expected: " + expected));
    }

    // The first cache state of each boot-partition state this shard meets
    // gets a next run too.
    bool blRerun = s.blRerun;
    if (!s.dropped.empty() && cacheClasses_.insert(state.name).second) blRerun = true;

    std::string next = "-";
    if (blRerun) {
        ApplianceDesc desc = Desc();
        const std::string disks = scratch_ + "/next";
        EXPECT_EQ(0, system(("rm -rf '" + disks + "' && mkdir -p '" + disks + "'").c_str()));
        for (const std::string &disk : log_.Disks()) {
            cut_->CopyImage(disk, disks + "/" + disk + ".img");
            desc.diskImages[disk] = disks + "/" + disk + ".img";
        }
        Appliance b(desc);
        applsim::RunResult r = b.RunUpdater(ArgsOf(rec_));
        const std::vector<std::string> wrong =
            NextRunProblems(b, r, oldSet_, newSet_, &factoryNew_, !rec_.blGroup);
        next = std::to_string(r.exitStatus) + ", " + Classify(BootSetIn(b), oldSet_, newSet_).name;
        for (const std::string &w : wrong) problems.push_back("next run: " + w);
        if (!wrong.empty()) problems.push_back("next run's log:\n" + Join(SyslogMessages(b), "\n"));
        // A partition the cut left mounted is checked before it is used.
        for (const char *partition : {"vexaboot2", "vexaboot1"}) {
            if (UnmountedCleanly(cut_->Image(partition))) continue;
            next += std::string(", ") + partition + " checked";
            const std::string line =
                std::string("/dev/") + partition + " was not unmounted cleanly; checking it";
            if (!Logged(b, line))
                problems.push_back("next run did not check " + std::string(partition));
        }
        if (s.blBoot && r.exitStatus == 0) {
            const FileSet set = BootSetIn(b);
            const std::string line = BootAnswer(Appliance::Boot(set.at("zImage"), set.at("rd.gz")));
            next += " (boots: " + line + ")";
            if (line != kNewSetLine) problems.push_back("after the next run it boots " + line);
        }
    }
    const std::string backupCol = rec_.blGroup    ? "none kept"
                                  : state.Whole() ? "-"
                                                  : (blBackupWhole ? "whole old set" : "NOT WHOLE");
    *row = state.name + " | " + backupCol + " | " + next + " | " + bootLine;
    return problems;
}

bool Judge::JudgeState(const State &s)
{
    cut_->AdvanceTo(s.n);
    std::vector<std::string> problems;
    std::string row = "-";
    try {
        // The in-order disks less what the caches lost, put back after.
        std::unique_ptr<CacheCut> cache;
        if (!s.dropped.empty()) cache.reset(new CacheCut(log_, *cut_, s.dropped));
        problems = Problems(s, &row);
    } catch (const std::exception &e) {
        problems.push_back(std::string("the cut disks cannot be judged: ") + e.what());
    }
    std::string what = Describe(log_, s.n);
    if (!s.dropped.empty()) what += ", " + std::to_string(s.dropped.size()) + " cached writes lost";
    printf("CUT | %s | %5zu | %s | %s | %s%s\n", rec_.szName, s.n, s.kind.c_str(), what.c_str(),
           row.c_str(), problems.empty() ? "" : " | BROKEN");
    fflush(stdout);
    for (const std::string &p : problems)
        ADD_FAILURE() << rec_.szName << " update, " << s.kind << " cut after " << what << ": " << p;
    return problems.empty();
}

TEST(PowerCut, Cuts)
{
    REQUIRE_DISK_RECORDER();
    int shard = 0, shards = 1;
    if (const char *sz = getenv("UPDATER_POWERCUT_SHARD")) {
        ASSERT_EQ(2, sscanf(sz, "%d/%d", &shard, &shards));
    }
    size_t index = 0;
    for (const Recorded &rec : kRecorded) {
        const std::string scratch = RunDir(rec) + "/shard" + std::to_string(shard);
        ASSERT_EQ(0, system(("rm -rf '" + scratch + "' && mkdir -p '" + scratch + "'").c_str()));
        Judge judge(rec, scratch);
        if (!judge.Prepare()) continue;
        std::map<std::string, std::pair<int, int>> kinds;  // kind -> judged, broken
        size_t mine = 0, reruns = 0;
        for (const State &s : judge.States()) {
            reruns += s.blRerun;
            if ((index++ % (size_t)shards) != (size_t)shard) continue;
            ++mine;
            const bool blHeld = judge.JudgeState(s);
            ++kinds[s.kind].first;
            kinds[s.kind].second += !blHeld;
        }
        printf(
            "%s update: %zu states (%zu with a next run at least); this shard %d/%d judged %zu\n",
            rec.szName, judge.States().size(), reruns, shard, shards, mine);
        for (const auto &k : kinds)
            printf("STATES | %s | %s | %d | %d\n", rec.szName, k.first.c_str(), k.second.first,
                   k.second.second);
        (void)system(("rm -rf '" + scratch + "'").c_str());
    }
}

}  // namespace
