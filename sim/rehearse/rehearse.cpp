// vexasim rehearse: runs a command (the tool, as the update service starts
// it) on an appliance built from copies of a real appliance's partition
// images, and reports as vexasim run does. The images are checked first;
// whatever is wrong with them ends the rehearsal with exit status 125 before
// an appliance is made. They are only ever read: the appliance's disks are
// copies, and the running system's own files come from the system image's
// copy.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "disk_record.h"
#include "rehearse/image_files.h"
#include "rehearse/rehearse.h"
#include "sim_internal.h"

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

constexpr int kSimFailed = 125;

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
        DIR *d = ::opendir(from.c_str());
        if (!d) FailErrno("cannot open " + from);
        std::vector<std::string> names;
        while (struct dirent *e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        ::closedir(d);
        for (const std::string &name : names) MoveInto(from + "/" + name, to + "/" + name);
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
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) FailErrno("cannot stat " + from);
    if (S_ISDIR(st.st_mode)) {
        a.MakeDir(to, st.st_mode & 07777);
        DIR *d = ::opendir(from.c_str());
        if (!d) FailErrno("cannot open " + from);
        std::vector<std::string> names;
        while (struct dirent *e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        ::closedir(d);
        for (const std::string &name : names) CopyPatchIn(a, from + "/" + name, to + "/" + name);
    } else if (S_ISREG(st.st_mode)) {
        a.WriteFile(to, detail::ReadHostFile(from), st.st_mode & 07777);
    } else if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
        ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
        if (n < 0) FailErrno("cannot read the link " + from);
        a.Symlink(std::string(target.data(), static_cast<size_t>(n)), to);
    }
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
    namespace fs = std::filesystem;
    struct stat standin;
    const bool haveStandin = ::stat(a.HostPath("/.applsim/bin/standin").c_str(), &standin) == 0;
    for (const std::string &root : roots) {
        const std::string host = a.HostPath(root);
        struct stat top;
        if (::lstat(host.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) continue;
        std::error_code ec;
        std::vector<std::pair<std::string, bool>> programs;  // path inside, a script
        for (fs::recursive_directory_iterator it(host, ec), end; !ec && it != end;
             it.increment(ec)) {
            struct stat st;
            const std::string path = it->path().string();
            if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & 0111))
                continue;
            if (haveStandin && st.st_dev == standin.st_dev && st.st_ino == standin.st_ino) continue;
            const std::string head = Head(path);
            if (head.find("/.applsim/") != std::string::npos) continue;  // a stand-in's script
            const std::string inside = root + path.substr(host.size());
            if (scripted.count(inside) || inside == root + "/updater") continue;
            programs.emplace_back(inside, head.compare(0, 2, "#!") == 0);
        }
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
        if (!ImageEntryType(image, path)) continue;  // absent on the machine: absent here
        const std::string out = scratch + "/" + std::to_string(i);
        detail::MakeHostDirs(out, 0700);
        DumpImagePath(image, path, out);
        MoveInto(out + "/" + Leaf(path), upper + path);
    }
    detail::RemoveHostTree(scratch);
}

