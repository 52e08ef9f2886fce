// Rehearsals on copies of an appliance's partition images (vexasim
// rehearse), and the images of a simulated appliance (vexasim image): a
// rehearsal reports what a direct run reports, the images decide its
// outcome, bad image sets end it with 125 before anything runs, and the
// images themselves are never written, not even by a rehearsal killed
// mid-run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "rehearse.h"

namespace applsim {
namespace {

using namespace appltest;

namespace fs = std::filesystem;

constexpr int kSimFailed = 125;
constexpr int kModelMismatch = 12;  // the tool's status for a patch of another model

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs vexasim with `args` (and "NAME=value" entries added to its
// environment), its output collected in files so that nothing blocks.
Outcome Vexasim(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    char tmpl[] = "/tmp/rehearse-out-XXXXXX";
    if (!::mkdtemp(tmpl)) return {};
    const std::string dir = tmpl;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || null < 0) ::_exit(126);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        for (const std::string &e : env) ::putenv(::strdup(e.c_str()));
        std::vector<char *> argv = {const_cast<char *>("vexasim")};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(appltest::VexasimPath(), argv.data());
        ::_exit(127);
    }
    Outcome o;
    int wstatus = 0;
    if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid)
        o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    o.out = HostFile(dir + "/out");
    o.err = HostFile(dir + "/err");
    fs::remove_all(dir);
    return o;
}

// The sections of a run's report: heading -> text ("" for "(none)").
std::map<std::string, std::string> Sections(const std::string &report)
{
    std::map<std::string, std::string> sections;
    std::istringstream in(report);
    std::string line, title;
    bool inSection = false;
    while (std::getline(in, line)) {
        if (line.compare(0, 3, "== ") == 0) {
            title = line.substr(3);
            size_t none = title.rfind(": (none)");
            if (none != std::string::npos && none + 8 == title.size()) {
                sections[title.substr(0, none)] = "";
                inSection = false;
                continue;
            }
            sections[title] = "";
            inSection = true;
            continue;
        }
        if (inSection) sections[title] += line + "\n";
    }
    // The blank line before the next heading is not the section's.
    for (auto &s : sections)
        while (s.second.size() >= 2 && s.second.compare(s.second.size() - 2, 2, "\n\n") == 0)
            s.second.pop_back();
    return sections;
}

// The section whose heading starts with `prefix`; fails the test when the
// report has none.
std::string Section(const std::map<std::string, std::string> &sections, const std::string &prefix)
{
    for (const auto &s : sections)
        if (s.first.compare(0, prefix.size(), prefix) == 0) return s.second;
    ADD_FAILURE() << "the report has no section \"" << prefix << "\"";
    return "";
}

// What may differ between two runs of the same update: the clock (update log
// and syslog time stamps), and the "<file>.cpp:<line> " prefix of messages.
std::string Masked(const std::string &text)
{
    static const std::regex time("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
    static const std::regex prefix("[A-Za-z0-9_]+\\.cpp:[0-9]+ ");
    return std::regex_replace(std::regex_replace(text, time, "<time>"), prefix, "");
}

// The names a volume listing names, without their sizes (a staged archive's
// checksum line holds the archive's crc, which depends on its files' times).
std::string NamesOnly(const std::string &listing)
{
    static const std::regex size(" \\([0-9]+ bytes\\)");
    return std::regex_replace(listing, size, "");
}

// Every file of an image set (path below it -> crc32 and size of its bytes).
std::map<std::string, std::string> Fingerprint(const std::string &dir)
{
    std::map<std::string, std::string> sums;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<char> buf(1 << 20);
        uLong crc = crc32(0L, Z_NULL, 0);
        unsigned long long size = 0;
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
            crc = crc32(crc, reinterpret_cast<const Bytef *>(buf.data()),
                        static_cast<uInt>(in.gcount()));
            size += static_cast<unsigned long long>(in.gcount());
        }
        char text[64];
        std::snprintf(text, sizeof text, "%08lx/%llu", crc, size);
        sums[fs::relative(entry.path(), dir).string()] = text;
    }
    return sums;
}

std::string Crc(const std::string &content)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lx",
                  crc32(0L, reinterpret_cast<const Bytef *>(content.data()),
                        static_cast<uInt>(content.size())));
    return buf;
}

