// The judging helpers the proofs share (the kill sweep, the power-cut
// proof, the write-error runs, the boot proof's set lines): the invariants an interrupted update
// must leave, whatever interrupted it (a killed run, a power cut), judged from file contents
// however they were read (through the appliance, or from a disk image as a
// boot loader reads it), and what the next run must leave:
//   - every boot file is byte for byte the old one or the new one, and the
//     set is wholly old or wholly new, or else the backup folder holds the
//     whole old set, from which the next run can put it back;
//   - the factory partition's files are each old or new;
//   - a staged file is never claimed by a checksum line it does not match;
//   - the next run ends 0 with the new set verifying, the archive staged
//     and its list verifying, no backup folder, the boot lock free, nothing
//     mounted and the factory files as a whole update leaves them.
#ifndef IMAGE_SET_CHECK_H
#define IMAGE_SET_CHECK_H

#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "disk_record.h"
#include "update_support.h"

namespace appltest {

inline const char *const kBootSet[] = {"zImage", "rd.gz", "grub_cksum.vexa", "checksum.vexa"};
inline const char kAbsentFile[] = "<absent>";

// name -> content, kAbsentFile for a file that is not there.
using FileSet = std::map<std::string, std::string>;

// What the boot partition holds, against the old and the new image set.
struct SetState {
    std::string name;                  // "old", "new", "mixed (new: ...)"
    std::vector<std::string> neither;  // files that are neither old nor new
    bool Whole() const { return name == "old" || name == "new"; }
};

inline SetState Classify(const FileSet &now, const FileSet &oldSet, const FileSet &newSet)
{
    SetState s;
    std::string newOnes;
    int nOld = 0, nNew = 0;
    for (const char *name : kBootSet) {
        const std::string &have = now.at(name);
        const bool blOld = have == oldSet.at(name), blNew = have == newSet.at(name);
        if (blOld) ++nOld;
        if (blNew) ++nNew;
        if (blNew && !blOld) newOnes += std::string(newOnes.empty() ? "" : ",") + name;
        if (!blOld && !blNew) s.neither.push_back(name);
    }
    const int all = (int)(sizeof(kBootSet) / sizeof(kBootSet[0]));
    if (nOld == all)
        s.name = "old";
    else if (nNew == all)
        s.name = "new";
    else
        s.name = "mixed (new: " + newOnes + ")";
    if (!s.neither.empty()) {
        s.name += " neither:";
        for (const std::string &n : s.neither) s.name += " " + n;
    }
    return s;
}

// The verdict on the boot partition: "" when it holds, else what is wrong.
// `backup` is read only when the set is not whole.
inline std::string BootPartitionProblem(const SetState &state,
                                        const std::function<FileSet()> &backup,
                                        const FileSet &oldSet, bool *blBackupWhole = nullptr)
{
    if (blBackupWhole) *blBackupWhole = false;
    if (state.Whole()) return "";
    const bool blWhole = backup() == oldSet;
    if (blBackupWhole) *blBackupWhole = blWhole;
    if (blWhole) return "";
    return "boot partition " + state.name + " without the whole old set in the backup folder";
}

// What booting a boot partition that holds `now` must show: the answer of
// the set its kernel and ramdisk both belong to (oldLine or newLine), or
// kMixedBoot for a kernel and ramdisk of different sets, since each set's
// ramdisk loads a module built for its own kernel and the other kernel
// refuses it. "" when either file is of neither set: nothing is foretold.
inline const char kMixedBoot[] = "does not come up (kernel and ramdisk of different sets)";

inline std::string ExpectedBoot(const FileSet &now, const FileSet &oldSet, const FileSet &newSet,
                                const std::string &oldLine, const std::string &newLine)
{
    auto setOf = [&](const char *name) -> std::string {
        if (now.at(name) == oldSet.at(name)) return "old";
        if (now.at(name) == newSet.at(name)) return "new";
        return "";
    };
    const std::string kernel = setOf("zImage"), ramdisk = setOf("rd.gz");
    if (kernel.empty() || ramdisk.empty()) return "";
    if (kernel != ramdisk) return kMixedBoot;
    return kernel == "old" ? oldLine : newLine;
}

// What a boot showed, as ExpectedBoot foretells it: the set's line,
// kMixedBoot for a kernel that refused the other set's module, else why
// nothing came up.
inline std::string BootAnswer(const applsim::BootResult &b)
{
    if (b.booted) return b.line;
    return b.moduleRefused ? kMixedBoot : "no boot: " + b.why.substr(0, 120);
}

// Files that are neither as they were nor as a whole update leaves them
// (each name in any of the three sets; a missing file is kAbsentFile).
inline std::vector<std::string> FilesNeitherOldNorNew(const FileSet &now, const FileSet &oldSet,
                                                      const FileSet &newSet)
{
    std::vector<std::string> bad;
    auto get = [](const FileSet &s, const std::string &n) {
        auto it = s.find(n);
        return it == s.end() ? std::string(kAbsentFile) : it->second;
    };
    std::map<std::string, bool> names;
    for (const FileSet *s : {&now, &oldSet, &newSet})
        for (const auto &f : *s) names[f.first] = true;
    for (const auto &n : names) {
        const std::string have = get(now, n.first);
        if (have != get(oldSet, n.first) && have != get(newSet, n.first)) bad.push_back(n.first);
    }
    return bad;
}

// The checksum program's line for a file: "<crc32> <bytes> <name>".
inline std::string ChecksumOf(const std::string &content)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef *>(content.data()), (uInt)content.size());
    return std::to_string(crc) + " " + std::to_string(content.size());
}

