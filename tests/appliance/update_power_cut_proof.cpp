// A power cut at any point of a whole update. A killed run loses nothing it
// wrote (the page cache still reaches the disk); a power cut loses exactly
// that. The disk recorder logs every write and flush that reaches the
// appliance's disks during one whole update (PowerCut.Record); the disks
// before it plus the first N records are the disks after a cut right after
// record N. For each cut (PowerCut.Cuts, a share of them per shard):
//   - the boot partition, read as a boot loader reads it (no mount, no
//     repair), holds the whole old or the whole new image set, or else the
//     backup folder on the upgrade volume (after its journal replay, as any
//     mount sees it) holds the whole old set;
//   - the factory partition's files are each old or new;
//   - no staged file on the upgrade volume is claimed by a checksum line it
//     does not match;
//   - the next update on those disks (a reboot: a fresh appliance, the cut
//     disks) ends 0 with the new set verifying, having checked a boot or
//     factory partition the cut left mounted before using it;
//   - with UPDATER_POWERCUT_FULL=1 the sets are real kernels and ramdisks,
//     and a spread of cut states is booted in a virtual machine.
//
// The cuts: every flush, every write to the boot and factory partitions,
// and every 20th of the other writes in a row (plus the last). The fast
// variant runs the next update after a spread of them (the first and the
// last cut of every stretch of boot-partition writes and of every state the
// boot partition passes through, and the end); the full one after every
// cut. Each cut prints one "CUT |" row.
//
// Environment: UPDATER_POWERCUT_DIR (the record, shared by the shards),
// UPDATER_POWERCUT_SHARD ("i/n"), UPDATER_POWERCUT_FULL.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk_record.h"
#include "image_set_check.h"
#include "update_support.h"

