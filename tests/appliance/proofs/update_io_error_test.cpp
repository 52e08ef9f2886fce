// A whole update on a disk that fails a write. The disk recorder answers
// one chosen write to the boot or the factory partition with EIO: that one
// only (a transient error), or that one and every later write to the same
// partition (a disk going bad). The points are a spread of the writes an
// undisturbed update makes to each partition, counted from a recording of
// one (each process makes its own). After each run, reading the images
// themselves (debugfs, no mount):
//   - exit 0 only with the whole new image set on the boot partition and
//     both file systems clean, or marked not clean so that the next unlock
//     checks them;
//   - any other exit is a status the manual page lists, with a whole set on
//     the boot partition or the whole old set in the backup folder;
//   - whatever the exit, each factory file is old or new, never torn (a
//     replacement temporary the tool could not remove set aside, as the
//     other proofs do, and named in the row), and no staged file is claimed
//     by a checksum line it does not match;
//   - after a transient error the next update (same appliance, no fault)
//     is judged as after a kill or a power cut (NextRunProblems: exit 0,
//     the new set verifying, the archive staged and its list verifying, no
//     backup folder, the lock free, nothing mounted, the factory files new),
//     and the boot partition's image holds the new set.
// Each run prints one "IOERR |" row: point | kind | exit status | set on
// disk | backup | next run.
//
// `make test` runs three points of each kind on each partition (the first
// write, the middle one, the last); UPDATER_IOERROR_FULL=1 (make ioerror)
// sixteen. Both also fail, once, the factory partition's last write of its
// first block bitmap, which the kernel makes when the partition is given
// back: a failure there once left a damaged partition marked clean.
// UPDATER_IOERROR_KEEP=<dir> keeps the images of a broken run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk_record.h"
#include "image_set_check.h"
#include "update_support.h"