// A scratch folder of this machine, removed with the object.
class Scratch {
public:
    Scratch()
    {
        char tmpl[] = "/tmp/rehearse-test-XXXXXX";
        if (::mkdtemp(tmpl)) dir_ = tmpl;
    }
    ~Scratch()
    {
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    std::string operator/(const std::string &name) const { return dir_ + "/" + name; }
    const std::string &Dir() const { return dir_; }

private:
    std::string dir_;
};

// The images of an appliance made from `desc` (and, with `patchDir`, the
// sample patch there), written into `dir`.
void MakeImages(const ApplianceDesc &desc, const std::string &dir, const std::string &patchDir = "",
                const std::map<std::string, std::string> &patchVersion = {})
{
    Appliance a(desc);
    if (!patchDir.empty()) a.InstallPatch(patchDir, patchVersion);
    ExportImages(a, desc, dir);
}

// Runs a rehearsal and checks that every image is as it was before.
Outcome Rehearse(const std::string &images, const std::vector<std::string> &args)
{
    const auto before = Fingerprint(images);
    std::vector<std::string> all = {"rehearse", "--images", images};
    all.insert(all.end(), args.begin(), args.end());
    Outcome o = Vexasim(all);
    EXPECT_EQ(Fingerprint(images), before) << "a rehearsal wrote an image in " << images;
    return o;
}

int Shell(const std::string &command)
{
    return std::system(command.c_str());
}

// A description run directly and rehearsed on its images.
struct RoundTripCase {
    const char *name;
    std::vector<std::string> description;  // vexasim's description options
    std::string appliance;                 // the report's line on the appliance
};

TEST(Rehearse, OnTheImagesOfADescriptionEqualsTheDirectRun)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Scratch scratch;
    // The tool meets a directory's entries in the order of their hashes on
    // the volume, and mke2fs picks every file system's hash seed at random:
    // both appliances get their volumes with one seed, so that the direct
    // run's volume and the imaged one hash alike.
    std::string conf = HostFile("/etc/mke2fs.conf");
    size_t ext4 = conf.find("\text4 = {\n");
    ASSERT_NE(ext4, std::string::npos) << "no ext4 stanza in /etc/mke2fs.conf";
    conf.insert(ext4 + 10, "\t\toptions = hash_seed=6e1c4f52-0e7b-4c55-9a7e-2f1d3b8c9a01\n");
    std::ofstream(scratch / "mke2fs.conf") << conf;
    const std::vector<std::string> env = {"MKE2FS_CONFIG=" + (scratch / "mke2fs.conf")};
    const std::vector<std::string> patch = {"--patch", "/volume1/upd@te", "--quiet-files", "--",
                                            "updater"};
    const RoundTripCase cases[] = {
        {"single disk, own serial, a service file",
         {"--version", "buildnumber=25500", "--kernel", "vexa_serial=2040PCN099999\n", "--file",
          "/usr/vexa/etc/vexaservice.d/demo.cfg={\"name\": \"demo\"}\n"},
         "appliance: model VX1821, system 6.2 build 25500\n"},
        {"RAID model",
         {"--raid", "--model", "VX2422"},
         "appliance: model VX2422 (RAID), system 6.2 build 25556\n"},
    };
    int n = 0;
    for (const RoundTripCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string images = scratch / ("images" + std::to_string(n++));
        std::vector<std::string> run = {"run"};
        run.insert(run.end(), c.description.begin(), c.description.end());
        run.insert(run.end(), patch.begin(), patch.end());
        const Outcome direct = Vexasim(run, env);

        std::vector<std::string> image = {"image", images};
        image.insert(image.end(), c.description.begin(), c.description.end());
        const Outcome imaged = Vexasim(image, env);
        ASSERT_EQ(imaged.status, 0) << imaged.out << imaged.err;
        const auto before = Fingerprint(images);
        std::vector<std::string> rehearse = {"rehearse", "--images", images};
        rehearse.insert(rehearse.end(), patch.begin(), patch.end());
        const Outcome rehearsal = Vexasim(rehearse, env);
        EXPECT_EQ(Fingerprint(images), before);

        ASSERT_EQ(direct.status, 0) << direct.out << direct.err;
        EXPECT_EQ(rehearsal.status, direct.status) << rehearsal.out << rehearsal.err;
        const auto d = Sections(direct.out), r = Sections(rehearsal.out);
        EXPECT_EQ(Section(r, "exit status"), "0\n");
        const std::string calls = Section(d, "program calls");
        EXPECT_NE(calls.find("\"/usr/bin/cksum\""), std::string::npos) << calls;
        EXPECT_EQ(Section(r, "program calls"), calls);
        const std::string changes = Section(d, "boot (vexaboot2) and factory");
        EXPECT_NE(changes.find("vexaboot2 zImage"), std::string::npos) << changes;
        EXPECT_EQ(Section(r, "boot (vexaboot2) and factory"), changes);
        EXPECT_EQ(NamesOnly(Section(r, "new or changed on /volume1")),
                  NamesOnly(Section(d, "new or changed on /volume1")));
        EXPECT_EQ(Masked(Section(r, "update log")), Masked(Section(d, "update log")));
        EXPECT_EQ(Masked(Section(r, "syslog")), Masked(Section(d, "syslog")));
        EXPECT_EQ(Section(r, "progress file"), Section(d, "progress file"));
        // The rehearsal's appliance is the imaged one: its system is the image's.
        EXPECT_NE(direct.out.find(c.appliance), std::string::npos) << direct.out;
        EXPECT_NE(rehearsal.out.find(c.appliance), std::string::npos) << rehearsal.out;
    }
}