namespace {

using applsim::Appliance;
using applsim::ApplianceDesc;
using applsim::CutDisks;
using applsim::DiskLog;
using applsim::DiskRecord;
using applsim::PatchDesc;
using namespace updtest;

const char kOldLine[] = "old set build 25556";
const char kNewLine[] = "new set build 25557";

bool Full()
{
    const char *sz = getenv("UPDATER_POWERCUT_FULL");
    return sz && strcmp(sz, "1") == 0;
}

bool Bootable() { return Full() && Appliance::BootUnsupported().empty(); }

// The recorder is a file system in user space.
#define REQUIRE_DISK_RECORDER()                                                     \
    do {                                                                            \
        APPLSIM_REQUIRE_APPLIANCE();                                                \
        if (access("/dev/fuse", R_OK | W_OK) != 0)                                  \
            GTEST_SKIP() << "the disk recorder needs /dev/fuse (file systems in user space)"; \
    } while (0)

std::string RecordDir()
{
    const char *sz = getenv("UPDATER_POWERCUT_DIR");
    return sz && *sz ? sz : std::string(POWERCUT_DEFAULT_DIR);
}

ApplianceDesc Desc()
{
    ApplianceDesc desc;
    if (Bootable()) {
        desc.bootable = true;
        desc.volumes[0].sizeMiB = 192;
    }
    return desc;
}

// The sets as files of the record's directory: sets/<set>/<name>.
void SaveSet(const std::string &set, const FileSet &files)
{
    const std::string dir = RecordDir() + "/sets/" + set;
    ASSERT_EQ(0, system(("mkdir -p '" + dir + "'").c_str()));
    for (const auto &f : files) {
        FILE *fp = fopen((dir + "/" + f.first).c_str(), "wb");
        ASSERT_TRUE(fp != nullptr);
        ASSERT_EQ(f.second.size(), fwrite(f.second.data(), 1, f.second.size(), fp));
        fclose(fp);
    }
}

FileSet LoadSet(const std::string &set)
{
    FileSet files;
    for (const char *name : kBootSet) {
        FILE *fp = fopen((RecordDir() + "/sets/" + set + "/" + name).c_str(), "rb");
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

FileSet BootSetOf(const std::map<std::string, std::string> &tree)
{
    FileSet files;
    for (const char *name : kBootSet) {
        auto it = tree.find(name);
        files[name] = it == tree.end() ? kAbsentFile : it->second;
    }
    return files;
}

FileSet BootSetOf(const Appliance &a)
{
    FileSet files;
    for (const char *name : kBootSet)
        files[name] = a.PartitionHasFile("vexaboot2", name) ? a.PartitionFile("vexaboot2", name) : kAbsentFile;
    return files;
}

TEST(PowerCut, Record)
{
    REQUIRE_DISK_RECORDER();
    ApplianceDesc desc = Desc();
    desc.recordDisks = true;
    Appliance a(desc);
    PatchDesc patch;
    patch.bootable = Bootable();
    a.InstallPatchDesc(kPatch, patch);

    const FileSet oldSet = BootSetOf(a);
    ASSERT_EQ(0, CheckDirInside(a, VEXA_BOOT_MOUNT_POINT));
    FileSet newSet;
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.vexa"})
        newSet[name] = a.ReadFile(std::string(kPatch) + "/" + name);
    newSet["checksum.vexa"] =
        applsim::LinesFor(a.ReadFile(std::string(kPatch) + "/checksum.vexa"), {"zImage", "rd.gz", "grub_cksum.vexa"});

    a.StartDiskRecord(RecordDir());
    applsim::RunResult r = a.RunUpdater({});
    const size_t records = a.StopDiskRecord();
    ASSERT_EQ(0, r.exitStatus) << Join(SyslogMessages(a), "\n");
    ASSERT_EQ("new", Classify(BootSetOf(a), oldSet, newSet).name);
    SaveSet("old", oldSet);
    SaveSet("new", newSet);
    printf("recorded %zu writes and flushes\n", records);
}

struct Cut {
    size_t n = 0;          // records that reached the disks
    bool blRerun = false;  // run the next update on these disks
    bool blBoot = false;   // boot them (full variant)
};

std::vector<Cut> CutsOf(const DiskLog &log)
{
    const auto &recs = log.Records();
    std::vector<Cut> cuts;
    cuts.push_back({0, true, false});
    size_t othersInARow = 0;
    bool blInBootRun = false;
    for (size_t i = 0; i < recs.size(); ++i) {
        const std::string disk = log.DiskOf(recs[i]);
        const bool blBoot = disk == "vexaboot2";
        const bool blTake = recs[i].kind == DiskRecord::kFlush || blBoot || disk == "vexaboot1" ||
                            ++othersInARow % 20 == 0 || i + 1 == recs.size();
        if (blBoot || disk == "vexaboot1") othersInARow = 0;
        // The first and the last cut of each stretch of boot-partition records.
        const bool blFirstOfRun = blBoot && !blInBootRun;
        if (blInBootRun && !blBoot && !cuts.empty()) cuts.back().blRerun = true;
        blInBootRun = blBoot;
        if (!blTake) continue;
        cuts.push_back({i + 1, blFirstOfRun, false});
    }
    cuts.back().blRerun = true;
    if (Full()) {
        for (Cut &c : cuts) c.blRerun = true;
        // A spread of boots: every 12th cut and the first and last.
        for (size_t i = 0; i < cuts.size(); ++i)
            cuts[i].blBoot = Bootable() && (i % 12 == 0 || i + 1 == cuts.size());
    }
    return cuts;
}

// Whether an ext2 image's superblock says it was unmounted cleanly.
bool UnmountedCleanly(const std::string &image)
{
    unsigned char state[2] = {0, 0};
    FILE *fp = fopen(image.c_str(), "rb");
    const bool blRead = fp && fseek(fp, 1024 + 58, SEEK_SET) == 0 && fread(state, 1, 2, fp) == 2;
    if (fp) fclose(fp);
    return blRead && (state[0] & 1) && !(state[0] & 2);
}

std::string Describe(const DiskLog &log, size_t n)
{
    if (n == 0) return "none";
    const DiskRecord &r = log.Records()[n - 1];
    if (r.kind == DiskRecord::kFlush) return "#" + std::to_string(n) + " " + log.DiskOf(r) + " flush";
    return "#" + std::to_string(n) + " " + log.DiskOf(r) + " write " + std::to_string(r.length) + " B at " +
           std::to_string(r.offset);
}

std::string BootLine(const std::string &kernel, const std::string &ramdisk)
{
    applsim::BootResult b = Appliance::Boot(kernel, ramdisk);
    if (b.booted) return b.line;
    return b.moduleRefused ? kMixedBoot : "no boot: " + b.why.substr(0, 120);
}

TEST(PowerCut, Cuts)
{
    REQUIRE_DISK_RECORDER();
    const std::string dir = RecordDir();
    DiskLog log(dir);
    const FileSet oldSet = LoadSet("old"), newSet = LoadSet("new");
    ASSERT_FALSE(oldSet.at("zImage").empty()) << "no sets recorded in " << dir;
    ASSERT_NE(oldSet, newSet);

    int shard = 0, shards = 1;
    if (const char *sz = getenv("UPDATER_POWERCUT_SHARD")) {
        ASSERT_EQ(2, sscanf(sz, "%d/%d", &shard, &shards));
    }
    const std::string scratch = dir + "/shard" + std::to_string(shard);
    ASSERT_EQ(0, system(("rm -rf '" + scratch + "' && mkdir -p '" + scratch + "'").c_str()));

    // The factory partition before and after the whole update.
    const auto factoryOld = applsim::ImageFiles(log.BaseImage("vexaboot1"));
    std::map<std::string, std::string> factoryNew;
    {
        CutDisks end(log, scratch + "/end");
        end.AdvanceTo(log.Records().size());
        factoryNew = applsim::ImageFiles(end.Image("vexaboot1"));
        ASSERT_EQ(newSet, BootSetOf(applsim::ImageFiles(end.Image("vexaboot2")))) << "the record does not end with the new set";
    }
    ASSERT_EQ(0, system(("rm -rf '" + scratch + "/end'").c_str()));

    std::vector<Cut> all = CutsOf(log);
    {
        // The next run also follows the first and the last cut of every
        // state the boot partition passes through (old, each mixed set,
        // new): a pass over every cut of the boot partition alone.
        CutDisks pre(log, scratch + "/pre");
        std::string previous;
        for (size_t i = 0; i < all.size(); ++i) {
            pre.AdvanceTo(all[i].n);
            const std::string name = Classify(BootSetOf(applsim::ImageFiles(pre.Image("vexaboot2"))), oldSet, newSet).name;
            if (name != previous) {
                all[i].blRerun = true;
                if (i > 0) all[i - 1].blRerun = true;
            }
            previous = name;
        }
    }
    ASSERT_EQ(0, system(("rm -rf '" + scratch + "/pre'").c_str()));
    std::vector<Cut> mine;
    for (size_t i = 0; i < all.size(); ++i)
        if ((int)(i % (size_t)shards) == shard) mine.push_back(all[i]);
    size_t reruns = 0;
    for (const Cut &c : all) reruns += c.blRerun;
    printf("%zu records, %zu cuts (%zu with a next run); this shard %d/%d takes %zu\n", log.Records().size(),
           all.size(), reruns, shard, shards, mine.size());

    CutDisks cut(log, scratch + "/cut");
    // The upgrade volume as a mount sees it after the cut (journal replayed),
    // made again only when the cut moved its disk.
    const std::string volume = scratch + "/volume.img";
    size_t volumeAt = (size_t)-1;
    auto volumeNow = [&]() {
        bool blMoved = volumeAt == (size_t)-1;
        for (size_t i = volumeAt == (size_t)-1 ? 0 : volumeAt; !blMoved && i < cut.Applied(); ++i)
            blMoved = log.DiskOf(log.Records()[i]) == "volume0" && log.Records()[i].kind == DiskRecord::kWrite;
        if (blMoved) {
            cut.CopyImage("volume0", volume);
            applsim::ReplayJournal(volume);
        }
        volumeAt = cut.Applied();
        return volume;
    };
    std::string stagedVerdict;
    size_t stagedAt = (size_t)-1;

    int broken = 0;
    for (const Cut &c : mine) {
        cut.AdvanceTo(c.n);
        std::vector<std::string> problems;

        const FileSet boot = BootSetOf(applsim::ImageFiles(cut.Image("vexaboot2")));
        const SetState state = Classify(boot, oldSet, newSet);
        bool blBackupWhole = false;
        const std::string bootProblem = BootPartitionProblem(
            state,
            [&]() {
                FileSet backup = BootSetOf(applsim::ImageFiles(volumeNow(), "/vexab@ckup"));
                return backup;
            },
            oldSet, &blBackupWhole);
        if (!bootProblem.empty()) problems.push_back(bootProblem);

        const auto factoryBad = FilesNeitherOldNorNew(applsim::ImageFiles(cut.Image("vexaboot1")), factoryOld, factoryNew);
        for (const std::string &f : factoryBad) problems.push_back("factory file " + f + " is neither old nor new");

        // The staged list, judged again whenever the volume moved.
        const std::string vol = volumeNow();
        if (stagedAt != volumeAt) {
            stagedAt = volumeAt;
            std::string list;
            stagedVerdict = "";
            if (applsim::ImageFile(vol, "/checksum.vexa", &list))
                stagedVerdict = StagedListProblem(list, [&](const std::string &name) {
                    std::string content;
                    return applsim::ImageFile(vol, "/" + name, &content) ? content : std::string(kAbsentFile);
                });
        }
        if (!stagedVerdict.empty()) problems.push_back(stagedVerdict);

        std::string bootLine = "-";
        if (c.blBoot) {
            // A whole set answers with its line; a kernel beside the other
            // set's ramdisk does not come up (and passed above only with the
            // whole old set in the backup folder).
            bootLine = BootLine(boot.at("zImage"), boot.at("rd.gz"));
            const std::string expected = ExpectedBoot(boot, oldSet, newSet, kOldLine, kNewLine);
            if (expected.empty() ? !blBackupWhole : bootLine != expected)
                problems.push_back("booted: " + bootLine + (expected.empty() ? "" : ", expected: " + expected));
        }

        std::string next = "-";
        if (c.blRerun) {
            ApplianceDesc desc = Desc();
            const std::string disks = scratch + "/next";
            ASSERT_EQ(0, system(("rm -rf '" + disks + "' && mkdir -p '" + disks + "'").c_str()));
            for (const std::string &disk : log.Disks()) {
                cut.CopyImage(disk, disks + "/" + disk + ".img");
                desc.diskImages[disk] = disks + "/" + disk + ".img";
            }
            Appliance b(desc);
            applsim::RunResult r = b.RunUpdater({});
            const std::string after = Classify(BootSetOf(b), oldSet, newSet).name;
            const int verify = CheckDirInside(b, VEXA_BOOT_MOUNT_POINT);
            next = std::to_string(r.exitStatus) + ", " + after + (verify == 0 ? "" : ", fails its list");
            if (r.exitStatus != 0 || after != "new" || verify != 0)
                problems.push_back("next run: " + next + "\n" + Join(SyslogMessages(b), "\n"));
            // A partition the cut left mounted is checked before it is used.
            for (const char *partition : {"vexaboot2", "vexaboot1"}) {
                if (UnmountedCleanly(cut.Image(partition))) continue;
                next += std::string(", ") + partition + " checked";
                const std::string line = std::string("/dev/") + partition + " was not unmounted cleanly; checking it";
                if (!Logged(b, line)) problems.push_back("next run did not check " + std::string(partition));
            }
            if (c.blBoot && r.exitStatus == 0) {
                const std::string line = BootLine(BootSetOf(b).at("zImage"), BootSetOf(b).at("rd.gz"));
                next += " (boots: " + line + ")";
                if (line != kNewLine) problems.push_back("after the next run it boots " + line);
            }
        }

        const std::string backupCol = state.Whole() ? "-" : (blBackupWhole ? "whole old set" : "NOT WHOLE");
        printf("CUT | %5zu | %s | %s | %s | %s | %s%s\n", c.n, Describe(log, c.n).c_str(), state.name.c_str(),
               backupCol.c_str(), next.c_str(), bootLine.c_str(), problems.empty() ? "" : " | BROKEN");
        fflush(stdout);
        for (const std::string &p : problems) ADD_FAILURE() << "cut after " << Describe(log, c.n) << ": " << p;
        broken += !problems.empty();
    }
    printf("%d of %zu cuts broken in this shard\n", broken, mine.size());
    (void)system(("rm -rf '" + scratch + "'").c_str());
}

}  // namespace