namespace {

using applsim::DiskLog;
using applsim::DiskRecord;
using applsim::PatchDesc;
using namespace appltest;

bool Full()
{
    return EnvIs("UPDATER_IOERROR_FULL");
}

// Points per partition and kind: the first write, the last, and evenly
// between them.
int SpreadSize()
{
    return Full() ? 16 : 3;
}

ApplianceDesc Desc()
{
    ApplianceDesc desc;
    desc.recordDisks = true;
    return desc;
}

// The statuses the manual page gives a whole update.
std::set<int> ManualStatuses()
{
    std::ifstream in(UPDATER_MANUAL_PAGE);
    std::set<int> statuses;
    std::string line;
    bool blIn = false, blTag = false;
    while (std::getline(in, line)) {
        if (line.compare(0, 4, ".SS ") == 0) blIn = line == ".SS Whole update";
        if (!blIn) continue;
        if (line == ".TP") {
            blTag = true;
            continue;
        }
        if (blTag && (line.compare(0, 3, ".B ") == 0 || line.compare(0, 4, ".BR ") == 0)) {
            std::istringstream words(line.substr(line.find(' ') + 1));
            std::string w;
            while (words >> w) {
                if (w == "\",\"") continue;
                char *end = nullptr;
                long n = strtol(w.c_str(), &end, 10);
                if (end != w.c_str() && *end == '\0') statuses.insert((int)n);
            }
        }
        blTag = false;
    }
    return statuses;
}

// What an undisturbed update writes: how often it writes to each
// partition, and the factory files it changes (path -> new content).
struct Baseline {
    std::map<std::string, size_t> writes;
    // The factory partition's last write of group 0's block bitmap (its
    // number among that partition's writes, 0 when none).
    size_t factoryBitmapWrite = 0;
    FileTree factoryChanges;
};

// The sets of one appliance before and after a whole update (each
// appliance's patch has kernel and ramdisk bytes of its own).
struct Sets {
    FileSet bootOld, bootNew;
    FileTree factoryOld, factoryNew;
};

Sets SetsOf(const Appliance &a, const FileTree &factoryChanges)
{
    Sets s;
    s.bootOld = BootSetFromTree(a.PartitionTree("vexaboot2"));
    s.bootNew = NewSetOfPatch(a, kDefaultPatchDir);
    s.factoryOld = a.PartitionTree("vexaboot1");
    s.factoryNew = With(s.factoryOld, factoryChanges);
    return s;
}

// Where group 0's block bitmap lies in an ext2 image (bytes), -1 when
// unknown.
long long BlockBitmapOffset(const std::string &image)
{
    FILE *fp = popen(("/sbin/dumpe2fs '" + image + "' 2>/dev/null").c_str(), "r");
    if (!fp) return -1;
    long long blockSize = -1, bitmap = -1;
    char line[512];
    while (fgets(line, sizeof(line), fp)) {
        long long v = 0;
        if (sscanf(line, "Block size: %lld", &v) == 1) blockSize = v;
        if (bitmap < 0 && sscanf(line, " Block bitmap at %lld", &v) == 1) bitmap = v;
    }
    pclose(fp);
    return blockSize > 0 && bitmap >= 0 ? blockSize * bitmap : -1;
}

const Baseline &TheBaseline()
{
    static Baseline b;
    static bool blMade = false;
    if (blMade) return b;
    blMade = true;
    char tmpl[] = "/tmp/updater-ioerror-XXXXXX";
    if (!mkdtemp(tmpl)) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return b;
    }
    const std::string dir = tmpl;
    {
        Appliance a(Desc());
        a.InstallPatchDesc(kDefaultPatchDir, PatchDesc{});
        const Sets sets = SetsOf(a, {});
        a.StartDiskRecord(dir + "/record");
        applsim::RunResult r = a.RunUpdater({});
        a.StopDiskRecord();
        EXPECT_EQ(0, r.exitStatus) << Join(SyslogMessages(a), "\n");
        EXPECT_EQ(0, CheckDirInside(a, VEXA_BOOT_MOUNT_POINT));
        EXPECT_EQ("new", Classify(BootSetFromTree(a.PartitionTree("vexaboot2")), sets.bootOld,
                                  sets.bootNew)
                             .name);
        b.factoryChanges = ChangesBetween(sets.factoryOld, a.PartitionTree("vexaboot1"));
        DiskLog log(dir + "/record");
        const long long bitmapAt = BlockBitmapOffset(log.BaseImage("vexaboot1"));
        for (const DiskRecord &rec : log.Records()) {
            if (rec.kind != DiskRecord::kWrite) continue;
            const size_t nth = ++b.writes[log.DiskOf(rec)];
            if (log.DiskOf(rec) == "vexaboot1" && bitmapAt >= 0 && rec.offset == (uint64_t)bitmapAt)
                b.factoryBitmapWrite = nth;
        }
    }
    (void)system(("rm -rf '" + dir + "'").c_str());
    EXPECT_FALSE(b.factoryChanges.empty()) << "the update no longer writes the factory partition";
    EXPECT_GT(b.factoryBitmapWrite, 0u) << "no write of the factory partition's block bitmap";
    printf("an undisturbed update writes %zu times to vexaboot2, %zu times to vexaboot1\n",
           b.writes["vexaboot2"], b.writes["vexaboot1"]);
    return b;
}

// "clean", "marked" (the next unlock checks it), or what is wrong.
std::string FileSystemState(const std::string &image)
{
    const std::string cmd = "/sbin/e2fsck -fn '" + image + "' >/dev/null 2>&1";
    const int status = system(cmd.c_str());
    const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!UnmountedCleanly(image)) return "marked";
    if (rc == 0) return "clean";
    return "DAMAGED but marked clean (e2fsck -fn: " + std::to_string(rc) + ")";
}

// A temporary of the file replacement left behind counts as absent, as in
// the power-cut proof: a disk that fails every write after the temporary's
// name reached it keeps that name whatever the tool does.
std::string FactoryState(FileTree now, const Sets &b)
{
    for (auto f = now.begin(); f != now.end();)
        f = IsReplacementTemporary(f->first) ? now.erase(f) : std::next(f);
    if (now == b.factoryOld) return "old";
    if (now == b.factoryNew) return "new";
    const std::vector<std::string> bad = FilesNeitherOldNorNew(now, b.factoryOld, b.factoryNew);
    return bad.empty() ? "mixed" : "neither: " + Join(bad, ",");
}