// "" when every line of a staged checksum list that names a staged file
// matches that file; else the first line that claims a file it does not
// match. `read` gives a file of the volume (kAbsentFile when missing).
inline std::string StagedListProblem(const std::string &list,
                                     const std::function<std::string(const std::string &)> &read)
{
    std::istringstream in(list);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sum, bytes, name;
        if (!(f >> sum >> bytes >> name)) continue;
        if (name.compare(0, 11, "VexaUpgrade") != 0) continue;
        const std::string content = read(name);
        if (content == kAbsentFile || ChecksumOf(content) != sum + " " + bytes)
            return "the staged list claims " + name + " (" + line + "), which does not match it";
    }
    return "";
}

// What the two bootable sets answer when booted.
// The sample patch is one build newer than the system it is made for.
inline const std::string kOldSetLine = "old set build " + std::to_string(kDefaultBuild);
inline const std::string kNewSetLine = "new set build " + std::to_string(kDefaultBuild + 1);

// The boot set out of a file tree (path -> content), missing files absent.
inline FileSet BootSetFromTree(const std::map<std::string, std::string> &tree)
{
    FileSet files;
    for (const char *name : kBootSet) {
        auto it = tree.find(name);
        files[name] = it == tree.end() ? std::string(kAbsentFile) : it->second;
    }
    return files;
}

// The boot set on an appliance's boot partition, read from its disk.
inline FileSet BootSetIn(const Appliance &a)
{
    FileSet files;
    for (const char *name : kBootSet)
        files[name] = a.PartitionHasFile("vexaboot2", name) ? a.PartitionFile("vexaboot2", name)
                                                            : kAbsentFile;
    return files;
}

// The boot set in the backup folder on the upgrade volume.
inline FileSet BackupSetIn(const Appliance &a)
{
    FileSet files;
    for (const char *name : kBootSet) {
        const std::string path = std::string("/volume1/vexab@ckup/") + name;
        files[name] = a.Exists(path) ? a.ReadFile(path) : kAbsentFile;
    }
    return files;
}

// The set a whole update installs from the patch in `patch`: its kernel,
// ramdisk and boot loader checksums, and their lines of its list.
inline FileSet NewSetOfPatch(const Appliance &a, const std::string &patch)
{
    FileSet files;
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.vexa"})
        files[name] = a.ReadFile(patch + "/" + name);
    files["checksum.vexa"] = appltest::LinesFor(a.ReadFile(patch + "/checksum.vexa"),
                                                {"zImage", "rd.gz", "grub_cksum.vexa"});
    return files;
}