int RehearseMain(int argc, char **argv, RunPreparedFn run)
{
    std::string images, patchFrom, patchIn, patchDir;
    bool bootCheck = false, volumeGiven = false;
    std::set<std::string> scripted;  // programs the command line answers for
    std::vector<std::string> pass;
    int i = 0;
    for (; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--") break;
        if (kDescriptionOptions.count(opt)) {
            std::fprintf(stderr, "vexasim rehearse: %s is the images' business, not an option\n",
                         opt.c_str());
            return kSimFailed;
        }
        bool takesValue = kValueOptions.count(opt) || opt == "--images" || opt == "--patch-from" ||
                          opt == "--patch-in";
        if (takesValue && i + 1 >= argc) {
            std::fprintf(stderr, "vexasim rehearse: %s needs a value\n", opt.c_str());
            return kSimFailed;
        }
        std::string value = takesValue ? argv[i + 1] : "";
        if (takesValue) ++i;
        if (opt == "--images") {
            images = value;
        } else if (opt == "--patch-from") {
            patchFrom = value;
        } else if (opt == "--patch-in") {
            patchIn = value;
        } else if (opt == "--patch") {
            patchDir = value;
        } else if (opt == "--boot-check") {
            bootCheck = true;
        } else {
            volumeGiven = volumeGiven || opt == "--volume";
            if (opt == "--program") scripted.insert(value.substr(0, value.find('=')));
            if (opt == "--pass-through") scripted.insert(value);
            pass.push_back(opt);
            if (takesValue) pass.push_back(value);
        }
    }
    if (images.empty()) {
        std::fprintf(stderr, "vexasim rehearse: --images DIR is required\n%s", kRehearseUsage);
        return kSimFailed;
    }
    if (!patchIn.empty() && (!patchFrom.empty() || !patchDir.empty())) {
        std::fprintf(stderr,
                     "vexasim rehearse: --patch-in names a patch already there: "
                     "not with --patch or --patch-from\n");
        return kSimFailed;
    }
    struct stat st;
    if (!patchFrom.empty() && (::stat(patchFrom.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        std::fprintf(stderr, "vexasim rehearse: --patch-from %s: not a folder\n",
                     patchFrom.c_str());
        return kSimFailed;
    }

    PreparedRun prepared;
    ImageFolder set;
    std::vector<std::string> problems;
    if (!ReadImageSet(images, &set, &prepared.desc, &problems)) {
        std::fprintf(stderr, "vexasim rehearse: the images in %s cannot be rehearsed:\n",
                     images.c_str());
        for (const std::string &p : problems) std::fprintf(stderr, "  %s\n", p.c_str());
        return kSimFailed;
    }
    if (volumeGiven && !set.volumes.empty()) {
        std::fprintf(stderr, "vexasim rehearse: %s holds volume images: --volume is theirs\n",
                     images.c_str());
        return kSimFailed;
    }
    if (bootCheck) {
        if (HoldsX86Kernel(prepared.desc.diskImages.at("vexaboot2")))
            pass.push_back("--boot-check");
        else
            std::printf(
                "the boot partition image holds no x86 kernel (zImage): nothing is "
                "booted after the run\n");
    }
    if (!patchIn.empty()) {
        prepared.patchDir = patchIn;
        prepared.samplePatch = false;
        prepared.prepare = [patchIn, scripted](Appliance &a) {
            if (!a.Exists(patchIn + "/VERSION"))
                Fail("--patch-in " + patchIn + ": no patch there on the appliance's volumes");
            StandInForImagePrograms(a, {"/usr/vexa", "/var/packages", "/.vexa", patchIn}, scripted);
        };
    } else if (!patchFrom.empty()) {
        prepared.patchDir = patchDir.empty() ? "/volume1/upd@te" : patchDir;
        prepared.samplePatch = false;
        std::string to = prepared.patchDir;
        prepared.prepare = [patchFrom, to, scripted](Appliance &a) {
            CopyPatchIn(a, patchFrom, to);
            StandInForImagePrograms(a, {"/usr/vexa", "/var/packages", "/.vexa", to}, scripted);
        };
    } else {
        if (!patchDir.empty()) {
            pass.push_back("--patch");
            pass.push_back(patchDir);
        }
        prepared.prepare = [scripted](Appliance &a) {
            StandInForImagePrograms(a, {"/usr/vexa", "/var/packages", "/.vexa"}, scripted);
        };
    }

    std::printf("rehearsal on copies of the images in %s (the images are only read):",
                images.c_str());
    for (const auto &image : prepared.desc.diskImages)
        std::printf(" %s", image.second.substr(images.size() + 1).c_str());
    std::printf("\n");
    for (; i < argc; ++i) pass.push_back(argv[i]);
    std::vector<char *> args;
    for (std::string &s : pass) args.push_back(&s[0]);
    args.push_back(nullptr);
    return run(prepared, static_cast<int>(pass.size()), args.data());
}

}  // namespace applsim
