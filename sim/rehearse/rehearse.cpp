// vexasim rehearse: runs a command (the tool, as the update service starts
// it) on an appliance built from copies of a real appliance's partition
// images, and reports as vexasim run does. The images are checked first;
// whatever is wrong with them ends the rehearsal with exit status 125 before
// an appliance is made. They are only ever read: the appliance's disks are
// copies, and the running system's own files come from the system image's
// copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "disk_record.h"
#include "rehearse/image_files.h"
#include "rehearse/image_set.h"
#include "host/ext_image.h"
#include "host/host.h"

namespace applsim {

using detail::Fail;
using detail::FailErrno;

const char *const kSystemOwnPaths[] = {
    "/etc.defaults", "/etc/vexainfo.conf", "/usr/vexa", "/var/packages", "/.vexa", "/initrd"};
const size_t kSystemOwnPathCount = sizeof kSystemOwnPaths / sizeof kSystemOwnPaths[0];

const char kRehearseUsage[] =
    "\n"
    "       vexasim rehearse --images DIR [run options] -- COMMAND [ARG...]\n"
    "       vexasim image DIR [description options]\n"
    "\n"
    "rehearse: runs COMMAND as run does, on an appliance built from copies of the\n"
    "partition images in DIR (\"vexaboot2.img\", \"vexaboot1.img\", \"sda1.img\" or\n"
    "\"md0.img\", optional \"volume1.img\", ... and a \"kernel/\" folder of\n"
    "/proc/sys/kernel values). The images are only read. The installed system's\n"
    "files (VERSION, model settings, service and package folders) are the system\n"
    "image's. Bad images end it with 125 before anything runs. Options besides\n"
    "run's (the description options are the images' business):\n"
    "  --images DIR             the image set (required)\n"
    "  --patch DIR              install a sample update patch in DIR (inside)\n"
    "  --patch-from HOSTDIR     copy the patch directory HOSTDIR of this machine into\n"
    "                           the patch directory (--patch DIR, default /volume1/upd@te)\n"
    "  --patch-in DIR           the patch already lies in DIR on one of the volumes\n"
    "  --volume PATH:MIB[:FS]   a fresh volume, only when DIR holds no volume images\n"
    "  --boot-check             boot the result when the boot partition holds an x86 kernel\n"
    "image: makes a simulated appliance and writes its images into DIR (new or\n"
    "empty) in the form rehearse reads. Options: run's --model, --raid,\n"
    "--network-install, --version, --kernel, --volume, --file, --bootable, --patch\n"
    "and --patch-key (the patch then lies on the volume's image), and\n"
    "  --system-mib N, --boot-mib N   partition sizes\n"
    "  --conf KEY=VALUE, --defaults-conf KEY=VALUE   /etc and /etc.defaults vexainfo.conf\n"
    "  --boot-file NAME=CONTENT, --factory-file NAME=CONTENT   boot and factory files\n";

namespace {

std::string Parent(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string Leaf(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

// Moves `from` (a host path) to `to`; a directory that is already there
// (one of the appliance's own, opaque directories) gets `from`'s entries
// and its mode and owner.
void MoveInto(const std::string &from, const std::string &to)
{
    struct stat src, dst;
    if (::lstat(from.c_str(), &src) != 0) FailErrno("cannot stat " + from);
    if (::lstat(to.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode) && S_ISDIR(src.st_mode)) {
        // The entries first, then each moved: nothing moves while the
        // directory is being read.
        std::vector<std::string> entries;
        detail::WalkTree(from, [&](const std::string &rel, const struct stat &) {
            entries.push_back(rel);
            return false;
        });
        for (const std::string &rel : entries) MoveInto(from + rel, to + rel);
        if (::chmod(to.c_str(), src.st_mode & 07777) != 0 ||
            ::lchown(to.c_str(), src.st_uid, src.st_gid) != 0)
            FailErrno("cannot set the mode of " + to);
        return;
    }
    detail::MakeHostDirs(Parent(to), 0755);
    if (::rename(from.c_str(), to.c_str()) != 0) FailErrno("cannot move " + from + " to " + to);
}

// The options of run that take a value (so that a value is never taken for
// an option of rehearse's own).
const std::set<std::string> kValueOptions = {
    "--model",        "--version",       "--kernel", "--volume",     "--patch",
    "--patch-key",    "--program",       "--file",   "--patch-with", "--start",
    "--pass-through", "--patch-corrupt", "--cwd"};
// What the images decide.
const std::set<std::string> kDescriptionOptions = {"--model", "--raid", "--network-install",
                                                   "--version", "--kernel"};

// Copies the host directory `from` into the appliance at `to`: directories,
// plain files and symbolic links, modes kept. Every path inside resolves
// within the appliance, so a link on the volume cannot lead the copy out.
void CopyPatchIn(Appliance &a, const std::string &from, const std::string &to)
{
    struct stat top;
    if (::stat(from.c_str(), &top) != 0) FailErrno("cannot stat " + from);
    a.MakeDir(to, top.st_mode & 07777);
    detail::WalkTree(from, [&](const std::string &rel, const struct stat &st) {
        if (S_ISDIR(st.st_mode)) {
            a.MakeDir(to + rel, st.st_mode & 07777);
        } else if (S_ISREG(st.st_mode)) {
            a.WriteFile(to + rel, detail::ReadHostFile(from + rel), st.st_mode & 07777);
        } else if (S_ISLNK(st.st_mode)) {
            std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
            ssize_t n = ::readlink((from + rel).c_str(), target.data(), target.size());
            if (n < 0) FailErrno("cannot read the link " + from + rel);
            a.Symlink(std::string(target.data(), static_cast<size_t>(n)), to + rel);
        }
        return true;
    });
}

// Whether the boot partition image holds an x86 kernel: a "zImage" with the
// boot protocol's header.
bool HoldsX86Kernel(const std::string &bootImage)
{
    std::string kernel;
    return ImageFile(bootImage, "/zImage", &kernel) && kernel.size() > 0x206 &&
           kernel.compare(0x202, 4, "HdrS") == 0;
}

// The first 4 KiB of a host file ("" when unreadable).
std::string Head(const std::string &path)
{
    detail::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    char buf[4096];
    ssize_t n = fd.ok() ? ::pread(fd.get(), buf, sizeof buf, 0) : -1;
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Every program the system image or a patch on the host brings (a regular
// file with an execute bit) becomes a recording stand-in that answers 0: a
// customer's binaries and scripts are never run on this machine. Those the
// simulator stands in for already keep their answers, and so do those the
// command line scripts (`scripted`) and the tool itself.
void StandInForImagePrograms(Appliance &a, const std::vector<std::string> &roots,
                             const std::set<std::string> &scripted)
{
    struct stat standin;
    const bool haveStandin = ::stat(a.HostPath("/.applsim/bin/standin").c_str(), &standin) == 0;
    for (const std::string &root : roots) {
        const std::string host = a.HostPath(root);
        struct stat top;
        if (::lstat(host.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) continue;
        std::vector<std::pair<std::string, bool>> programs;  // path inside, a script
        detail::WalkTree(host, [&](const std::string &rel, const struct stat &st) {
            if (S_ISDIR(st.st_mode)) return true;
            if (!S_ISREG(st.st_mode) || !(st.st_mode & 0111)) return false;
            if (haveStandin && st.st_dev == standin.st_dev && st.st_ino == standin.st_ino)
                return false;
            const std::string head = Head(host + rel);
            if (head.find("/.applsim/") != std::string::npos) return false;  // a stand-in's script
            const std::string inside = root + rel;
            if (scripted.count(inside) || inside == root + "/" + kToolName) return false;
            programs.emplace_back(inside, head.compare(0, 2, "#!") == 0);
            return false;
        });
        for (const auto &p : programs) {
            // A script may be started as "/bin/sh PATH": its stand-in is a script too.
            if (p.second) a.MakeScriptProgram(p.first);
            a.SetProgram(p.first, 0);
        }
    }
}

}  // namespace

void StageSystemFilesFromImage(const std::string &image, const std::string &upper,
                               const std::string &scratch)
{
    // A copy of a device taken while it was mounted: its journal is replayed
    // as the appliance's kernel would at mount, on the copy.
    if (NeedsJournalReplay(image)) ReplayJournal(image);
    detail::MakeHostDirs(scratch, 0700);
    for (size_t i = 0; i < kSystemOwnPathCount; ++i) {
        const std::string path = kSystemOwnPaths[i];
        if (!detail::ImageEntryType(image, path)) continue;  // absent on the machine: absent here
        const std::string out = scratch + "/" + std::to_string(i);
        detail::MakeHostDirs(out, 0700);
        detail::ImageDump(image, path, out);
        MoveInto(out + "/" + Leaf(path), upper + path);
    }
    detail::RemoveHostTree(scratch);
}

namespace {

// The command line of a rehearsal: its own options, and what goes on to run.
struct RehearseOptions {
    std::string images, patchFrom, patchIn, patchDir;
    bool bootCheck = false, volumeGiven = false;
    std::set<std::string> scripted;  // programs the command line answers for
    std::vector<std::string> pass;   // run's options, then "-- COMMAND ..."
};

// Sorts the options into rehearse's own and run's; false (and said why) on
// a description option or a missing value.
bool ParseRehearseOptions(int argc, char **argv, RehearseOptions *o)
{
    int i = 0;
    for (; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--") break;
        if (kDescriptionOptions.count(opt)) {
            std::fprintf(stderr, "vexasim rehearse: %s is the images' business, not an option\n",
                         opt.c_str());
            return false;
        }
        bool takesValue = kValueOptions.count(opt) || opt == "--images" || opt == "--patch-from" ||
                          opt == "--patch-in";
        if (takesValue && i + 1 >= argc) {
            std::fprintf(stderr, "vexasim rehearse: %s needs a value\n", opt.c_str());
            return false;
        }
        std::string value = takesValue ? argv[++i] : "";
        if (opt == "--images") {
            o->images = value;
        } else if (opt == "--patch-from") {
            o->patchFrom = value;
        } else if (opt == "--patch-in") {
            o->patchIn = value;
        } else if (opt == "--patch") {
            o->patchDir = value;
        } else if (opt == "--boot-check") {
            o->bootCheck = true;
        } else {
            o->volumeGiven = o->volumeGiven || opt == "--volume";
            if (opt == "--program") o->scripted.insert(value.substr(0, value.find('=')));
            if (opt == "--pass-through") o->scripted.insert(value);
            o->pass.push_back(opt);
            if (takesValue) o->pass.push_back(value);
        }
    }
    for (; i < argc; ++i) o->pass.push_back(argv[i]);
    return true;
}

// The options that contradict each other, before any image is read.
bool CheckRehearseOptions(const RehearseOptions &o)
{
    if (o.images.empty()) {
        std::fprintf(stderr, "vexasim rehearse: --images DIR is required\n%s", kRehearseUsage);
        return false;
    }
    if (!o.patchIn.empty() && (!o.patchFrom.empty() || !o.patchDir.empty())) {
        std::fprintf(stderr,
                     "vexasim rehearse: --patch-in names a patch already there: "
                     "not with --patch or --patch-from\n");
        return false;
    }
    struct stat st;
    if (!o.patchFrom.empty() && (::stat(o.patchFrom.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        std::fprintf(stderr, "vexasim rehearse: --patch-from %s: not a folder\n",
                     o.patchFrom.c_str());
        return false;
    }
    return true;
}

// The image set read into `prepared`; false (and every problem named) when
// it cannot be rehearsed, or when the options contradict it.
bool ReadImages(RehearseOptions *o, PreparedRun *prepared)
{
    ImageFolder set;
    std::vector<std::string> problems;
    if (!ReadImageSet(o->images, &set, &prepared->desc, &problems)) {
        std::fprintf(stderr, "vexasim rehearse: the images in %s cannot be rehearsed:\n",
                     o->images.c_str());
        for (const std::string &p : problems) std::fprintf(stderr, "  %s\n", p.c_str());
        return false;
    }
    if (o->volumeGiven && !set.volumes.empty()) {
        std::fprintf(stderr, "vexasim rehearse: %s holds volume images: --volume is theirs\n",
                     o->images.c_str());
        return false;
    }
    if (o->bootCheck) {
        if (HoldsX86Kernel(prepared->desc.diskImages.at("vexaboot2")))
            o->pass.insert(o->pass.begin(), "--boot-check");
        else
            std::printf(
                "the boot partition image holds no x86 kernel (zImage): nothing is "
                "booted after the run\n");
    }
    return true;
}

// Where the patch comes from (already on a volume image, a folder of this
// machine, or the sample patch) and the stand-ins for the programs the
// images and that patch bring.
void PlanPatch(RehearseOptions *o, PreparedRun *prepared)
{
    const std::set<std::string> scripted = o->scripted;
    std::vector<std::string> roots = {"/usr/vexa", "/var/packages", "/.vexa"};
    if (!o->patchIn.empty()) {
        const std::string in = o->patchIn;
        prepared->patchDir = in;
        prepared->samplePatch = false;
        roots.push_back(in);
        prepared->prepare = [in, roots, scripted](Appliance &a) {
            if (!a.Exists(in + "/VERSION"))
                Fail("--patch-in " + in + ": no patch there on the appliance's volumes");
            StandInForImagePrograms(a, roots, scripted);
        };
    } else if (!o->patchFrom.empty()) {
        const std::string from = o->patchFrom;
        const std::string to = o->patchDir.empty() ? kDefaultPatchDir : o->patchDir;
        prepared->patchDir = to;
        prepared->samplePatch = false;
        roots.push_back(to);
        prepared->prepare = [from, to, roots, scripted](Appliance &a) {
            CopyPatchIn(a, from, to);
            StandInForImagePrograms(a, roots, scripted);
        };
    } else {
        if (!o->patchDir.empty()) o->pass.insert(o->pass.begin(), {"--patch", o->patchDir});
        prepared->prepare = [roots, scripted](Appliance &a) {
            StandInForImagePrograms(a, roots, scripted);
        };
    }
}

}  // namespace

int RehearseMain(int argc, char **argv, RunPreparedFn run)
{
    RehearseOptions o;
    if (!ParseRehearseOptions(argc, argv, &o) || !CheckRehearseOptions(o)) return kSimFailed;
    PreparedRun prepared;
    if (!ReadImages(&o, &prepared)) return kSimFailed;
    PlanPatch(&o, &prepared);

    std::printf("rehearsal on copies of the images in %s (the images are only read):",
                o.images.c_str());
    for (const auto &image : prepared.desc.diskImages)
        std::printf(" %s", image.second.substr(o.images.size() + 1).c_str());
    std::printf("\n");
    std::vector<char *> args;
    for (std::string &s : o.pass) args.push_back(&s[0]);
    args.push_back(nullptr);
    return run(prepared, static_cast<int>(o.pass.size()), args.data());
}

}  // namespace applsim