// The staged list of an upgrade volume's image and the check of every line,
// read as a mount sees it: "" when it claims nothing it does not match.
inline std::string StagedListProblemInImage(const std::string &volume)
{
    std::string list;
    if (!applsim::ImageFile(volume, "/checksum.vexa", &list)) return "";
    return StagedListProblem(list, [&](const std::string &name) {
        std::string content;
        return applsim::ImageFile(volume, "/" + name, &content) ? content
                                                                : std::string(kAbsentFile);
    });
}

// The same check on an appliance's upgrade volume, read through the
// appliance (no list: nothing claimed).
inline std::string StagedListProblemIn(const Appliance &a, const std::string &volume = "/volume1")
{
    const std::string listPath = volume + "/checksum.vexa";
    if (!a.Exists(listPath)) return "";
    return StagedListProblem(a.ReadFile(listPath), [&](const std::string &name) {
        const std::string path = volume + "/" + name;
        return a.Exists(path) ? a.ReadFile(path) : std::string(kAbsentFile);
    });
}

// A partition's files (path -> content).
using FileTree = std::map<std::string, std::string>;

// The factory files a whole update changes: path -> new content, kAbsentFile
// for one it removes. Taken from one appliance's partition before and after
// an update, applied to another's with With(): the factory partition's new
// files come from the patch's description, the same for every appliance.
inline FileTree ChangesBetween(const FileTree &before, const FileTree &after)
{
    FileTree changes;
    for (const auto &f : after)
        if (!before.count(f.first) || before.at(f.first) != f.second) changes[f.first] = f.second;
    for (const auto &f : before)
        if (!after.count(f.first)) changes[f.first] = kAbsentFile;
    return changes;
}

inline FileTree With(FileTree tree, const FileTree &changes)
{
    for (const auto &f : changes) {
        if (f.second == kAbsentFile)
            tree.erase(f.first);
        else
            tree[f.first] = f.second;
    }
    return tree;
}

// Whether a path is a temporary of the file replacement: "/.<name>.new"
// beside the file it replaces (created empty and named before the copy into
// it) or "/.<name>.old" (the old file's second name until the rename is on
// the disk). No boot loader reads either, and the next install removes them.
inline bool IsReplacementTemporary(const std::string &path)
{
    const std::string base = path.substr(path.rfind('/') + 1);
    const auto endsWith = [&base](const char *szSuffix) {
        const size_t cch = strlen(szSuffix);
        return base.size() > cch + 1 && base.compare(base.size() - cch, cch, szSuffix) == 0;
    };
    return base[0] == '.' && (endsWith(".new") || endsWith(".old"));
}

// A partition's files as a boot loader sees them: without the replacement
// temporaries an interrupted copy leaves.
inline FileTree WithoutReplacementTemporaries(FileTree tree)
{
    for (auto f = tree.begin(); f != tree.end();)
        f = IsReplacementTemporary(f->first) ? tree.erase(f) : std::next(f);
    return tree;
}

// What an interrupted update (killed, cut off, failed by its disk) left on
// the disks, read however the proof reads them.
struct LeftBehind {
    FileSet boot;                     // the boot partition's set
    std::function<FileSet()> backup;  // the backup folder's set, read when needed;
                                      // nullptr: none is kept (a group update)
    FileTree factory;                 // the factory partition's files
    std::string staged;               // StagedListProblem's verdict on the volume
};