TEST(Rehearse, ASystemImageTakenWhileMountedIsReadAfterItsJournal)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Scratch scratch;
    const std::string images = scratch / "images";
    MakeImages(ApplianceDesc{}, images);
    // A write that reached only the journal, as on a device copied while
    // mounted: the VERSION file's block with another build number.
    ASSERT_EQ(
        Shell("cd '" + images +
              "' && B=$(debugfs -R 'blocks /etc.defaults/VERSION' sda1.img 2>/dev/null | "
              "tr -d ' \\n') && S=$(dumpe2fs -h sda1.img 2>/dev/null | awk '/^Block size/{print "
              "$3}') && debugfs -R 'cat /etc.defaults/VERSION' sda1.img 2>/dev/null | sed "
              "s/25556/25999/ > ../block && truncate -s $S ../block && printf 'jo\\njw -b "
              "%s ../block\\njc\\n' $B > ../journal && debugfs -w -f ../journal sda1.img "
              ">/dev/null 2>&1 && dumpe2fs -h sda1.img 2>/dev/null | grep -q needs_recovery"),
        0);
    const Outcome o = Rehearse(images, {"--patch", "/volume1/upd@te", "--quiet-files", "--",
                                        "/bin/cat", "/etc.defaults/VERSION"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("system 6.2 build 25999"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("sample patch in /volume1/upd@te: 6.2 build 26000"), std::string::npos)
        << o.out;
    EXPECT_NE(Section(Sections(o.out), "standard output").find("buildnumber=\"25999\""),
              std::string::npos)
        << o.out;
}

TEST(Rehearse, AStaleBackupFolderOnTheVolumeImageIsTheRehearsals)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Scratch scratch;
    const std::string images = scratch / "images";
    {
        // What a failed update left on the machine's upgrade volume.
        Appliance a;
        a.WriteFile("/volume1/vexab@ckup/zImage", "kernel of a failed update\n");
        a.WriteFile("/volume1/vexab@ckup/rd.gz", "ramdisk of a failed update\n");
        ExportImages(a, ApplianceDesc{}, images);
    }
    const Outcome o =
        Rehearse(images, {"--patch", "/volume1/upd@te", "--quiet-files", "--", "updater"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    // The update made its own backup over the stale one and removed it when done.
    const std::string volume = Section(Sections(o.out), "new or changed on /volume1");
    EXPECT_NE(volume.find("gone: /volume1/vexab@ckup/zImage\n"), std::string::npos) << volume;
    EXPECT_NE(volume.find("gone: /volume1/vexab@ckup/rd.gz\n"), std::string::npos) << volume;
}

// Rehearsals whose outcome the images decide, each beside one on images
// that differ only in what decides it.
struct DecidingCase {
    const char *name;
    std::function<void(ApplianceDesc *)> describe;  // the imaged appliance
    std::vector<std::string> args;                  // rehearse's, before "-- updater"
    bool patchOnVolume;                             // the images carry the sample patch
    int status;
    // What else the report must show, given its partition changes and its
    // update log.
    std::function<void(const std::string &changes, const std::string &log)> check;
};

TEST(Rehearse, TheImagesDecideTheOutcome)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Scratch scratch;
    // A patch made for the default model (VX1821), as a folder of this machine.
    {
        Appliance source;
        source.InstallPatch("/volume1/upd@te");
        ASSERT_EQ(Shell("cp -a '" + source.HostPath("/volume1/upd@te") + "' '" +
                        (scratch / "patch1821") + "'"),
                  0);
    }
    const std::string patchFrom = scratch / "patch1821";
    const std::string factoryConf = "timeout 9\n# this machine's own boot loader menu\n";
    // A 1 MiB boot partition holds the installed set (96 KiB kernel, 64 KiB
    // ramdisk) and the patch's (192 KiB, 128 KiB) one after the other; with
    // this machine's 720 KiB of other files on it the new set no longer fits
    // even where the old one was.
    auto fullBoot = [](ApplianceDesc *d) {
        d->bootPartitionMiB = 1;
        d->bootFiles["filler"] = std::string(720 * 1024, 'f');
    };
    const DecidingCase cases[] = {
        {"boot partition with room for a second kernel",
         [](ApplianceDesc *d) { d->bootPartitionMiB = 1; },
         {"--patch", "/volume1/upd@te"},
         false,
         0,
         [](const std::string &changes, const std::string &) {
             EXPECT_NE(changes.find("vexaboot2 zImage"), std::string::npos) << changes;
         }},
        {"boot partition too full for a second kernel",
         fullBoot,
         {"--patch", "/volume1/upd@te"},
         false,
         16,
         [](const std::string &changes, const std::string &) {
             // Rolled back: the installed set is what the partition holds.
             EXPECT_EQ(changes.find("vexaboot2 zImage"), std::string::npos) << changes;
         }},
        {"factory boot loader as new as the patch's",
         [&](ApplianceDesc *d) {
             d->factoryFiles["GRUB_VER"] = "GRUB_VERSION=\"3\"\n";
             d->factoryFiles["EFI/boot/VexaBootLoader.conf"] = factoryConf;
         },
         {"--patch", "/volume1/upd@te"},
         false,
         0,
         [](const std::string &changes, const std::string &) {
             EXPECT_EQ(changes.find("vexaboot1 "), std::string::npos) << changes;
         }},
        {"factory boot loader older than the patch's",
         [&](ApplianceDesc *d) {
             d->factoryFiles["GRUB_VER"] = "GRUB_VERSION=\"1\"\n";
             d->factoryFiles["EFI/boot/VexaBootLoader.conf"] = factoryConf;
         },
         {"--patch", "/volume1/upd@te"},
         false,
         0,
         [&](const std::string &changes, const std::string &) {
             // The old configuration is the image's own, replaced.
             std::regex line("vexaboot1 +EFI/boot/VexaBootLoader.conf +" + Crc(factoryConf) +
                             " -> [0-9a-f]{8}\n");
             EXPECT_TRUE(std::regex_search(changes, line)) << changes;
         }},
        {"system of the patch's model",
         [](ApplianceDesc *) {},
         {"--patch-from", patchFrom},
         false,
         0,
         nullptr},
        {"system of another model",
         [](ApplianceDesc *d) { d->model = "VX3000"; },
         {"--patch-from", patchFrom},
         false,
         kModelMismatch,
         [](const std::string &changes, const std::string &) { EXPECT_EQ(changes, ""); }},
        {"patch already on the volume",
         [](ApplianceDesc *) {},
         {"--patch-in", "/volume1/upd@te"},
         true,
         0,
         [](const std::string &, const std::string &log) {
             EXPECT_NE(log.find("to version 6.2.4.25560"), std::string::npos) << log;
         }},
    };
    int n = 0;
    for (const DecidingCase &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceDesc desc;
        c.describe(&desc);
        const std::string images = scratch / ("set" + std::to_string(n++));
        // A patch on the images is one build newer than the sample patch.
        MakeImages(desc, images, c.patchOnVolume ? "/volume1/upd@te" : "",
                   {{"buildnumber", "25560"}});
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--quiet-files", "--", "updater"});
        const Outcome o = Rehearse(images, args);
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        const auto sections = Sections(o.out);
        if (c.check)
            c.check(Section(sections, "boot (vexaboot2) and factory"),
                    Section(sections, "update log"));
    }
}

TEST(Rehearse, AKilledRehearsalLeavesTheImagesAlone)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Scratch scratch;
    const std::string images = scratch / "images";
    MakeImages(ApplianceDesc{}, images);
    const auto before = Fingerprint(images);

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(appltest::VexasimPath(), "vexasim", "rehearse", "--images", images.c_str(), "--patch",
                "/volume1/upd@te", "--progress", "--quiet-files", "--", "updater",
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // Killed as soon as the tool reports its flash update: while it writes
    // the boot partition's copy.
    FILE *progress = ::fdopen(out[0], "r");
    char line[512];
    bool killed = false;
    while (progress && std::fgets(line, sizeof line, progress)) {
        if (std::strncmp(line, "[P:", 3) == 0) {
            (void)::kill(pid, SIGKILL);
            killed = true;
            break;
        }
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    if (progress) std::fclose(progress);
    ASSERT_TRUE(killed) << "the rehearsal never reported its flash update";
    ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL)
        << "the rehearsal ended before it was killed";
    // What the killed rehearsal left running is torn down, then the images
    // are read again.
    (void)Appliance::CleanStale();
    EXPECT_EQ(Fingerprint(images), before);
    // And a rehearsal on them still runs the whole update.
    const Outcome again =
        Rehearse(images, {"--patch", "/volume1/upd@te", "--quiet-files", "--", "updater"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
}

TEST(Rehearse, TheImagesProgramsAreNeverRunHere)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Scratch scratch;
    const std::string images = scratch / "images";
    {
        Appliance a;
        // A program of the machine's own (it would leave a mark if it ran).
        a.WriteFile("/usr/vexa/bin/vexacustom", "#!/bin/sh\ntouch /volume1/ran\n", 0755);
        ExportImages(a, ApplianceDesc{}, images);
    }
    const Outcome o = Rehearse(images, {"--", "/bin/sh", "/usr/vexa/bin/vexacustom", "now"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    const auto sections = Sections(o.out);
    EXPECT_NE(Section(sections, "program calls").find("\"/usr/vexa/bin/vexacustom\" \"now\""),
              std::string::npos)
        << o.out;
    EXPECT_EQ(Section(sections, "new or changed on /volume1"), "") << o.out;
}

TEST(Rehearse, TheBootCheckBootsWhatTheBootPartitionHolds)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Scratch scratch;
    // Filler bytes for a kernel: nothing to boot, and the rehearsal says so.
    const std::string filler = scratch / "filler";
    MakeImages(ApplianceDesc{}, filler);
    const Outcome none = Rehearse(
        filler, {"--boot-check", "--patch", "/volume1/upd@te", "--quiet-files", "--", "updater"});
    EXPECT_EQ(none.status, 0) << none.out << none.err;
    EXPECT_NE(none.out.find("holds no x86 kernel (zImage): nothing is booted"), std::string::npos)
        << none.out;
    EXPECT_EQ(none.out.find("== boot check"), std::string::npos) << none.out;

    const std::string why = Appliance::BootUnsupported();
    if (!why.empty()) GTEST_SKIP() << "booting the result: " << why;
    ApplianceDesc bootable;
    bootable.bootable = true;
    const std::string real = scratch / "real";
    MakeImages(bootable, real);
    const Outcome booted = Rehearse(real, {"--bootable", "--boot-check", "--patch",
                                           "/volume1/upd@te", "--quiet-files", "--", "updater"});
    EXPECT_EQ(booted.status, 0) << booted.out << booted.err;
    EXPECT_EQ(Section(Sections(booted.out), "boot check"), "booted: new set build 25557\n")
        << booted.out;
}

// A bad image set: how it is made from a good one, and what the error names.
struct BadSetCase {
    const char *name;
    const char *make;  // shell commands run in a copy of a good image set
    std::vector<std::string> named;
};

TEST(Rehearse, BadImagesEndWith125BeforeAnythingRuns)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Scratch scratch;
    const std::string good = scratch / "good";
    MakeImages(ApplianceDesc{}, good);
    const BadSetCase cases[] = {
        {"no boot partition image",
         "rm vexaboot2.img",
         {"missing boot partition image vexaboot2.img"}},
        {"no factory partition image",
         "rm vexaboot1.img",
         {"missing factory partition image vexaboot1.img"}},
        {"no system image", "rm sda1.img", {"missing system partition image"}},
        {"two system images", "cp sda1.img md0.img", {"both sda1.img and md0.img"}},
        {"boot image without a file system",
         "truncate -s 0 vexaboot2.img; truncate -s 16M vexaboot2.img",
         {"vexaboot2.img is not an ext2/ext4 file system"}},
        {"volume of another file system",
         "truncate -s 0 volume1.img; truncate -s 64M volume1.img; mkswap volume1.img >/dev/null "
         "2>&1",
         {"volume1.img is not an ext2/ext4 file system (swap)"}},
        {"system image that is a RAID member the simulator cannot read",
         "truncate -s 0 sda1.img; truncate -s 64M sda1.img; "
         "printf '\\374\\116\\053\\251\\001' | dd of=sda1.img bs=1 seek=4096 conv=notrunc "
         "status=none",
         {"sda1.img is a RAID member"}},
        {"system image without the tool's start files",
         "debugfs -w -R 'rm /etc.defaults/VERSION' sda1.img 2>/dev/null; "
         "debugfs -w -R 'rm /etc.defaults/vexainfo.conf' sda1.img 2>/dev/null",
         {"sda1.img lacks /etc.defaults/VERSION", "sda1.img lacks /etc.defaults/vexainfo.conf"}},
        {"kernel values of another model",
         "printf VX3000 > kernel/vexa_hw_version",
         {"kernel/vexa_hw_version says model VX3000", "model VX1821"}},
        {"system of a model without RAID on md0",
         "mv sda1.img md0.img",
         {"md0.img describes a model without RAID"}},
        {"image of no known partition", "cp vexaboot1.img sdb1.img", {"unknown image sdb1.img"}},
        // Read without waiting for a writer that never comes.
        {"kernel value that is no plain file",
         "rm kernel/vexa_serial && mkfifo kernel/vexa_serial",
         {"kernel/vexa_serial is not a small plain file"}},
    };
    int n = 0;
    for (const BadSetCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string set = scratch / ("bad" + std::to_string(n++));
        ASSERT_EQ(Shell("cp -a --sparse=always '" + good + "' '" + set + "' && cd '" + set +
                        "' && { " + c.make + "; }"),
                  0);
        const Outcome o =
            Rehearse(set, {"--patch", "/volume1/upd@te", "--", "/bin/sh", "-c", "echo RAN"});
        EXPECT_EQ(o.status, kSimFailed) << o.out << o.err;
        for (const std::string &named : c.named)
            EXPECT_NE(o.err.find(named), std::string::npos) << "not named: " << named << "\n"
                                                            << o.err;
        EXPECT_EQ(o.out.find("== exit status"), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find("RAN"), std::string::npos) << o.out;
    }
}

TEST(Rehearse, OptionsTheImagesContradictEndWith125BeforeTheCommandRuns)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Scratch scratch;
    const std::string images = scratch / "images";
    MakeImages(ApplianceDesc{}, images);
    const struct {
        std::vector<std::string> options;
        const char *named;
    } cases[] = {
        {{"--model", "VX3000"}, "--model is the images' business"},
        {{"--raid"}, "--raid is the images' business"},
        {{"--volume", "/volume1:64"}, "holds volume images: --volume is theirs"},
        {{"--patch-in", "/volume1/upd@te"}, "no patch there on the appliance's volumes"},
        {{"--patch-in", "/volume1/upd@te", "--patch", "/volume1/upd@te"},
         "--patch-in names a patch already there"},
        {{"--patch-from", scratch / "missing"}, "not a folder"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.named);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--", "/bin/sh", "-c", "echo RAN"});
        const Outcome o = Rehearse(images, args);
        EXPECT_EQ(o.status, kSimFailed) << o.out << o.err;
        EXPECT_NE(o.err.find(c.named), std::string::npos) << o.err;
        EXPECT_EQ(o.out.find("RAN"), std::string::npos) << o.out;
    }
}

}  // namespace
}  // namespace applsim