struct Point {
    const char *szPartition;
    bool blPersistent;
    int index;  // into the spread, or kBitmapPoint
};

// The factory partition's last block bitmap write (Baseline).
constexpr int kBitmapPoint = -1;

std::string PointName(const ::testing::TestParamInfo<Point> &info)
{
    return std::string(info.param.szPartition) + (info.param.blPersistent ? "_on_" : "_once_") +
           (info.param.index == kBitmapPoint ? "bitmap" : std::to_string(info.param.index));
}

std::vector<Point> Points()
{
    std::vector<Point> points;
    for (const char *partition : {"vexaboot2", "vexaboot1"})
        for (bool blPersistent : {false, true})
            for (int i = 0; i < SpreadSize(); ++i) points.push_back({partition, blPersistent, i});
    points.push_back({"vexaboot1", false, kBitmapPoint});
    return points;
}

// The write a point fails first: 1, the last one, and evenly between.
size_t WriteOf(const Point &p, size_t count)
{
    const size_t k = (size_t)SpreadSize();
    if (count <= 1 || k <= 1) return 1;
    return 1 + ((size_t)p.index * (count - 1) + (k - 1) / 2) / (k - 1);
}

class IoError : public ::testing::TestWithParam<Point> {};

TEST_P(IoError, WholeUpdate)
{
    REQUIRE_DISK_RECORDER();
    const Point &p = GetParam();
    const Baseline &b = TheBaseline();
    const size_t count = b.writes.count(p.szPartition) ? b.writes.at(p.szPartition) : 0;
    ASSERT_GT(count, 0u) << "no writes to " << p.szPartition << " to fail";
    const std::set<int> listed = ManualStatuses();
    ASSERT_TRUE(listed.count(16) && listed.count(21))
        << "cannot read the statuses of " UPDATER_MANUAL_PAGE;

    // Runs differ by a few writes (when the kernel writes back: under load
    // a run made 67 where the undisturbed one made 74); a point past the end
    // of this run's writes moves a little before the last write it made, so
    // that the next run, which may write less again, still reaches it.
    size_t n = p.index == kBitmapPoint ? b.factoryBitmapWrite : WriteOf(p, count);
    ASSERT_GT(n, 0u) << "no write to fail";
    // A partition with fewer writes than points: each write once.
    if (p.index > 0 && WriteOf({p.szPartition, p.blPersistent, p.index - 1}, count) == n)
        GTEST_SKIP() << "the same write as the point before";
    std::unique_ptr<Appliance> pa;
    Sets sets;
    applsim::RunResult r;
    applsim::DiskWriteFault fault;
    for (int attempt = 0; attempt < 5; ++attempt) {
        pa.reset();
        pa.reset(new Appliance(Desc()));
        pa->InstallPatchDesc(kDefaultPatchDir, PatchDesc{});
        sets = SetsOf(*pa, b.factoryChanges);
        pa->FailDiskWrite(p.szPartition, n, p.blPersistent);
        r = pa->RunUpdater({});
        fault = pa->WriteFaultReport(true);
        if (fault.failed > 0 || fault.writes == 0 || attempt == 4) break;
        n = std::min(n - 1, fault.writes > 3 ? fault.writes - 2 : fault.writes);
    }
    Appliance &a = *pa;
    const std::string log = Join(SyslogMessages(a), "\n");
    ASSERT_GT(fault.failed, 0u) << "write " << n << " of " << p.szPartition << " never came ("
                                << fault.writes << " did, in five runs)";

    // Whatever the run ends with, what it left holds as after a kill or a
    // power cut: a whole boot set or the whole old set in the backup folder
    // (with exit 0 the new set, below), each factory file old or new, never
    // torn, and no staged file claimed wrongly.
    LeftBehind left;
    left.boot = BootSetFromTree(applsim::ImageFiles(a.PartitionImage("vexaboot2")));
    left.backup = [&]() { return BackupSetIn(a); };
    // A replacement temporary ("/.<name>.new") that a refused write kept
    // the tool from removing is no file a boot loader reads, as in the
    // other proofs; the row names it, and the next run must remove it.
    const FileTree factoryImage = applsim::ImageFiles(a.PartitionImage("vexaboot1"));
    left.factory = WithoutReplacementTemporaries(factoryImage);
    std::string temporaries;
    for (const auto &f : factoryImage)
        if (IsReplacementTemporary(f.first)) temporaries += ", temporary " + f.first + " left";
    left.staged = StagedListProblemIn(a);
    SetState boot;
    bool blBackupWhole = false;
    std::vector<std::string> problems =
        LeftBehindProblems(left, sets.bootOld, sets.bootNew, sets.factoryOld, sets.factoryNew,
                           false, &boot, &blBackupWhole);
    const std::string factory = FactoryState(left.factory, sets) + temporaries;
    const std::string bootFs = FileSystemState(a.PartitionImage("vexaboot2"));
    const std::string factoryFs = FileSystemState(a.PartitionImage("vexaboot1"));

    if (r.exitStatus == 0) {
        if (boot.name != "new") problems.push_back("exit 0 with the boot partition " + boot.name);
        for (const std::string *fs : {&bootFs, &factoryFs})
            if (*fs != "clean" && *fs != "marked")
                problems.push_back("exit 0 with a file system " + *fs +
                                   (fs == &bootFs ? " (vexaboot2)" : " (vexaboot1)"));
    } else if (!listed.count(r.exitStatus)) {
        problems.push_back("exit " + std::to_string(r.exitStatus) + " is not in the manual page");
    }

    std::string next = "-";
    if (!p.blPersistent) {
        applsim::RunResult again = a.RunUpdater({});
        // Read from the image as a boot loader reads it, besides the
        // appliance's own view that NextRunProblems reads.
        const SetState after =
            Classify(BootSetFromTree(applsim::ImageFiles(a.PartitionImage("vexaboot2"))),
                     sets.bootOld, sets.bootNew);
        const std::string factoryAfter =
            FactoryState(applsim::ImageFiles(a.PartitionImage("vexaboot1")), sets);
        std::vector<std::string> wrong =
            NextRunProblems(a, again, sets.bootOld, sets.bootNew, &sets.factoryNew);
        if (after.name != "new") wrong.push_back("the boot partition's image holds " + after.name);
        if (factoryAfter != "new")
            wrong.push_back("the factory partition's image holds " + factoryAfter);
        next = std::to_string(again.exitStatus) + ", " + after.name + ", factory " + factoryAfter +
               (wrong.empty() ? "" : ", " + Join(wrong, "; "));
        if (!wrong.empty())
            problems.push_back("next run: " + next + "\n" + Join(SyslogMessages(a), "\n"));
    }

    if (const char *keep = getenv("UPDATER_IOERROR_KEEP")) {
        if (!problems.empty()) {
            const std::string to = std::string(keep) + "/" + PointName({p, 0});
            (void)system(("mkdir -p '" + to + "'").c_str());
            for (const char *partition : {"vexaboot2", "vexaboot1"})
                applsim::CopySparseFile(a.PartitionImage(partition), to + "/" + partition + ".img");
        }
    }
    const std::string point = std::string(p.szPartition) + " write " + std::to_string(n) + "/" +
                              std::to_string(count) + " (" + std::to_string(fault.length) +
                              " B at " + std::to_string(fault.offset) + ")";
    const std::string onDisk =
        "boot " + boot.name + " (" + bootFs + "), factory " + factory + " (" + factoryFs + ")";
    const std::string backup = boot.Whole() ? "-" : (blBackupWhole ? "whole old set" : "NOT WHOLE");
    printf("IOERR | %s | %s | %d | %s | %s | %s%s\n", point.c_str(),
           p.blPersistent ? "from then on" : "once", r.exitStatus, onDisk.c_str(), backup.c_str(),
           next.c_str(), problems.empty() ? "" : " | BROKEN");
    fflush(stdout);
    for (const std::string &problem : problems)
        ADD_FAILURE() << point << ": " << problem << "\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Writes, IoError, ::testing::ValuesIn(Points()), PointName);

}  // namespace