// What is wrong with what an interrupted update left; empty when it holds:
//   - the boot set whole (old or new), or else the whole old set in the
//     backup folder; without a backup, each boot file old or new;
//   - with `blEachBootFileOldOrNew` also each boot file old or new whatever
//     the backup holds: a killed run loses no write, so a torn boot file is
//     the tool's doing (a power cut may lose a cached write, and a torn file
//     there is covered by the backup);
//   - each factory file old or new;
//   - no staged file claimed by a checksum line it does not match.
// `state` and `blBackupWhole` (either may be nullptr) get what the boot
// partition held and whether the backup was read and whole.
inline std::vector<std::string> LeftBehindProblems(
    const LeftBehind &now, const FileSet &oldSet, const FileSet &newSet, const FileTree &factoryOld,
    const FileTree &factoryNew, bool blEachBootFileOldOrNew, SetState *state = nullptr,
    bool *blBackupWhole = nullptr)
{
    std::vector<std::string> problems;
    const SetState s = Classify(now.boot, oldSet, newSet);
    if (state) *state = s;
    if (blBackupWhole) *blBackupWhole = false;
    if (!now.backup || blEachBootFileOldOrNew) {
        if (!s.neither.empty()) problems.push_back("boot partition " + s.name);
    }
    if (now.backup) {
        const std::string boot = BootPartitionProblem(s, now.backup, oldSet, blBackupWhole);
        if (!boot.empty()) problems.push_back(boot);
    }
    for (const std::string &f : FilesNeitherOldNorNew(now.factory, factoryOld, factoryNew))
        problems.push_back("factory file " + f + " is neither old nor new");
    if (!now.staged.empty()) problems.push_back(now.staged);
    return problems;
}

// Whether an ext2 image's superblock says it was unmounted cleanly (and
// without errors): an unlock checks a partition only when not.
inline bool UnmountedCleanly(const std::string &image)
{
    unsigned char state[2] = {0, 0};
    FILE *fp = fopen(image.c_str(), "rb");
    const bool blRead = fp && fseek(fp, 1024 + 58, SEEK_SET) == 0 && fread(state, 1, 2, fp) == 2;
    if (fp) fclose(fp);
    return blRead && (state[0] & 1) && !(state[0] & 2);
}

// The disk recorder is a file system in user space.
#define REQUIRE_DISK_RECORDER()                                                               \
    do {                                                                                      \
        APPLTEST_REQUIRE_APPLIANCE();                                                         \
        if (access("/dev/fuse", R_OK | W_OK) != 0)                                            \
            GTEST_SKIP() << "the disk recorder needs /dev/fuse (file systems in user space)"; \
    } while (0)

// What the next run of an update left that it should not have, after
// whatever stopped the run before it; empty when it holds. `blStaged`: a
// whole update, which stages the root archive ("VexaUpgrade.tar") with its
// list and removes the backup folder. `factoryNew`: the factory partition's
// files after a whole update (nullptr: not judged).
inline std::vector<std::string> NextRunProblems(
    Appliance &a, const applsim::RunResult &r, const FileSet &oldSet, const FileSet &newSet,
    const std::map<std::string, std::string> *factoryNew, bool blStaged = true)
{
    std::vector<std::string> problems;
    const SetState after = Classify(BootSetIn(a), oldSet, newSet);
    if (r.exitStatus != 0) problems.push_back("the next run ended " + std::to_string(r.exitStatus));
    if (after.name != "new")
        problems.push_back("after the next run the boot partition holds " + after.name);
    if (CheckDirInside(a, VEXA_BOOT_MOUNT_POINT) != 0)
        problems.push_back("the boot partition fails its list");
    if (blStaged) {
        if (!a.Exists("/volume1/VexaUpgrade.tar"))
            problems.push_back("the root archive is not staged");
        if (CheckDirInside(a, "/volume1") != 0)
            problems.push_back("the staged list does not verify");
        if (a.Exists("/volume1/vexab@ckup")) problems.push_back("the backup folder stays");
    }
    if (a.SemaphoreValue() != 1) problems.push_back("the boot lock stays taken");
    for (const char *dir : {VEXA_BOOT_MOUNT_POINT, "/tmpRoot"})
        if (appltest::MountedOn(a, dir)) problems.push_back(std::string(dir) + " stays mounted");
    if (factoryNew) {
        for (const std::string &f :
             FilesNeitherOldNorNew(a.PartitionTree("vexaboot1"), *factoryNew, *factoryNew))
            problems.push_back("factory file " + f + " is not the new one");
    }
    return problems;
}

}  // namespace appltest

#endif  // IMAGE_SET_CHECK_H
