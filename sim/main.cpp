// vexasim: the simulated appliance's front end for people and for the demo.
// It makes an appliance from a short description, runs one command inside,
// shows what the command left behind (exit status, status files, update log,
// syslog, stand-in calls, boot lock, changed files) and tears it down.
// Its exit status is the command's; 125 means vexasim itself failed (bad
// usage, or no appliance could be made).
#include <dirent.h>
#include <unistd.h>
#include <zlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "appliance.h"
#include "rehearse/rehearse.h"

namespace {

// Printed after every usage error and by -h/--help; main follows it with the rehearsal's own usage
// text.
const char kUsage[] =
    "usage: vexasim run [options] -- COMMAND [ARG...]\n"
    "       vexasim clean\n"
    "\n"
    "run: makes a simulated appliance, runs COMMAND inside it as root and shows\n"
    "what it left behind, then tears the appliance down. COMMAND \"updater\" is\n"
    "the tool built with this simulator, started as the update service starts\n"
    "it: copied into the patch directory and run from there (without --patch:\n"
    "by its bare name from the search path).\n"
    "clean: removes what appliances of killed runs left behind (processes, loop\n"
    "devices, mounts, work directories) and names each one removed.\n"
    "\n"
    "options:\n"
    "  --model NAME             model name (default VX1821)\n"
    "  --raid                   RAID model: system partition /dev/md0\n"
    "  --network-install        no /initrd (a network install)\n"
    "  --version KEY=VALUE      key of the installed system's VERSION\n"
    "  --kernel NAME=VALUE      file under /proc/sys/kernel (\"<absent>\" removes it)\n"
    "  --volume PATH:MIB[:FS]   a data volume (the first one replaces /volume1)\n"
    "  --patch DIR              install a sample update patch in DIR (inside)\n"
    "  --patch-key KEY=VALUE    key of the sample patch's VERSION\n"
    "  --program PATH=CODE[:OUTPUT]  a stand-in program's answer\n"
    "  --file PATH=CONTENT      write a file inside before the run\n"
    "  --patch-with NAME,...    optional patch files: vender, packages, indexdb, hdpack,\n"
    "                           sas, noflashupdate, updatefactory, manutil, uboot, bios\n"
    "  --start HOW              how \"updater\" is started: patch (default), relative, bare\n"
    "  --ignore-sigchld         start COMMAND with SIGCHLD ignored\n"
    "  --pass-through PATH      record every call of the real program at PATH\n"
    "  --patch-corrupt NAME     change one byte of the patch file NAME after its checksum line\n"
    "  --ha-partner             start the high-availability partner (rsync daemon on\n"
    "                           127.0.0.2:874 in the appliance's network) and show what it got\n"
    "  --progress               show the progress file live while COMMAND runs\n"
    "  --bootable               real kernels and ramdisks: the installed set and the patch's\n"
    "                           boot and say which set they are\n"
    "  --boot-check             after the run, boot the boot partition in a virtual machine\n"
    "  --cwd DIR                working directory (default: the patch directory, else /)\n"
    "  --quiet-files            do not list the changed files\n"
    "\n"
    "exit status: the command's; 125 when vexasim itself failed.\n";

// Returned when no appliance is made or the command never runs: for an unknown subcommand, a parse
// error, an option missing its value (through std::exit), CheckHost refusing, no arguments at all,
// or an exception reaching main.
constexpr int kSimFailed = 125;

// Maps a syslog priority 0 to 7 onto its name in that order, so 3 gives "err" and 4 gives
// "warning"; any value outside that range gives "?".
const char *PriorityName(int p)
{
    static const char *const names[] = {"emerg",   "alert",  "crit", "err",
                                        "warning", "notice", "info", "debug"};
    return p >= 0 && p < 8 ? names[p] : "?";
}

// Splits at the first `sep` only, so "/etc/x=a=b" gives "/etc/x" and "a=b". When `sep` is absent
// it returns false and leaves *a and *b untouched.
bool SplitAt(const std::string &s, char sep, std::string *a, std::string *b)
{
    size_t pos = s.find(sep);
    if (pos == std::string::npos) return false;
    *a = s.substr(0, pos);
    *b = s.substr(pos + 1);
    return true;
}

// The value of key="value" in a key-value text; "" when absent.
std::string KeyOf(const std::string &text, const std::string &key)
{
    // rfind makes the last line carrying the key win. A match must open a line: either it follows
    // a newline, or, only when no such line exists, it sits at the very start of the text.
    std::string needle = key + "=\"";
    size_t pos = text.rfind("\n" + needle);
    pos = pos == std::string::npos
              ? (text.compare(0, needle.size(), needle) == 0 ? 0 : std::string::npos)
              : pos + 1;
    if (pos == std::string::npos) return "";
    // For text "a=\"1\"\nb=\"2\"" and key b the needle is found after the newline at 5, so the
    // value starts at 9 and runs to the next quote, giving "2". A value with no closing quote runs
    // to the end of the text.
    size_t start = pos + needle.size(), end = text.find('"', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void Heading(const char *title)
{
    std::printf("\n== %s\n", title);
}

// An empty text prints "(none)" on its own line, and any other text is given a final newline so
// the next heading starts on a fresh line.
void Block(const std::string &text)
{
    if (text.empty()) {
        std::printf("(none)\n");
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (text.back() != '\n') std::printf("\n");
}

// Backslash-escapes quotes and backslashes and turns newline and tab into \n and \t, so a call log
// line stays on one line. For example, a"b becomes "a\"b".
std::string Quoted(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out + "\"";
}

// Stamp of one changed file. Both fields stay -1 when lstat fails, so a file missing from the
// upper tree compares equal only to another missing one. A rewrite with the same size but a new
// mtime counts as a change.
struct Stamp {
    long long size = -1;
    long long mtimeNs = -1;
    bool operator==(const Stamp &o) const { return size == o.size && mtimeNs == o.mtimeNs; }
};

// Stamps each path that Changes() reports. The path is looked up under the work directory's upper
// tree with its first two characters dropped. lstat stamps a symlink itself, not its target.
std::map<std::string, Stamp> Snapshot(const applsim::Appliance &a)
{
    std::map<std::string, Stamp> snap;
    for (const std::string &c : a.Changes()) {
        Stamp s;
        struct stat st;
        if (::lstat((a.WorkDir() + "/upper" + c.substr(2)).c_str(), &st) == 0) {
            s.size = st.st_size;
            s.mtimeNs =
                static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        }
        snap[c] = s;
    }
    return snap;
}

// The crc32 of the content as eight zero-padded lowercase hex digits. Only the report shows it:
// ChangedImages compares the full contents.
std::string Crc(const std::string &content)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lx",
                  crc32(0L, reinterpret_cast<const Bytef *>(content.data()),
                        static_cast<uInt>(content.size())));
    return buf;
}

// Entries of a directory inside the appliance (recursively): path -> size,
// -1 for directories.
std::map<std::string, long long> VolumeListing(const applsim::Appliance &a, const std::string &root)
{
    // walk takes a path relative to `root`, starting empty and growing by "/name" each level. A
    // directory that cannot be opened contributes nothing. lost+found is skipped at every depth,
    // upd@te only directly under `root`.
    std::map<std::string, long long> out;
    std::function<void(const std::string &)> walk = [&](const std::string &rel) {
        std::string dir = a.HostPath(root + rel);
        DIR *d = ::opendir(dir.c_str());
        if (!d) return;
        while (struct dirent *e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == ".." || name == "lost+found") continue;
            struct stat st;
            if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
            std::string path = root + rel + "/" + name;
            // The patch itself is the update service's, not the run's.
            if (rel.empty() && name == "upd@te") continue;
            // lstat means a symlink to a directory is recorded with its own size and is not
            // descended into.
            out[path] = S_ISDIR(st.st_mode) ? -1 : st.st_size;
            if (S_ISDIR(st.st_mode)) walk(rel + "/" + name);
        }
        ::closedir(d);
    };
    walk("");
    return out;
}

// What a progress record says, in words.
std::string StepName(char phase, int value)
{
    // A negative value means failure in any phase, so "P:-3" reads "failed, exit status 3". Other
    // values are read by phase, and an unknown phase letter gives an empty text.
    if (value < 0) return "failed, exit status " + std::to_string(-value);
    switch (phase) {
        // 'A' below 10 is still checking, and 10 or more means the checks passed.
        case 'A':
            return value >= 10 ? "checks passed" : "checking whether the update may go ahead";
        // 'P' ranges are closed on the left, so 30 already reads "backing up the boot images" and
        // 100 or more reads "done".
        case 'P':
            if (value < 10) return "flash update: starting";
            if (value < 30) return "flash update: reading the patch's boot images";
            if (value < 40) return "flash update: backing up the boot images";
            if (value < 60) return "flash update: installing the boot images";
            if (value < 70) return "flash update: verifying the boot images";
            if (value < 80) return "flash update: boot images written";
            if (value < 100) return "flash update: factory partition and BIOS";
            return "flash update: done";
        case 'C':
            // 'C' at exactly 0 is the migration backup, 1 to 69 stages the root, and 70 to 99
            // stages the extras.
            if (value == 0) return "post-action: system-migration backup";
            if (value < 70) return "post-action: staging the root file system";
            if (value < 100) return "post-action: staging the extras";
            return "post-action: done";
        case 'R':
        case 'S':
            return "update complete";
    }
    return "";
}

// Shows the progress file while a command runs: a bar on a terminal, one
// line per change otherwise.
class ProgressWatch {
public:
    // The thread starts only when `on` is set; otherwise the destructor returns at once and
    // nothing is shown. It starts in the body rather than the initializer list because stop_,
    // last_ and tty_ are declared after thread_ and must be initialized before Loop reads them.
    // The appliance must outlive this object.
    ProgressWatch(const applsim::Appliance &a, bool on) : a_(a)
    {
        if (on) thread_ = std::thread([this] { Loop(); });
    }
    // Runs when RunTool or RunCommand returns, after the command has ended. After the join, one
    // last Show catches a record written after the final poll. On a terminal, the newline ends the
    // bar line that \r kept rewriting.
    ~ProgressWatch()
    {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        Show(a_.Progress());
        if (tty_) std::printf("\n");
        std::fflush(stdout);
    }

private:
    // Polls every 100 ms, so a record overwritten within one poll interval is never shown.
    void Loop()
    {
        while (!stop_) {
            Show(a_.Progress());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // Only records shaped like "P:45" are shown, with at least four characters and ':' second. A
    // text equal to the last one shown is skipped, so each record prints once.
    void Show(const std::string &text)
    {
        if (text.size() < 4 || text[1] != ':' || text == last_) return;
        last_ = text;
        char phase = text[0];
        int value = std::atoi(text.c_str() + 2);
        // The value is clamped to 0..100 for the bar, whose 20 cells stand for 5% each: "P:45"
        // fills 9 cells with '#' and 11 with '.'. The printed number stays unclamped.
        int percent = value < 0 ? 0 : value > 100 ? 100 : value;
        if (phase == 'R' || phase == 'S') percent = 100;  // its value is 0: the end record
        std::string bar(static_cast<size_t>(percent / 5), '#');
        bar.resize(20, '.');
        // On a terminal \r returns to the line start, and %-60s pads the step name so a shorter
        // one covers the tail of a longer one. Elsewhere each record ends with its own newline.
        std::printf("%s[%c:%-4d] %s  %-60s%s", tty_ ? "\r" : "", phase, value, bar.c_str(),
                    StepName(phase, value).c_str(), tty_ ? "" : "\n");
        std::fflush(stdout);
    }

    const applsim::Appliance &a_;
    std::thread thread_;
    // Atomic because the destructor's thread writes it while Loop reads it.
    std::atomic<bool> stop_{false};
    // Touched by the worker thread while it runs and by the destructor only after the join, so the
    // two never use it at once.
    std::string last_;
    bool tty_ = ::isatty(STDOUT_FILENO) == 1;
};

// Each name sets one flag to true and never clears it, so repeating a name does nothing more. Some
// names differ from their fields: "sas" sets sasTool and "uboot" sets ubootScript.
bool SetPatchFeature(applsim::PatchDesc *p, const std::string &name)
{
    std::map<std::string, bool *> features = {{"vender", &p->vender},
                                              {"packages", &p->packages},
                                              {"indexdb", &p->indexdb},
                                              {"hdpack", &p->hdpack},
                                              {"sas", &p->sasTool},
                                              {"noflashupdate", &p->noFlashUpdate},
                                              {"updatefactory", &p->updateFactory},
                                              {"manutil", &p->manutil},
                                              {"uboot", &p->ubootScript},
                                              {"bios", &p->bios}};
    auto it = features.find(name);
    if (it == features.end()) return false;
    *it->second = true;
    return true;
}

// A section whose text is empty takes one line.
void Section(const char *title, const std::string &text)
{
    // Unlike Block's "(none)" line, an empty section puts "(none)" on the heading line itself.
    if (text.empty()) {
        std::printf("\n== %s: (none)\n", title);
        return;
    }
    Heading(title);
    Block(text);
}

// A stand-in program's answer, from --program.
struct ProgramAnswer {
    std::string path;
    // Parsed with atoi, so a code that is not a number becomes 0.
    int code;
    std::string out;
};

// What the command line asks for, handed from one step of a run to the next.
struct Options {
    applsim::ApplianceDesc desc;
    applsim::PatchDesc patch;
    applsim::UpdaterStart start;
    // An empty patchDir means no sample patch, and "updater" is then started by its bare name.
    // ParseOptions fills an empty cwd with the patch directory, or with / when there is none.
    std::string patchDir, cwd;
    bool ignoreSigchld = false, partner = false, progress = false, bootCheck = false;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> passThrough;
    std::vector<ProgramAnswer> programs;
    bool listFiles = true;
    // Everything after "--". An argument that is not an option ends parsing with an error, so the
    // command can only come after "--".
    std::vector<std::string> command;
    bool tool = false;  // the command is the tool built with this simulator
    bool samplePatch = true;  // false: the patch directory is filled otherwise (rehearse)
};

// --patch-with NAME,...: false (and said why) on an unknown name.
bool ParsePatchWith(const std::string &names, applsim::PatchDesc *patch)
{
    // The added comma ends the last name. Empty names from ",," or a trailing comma are skipped,
    // so "vender,,bios" sets two flags. Flags set before an unknown name stay set, but the run
    // stops anyway.
    std::string list = names + ",", name;
    for (size_t pos = 0, comma; (comma = list.find(',', pos)) != std::string::npos;
         pos = comma + 1) {
        name = list.substr(pos, comma - pos);
        if (!name.empty() && !SetPatchFeature(patch, name)) {
            std::fprintf(stderr, "vexasim: unknown patch file kind %s\n%s", name.c_str(), kUsage);
            return false;
        }
    }
    return true;
}

// --volume PATH:MIB[:FS]: the first one given replaces the description's
// volumes, the others add to it. False (and said why) when malformed.
bool ParseVolume(const std::string &text, bool *volumesGiven, applsim::ApplianceDesc *desc)
{
    std::string path, rest, size, fs;
    // The path ends at the first colon. The rest splits again at its next colon: "/volume2:512"
    // leaves fs empty and keeps VolumeDesc's own fsType, while "/volume2:512:ext4" sets it. A size
    // that is not a number gives 0 from atoll.
    if (!SplitAt(text, ':', &path, &rest)) {
        std::fprintf(stderr, "vexasim: --volume PATH:MIB[:FS]\n");
        return false;
    }
    if (!SplitAt(rest, ':', &size, &fs)) size = rest;
    applsim::VolumeDesc vol;
    vol.path = path;
    vol.sizeMiB = std::atoll(size.c_str());
    if (!fs.empty()) vol.fsType = fs;
    // volumesGiven lives across calls in one parse, so only the first --volume clears the
    // description's volumes, including volumes a rehearsal put there.
    if (!*volumesGiven) desc->volumes.clear();
    *volumesGiven = true;
    desc->volumes.push_back(vol);
    return true;
}

// --start HOW: false (and said why) on an unknown way.
bool ParseStart(const std::string &how, applsim::UpdaterStart *start)
{
    // The three words map onto the three UpdaterStart ways; anything else, including an empty
    // word, is refused.
    if (how == "patch")
        start->how = applsim::UpdaterStart::kPatchPath;
    else if (how == "relative")
        start->how = applsim::UpdaterStart::kRelativePath;
    else if (how == "bare")
        start->how = applsim::UpdaterStart::kBareName;
    else {
        std::fprintf(stderr, "vexasim: --start patch|relative|bare\n%s", kUsage);
        return false;
    }
    return true;
}

// The arguments after "run": false (and said why) on bad usage. An option
// missing its value ends vexasim here.
bool ParseOptions(int argc, char **argv, Options *o)
{
    bool volumesGiven = false;
    int i = 0;
    for (; i < argc; ++i) {
        std::string opt = argv[i];
        // Consumes the next argument by advancing i. A missing value exits the process here
        // instead of returning false.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vexasim: %s needs a value\n%s", opt.c_str(), kUsage);
                std::exit(kSimFailed);
            }
            return argv[++i];
        };
        std::string k, v;
        // Skips past "--" so that argv[i] is the command's first word.
        if (opt == "--") {
            ++i;
            break;
        } else if (opt == "--model") {
            o->desc.model = value();
        } else if (opt == "--raid") {
            o->desc.raid = true;
        } else if (opt == "--network-install") {
            o->desc.initrd = false;
        } else if (opt == "--version" && SplitAt(value(), '=', &k, &v)) {
            // A repeated key overwrites the earlier value.
            o->desc.version[k] = v;
        } else if (opt == "--kernel" && SplitAt(value(), '=', &k, &v)) {
            o->desc.kernel[k] = v;
        } else if (opt == "--patch-key" && SplitAt(value(), '=', &k, &v)) {
            o->patch.version[k] = v;
        } else if (opt == "--patch-with") {
            if (!ParsePatchWith(value(), &o->patch)) return false;
        } else if (opt == "--file" && SplitAt(value(), '=', &k, &v)) {
            // The content may hold '=' itself, since only the first '=' splits.
            o->files.emplace_back(k, v);
        } else if (opt == "--volume") {
            if (!ParseVolume(value(), &volumesGiven, &o->desc)) return false;
        } else if (opt == "--patch") {
            o->patchDir = value();
        } else if (opt == "--program" && SplitAt(value(), '=', &k, &v)) {
            // "/bin/x=3:hello" gives code 3 with output "hello". "/bin/x=3" has no colon, so the
            // whole value is the code and the output stays empty.
            std::string code, out;
            if (!SplitAt(v, ':', &code, &out)) code = v;
            o->programs.push_back({k, std::atoi(code.c_str()), out});
        } else if (opt == "--pass-through") {
            o->passThrough.push_back(value());
        } else if (opt == "--start") {
            if (!ParseStart(value(), &o->start)) return false;
        } else if (opt == "--patch-corrupt") {
            o->patch.corruptAfterChecksum.insert(value());
        } else if (opt == "--ha-partner") {
            o->partner = true;
        } else if (opt == "--progress") {
            o->progress = true;
        } else if (opt == "--bootable") {
            // Sets both descriptions, so the installed set and the sample patch both get real boot
            // images.
            o->desc.bootable = o->patch.bootable = true;
        } else if (opt == "--boot-check") {
            o->bootCheck = true;
        } else if (opt == "--ignore-sigchld") {
            o->ignoreSigchld = true;
        } else if (opt == "--cwd") {
            o->cwd = value();
        } else if (opt == "--quiet-files") {
            o->listFiles = false;
        } else {
            std::fprintf(stderr, "vexasim: unknown or malformed option %s\n%s", opt.c_str(),
                         kUsage);
            return false;
        }
    }
    // When the loop ran out without "--", i equals argc and the command is empty.
    o->command.assign(argv + i, argv + argc);
    if (o->command.empty()) {
        std::fprintf(stderr, "vexasim: no command given\n%s", kUsage);
        return false;
    }
    // Only a first word that is exactly "updater" takes the tool path; anything else runs through
    // RunCommand.
    o->tool = o->command[0] == "updater";
    // With no patch directory there is nothing to start it from, so bare-name starting overrides
    // any --start.
    if (o->tool && o->patchDir.empty()) o->start.how = applsim::UpdaterStart::kBareName;
    if (o->cwd.empty()) o->cwd = o->patchDir.empty() ? "/" : o->patchDir;
    return true;
}

// Whether an appliance can be made here at all: false (and said why) when
// not. Without the boot proof's tools the run still goes on, with filler
// images, and says so: the rest of what it shows does not depend on them.
bool CheckHost(Options *o)
{
    // A non-empty reason means no appliance can be made here, so the run stops before anything is
    // built.
    std::string why = applsim::Appliance::Unsupported();
    if (!why.empty()) {
        std::fprintf(stderr, "vexasim: %s\n", why.c_str());
        return false;
    }
    std::string noBoot = applsim::Appliance::BootUnsupported();
    // Missing boot tools matter only when a boot was asked for. Clearing all three flags keeps the
    // later steps from attempting one.
    if ((o->desc.bootable || o->bootCheck) && !noBoot.empty()) {
        std::printf("no boot proof here (%s): the images are filler bytes and nothing is booted\n",
                    noBoot.c_str());
        o->desc.bootable = o->patch.bootable = o->bootCheck = false;
    }
    return true;
}

// Puts into the new appliance what the options ask for before the run: the
// sample patch, files, stand-in answers, pass-throughs, the partner.
void PrepareAppliance(applsim::Appliance &a, const Options &o)
{
    // Runs only when a patch directory was given and it is not already filled by a rehearsal. It
    // comes before the --file writes, so a file given inside the patch directory is written after
    // the sample patch is in place.
    if (!o.patchDir.empty() && o.samplePatch) a.InstallPatchDesc(o.patchDir, o.patch);
    for (const auto &f : o.files) a.WriteFile(f.first, f.second);
    for (const ProgramAnswer &p : o.programs) a.SetProgram(p.path, p.code, p.out);
    for (const std::string &p : o.passThrough) a.PassThrough(p);
    // The partner starts last, after everything it might be sent is in place.
    if (o.partner) a.StartPartner();
}

// The appliance as the run found it, for what the report says changed.
struct Before {
    std::map<std::string, Stamp> files;
    // Partition name to that partition's files, from PartitionTree, compared by content after the
    // run.
    std::map<std::string, std::map<std::string, std::string>> partitions;
    // /volume1 path to size, or -1 for a directory, as VolumeListing gives it.
    std::map<std::string, long long> volume;
};

// Called after all preparation, including a rehearsal's prepare hook, so the setup itself is not
// reported as the run's change.
Before RecordBefore(const applsim::Appliance &a)
{
    Before before;
    before.files = Snapshot(a);
    for (const char *part : {"vexaboot2", "vexaboot1"})
        before.partitions[part] = a.PartitionTree(part);
    before.volume = VolumeListing(a, "/volume1");
    return before;
}

// The appliance's model and system, and the sample patch's version.
void DescribeAppliance(const applsim::Appliance &a, const Options &o)
{
    // KeyOf gives "" for missing keys: with majorversion 7, minorversion 1 and buildnumber 42 this
    // prints "system 7.1 build 42", and with none of them "system . build ".
    std::string version = a.ReadFile("/etc.defaults/VERSION");
    std::printf("appliance: model %s%s%s, system %s.%s build %s\n", o.desc.model.c_str(),
                o.desc.raid ? " (RAID)" : "", o.desc.initrd ? "" : ", network install",
                KeyOf(version, "majorversion").c_str(), KeyOf(version, "minorversion").c_str(),
                KeyOf(version, "buildnumber").c_str());
    if (!o.patchDir.empty()) {
        // Read from the patch directory whether the sample patch or a rehearsal filled it.
        std::string pv = a.ReadFile(o.patchDir + "/VERSION");
        std::printf("sample patch in %s: %s.%s build %s\n", o.patchDir.c_str(),
                    KeyOf(pv, "majorversion").c_str(), KeyOf(pv, "minorversion").c_str(),
                    KeyOf(pv, "buildnumber").c_str());
    }
}

// Starts the tool the way the update service does (or as --start says) and
// waits for it.
applsim::RunResult RunTool(const applsim::Appliance &a, const Options &o)
{
    // Works on a copy so the parsed options stay as given.
    applsim::UpdaterStart start = o.start;
    // Without --patch the default directory is the same upd@te directory that VolumeListing leaves
    // out of /volume1.
    start.patchDir = o.patchDir.empty() ? "/volume1/upd@te" : o.patchDir;
    // A cwd goes to RunUpdater only for a start from the patch path and only when it differs from
    // the patch directory. With --patch /volume1/p and no --cwd, cwd equals patchDir, so it is
    // passed as "".
    start.cwd = o.cwd == o.patchDir || start.how != applsim::UpdaterStart::kPatchPath ? "" : o.cwd;
    start.ignoreSigchld = o.ignoreSigchld;
    const char *how = start.how == applsim::UpdaterStart::kPatchPath ? "from the patch directory"
                      : start.how == applsim::UpdaterStart::kRelativePath ? "by a relative path"
                                                                          : "by its bare name";
    std::string path = start.how == applsim::UpdaterStart::kBareName
                           ? "/usr/sbin/updater (on the search path)"
                           : start.patchDir + "/updater";
    std::printf("the tool: %s\nstarting it %s%s:", path.c_str(), how,
                o.ignoreSigchld ? ", SIGCHLD ignored" : "");
    // The arguments without the word "updater" itself.
    std::vector<std::string> args(o.command.begin() + 1, o.command.end());
    for (const std::string &c : args) std::printf(" %s", c.c_str());
    std::printf("\n");
    // Declared before the run so it watches the whole run. Its destructor shows the final record
    // once RunUpdater has returned.
    ProgressWatch watch(a, o.progress);
    return a.RunUpdater(args, start);
}

// Runs any other command in the working directory and waits for it.
applsim::RunResult RunCommand(const applsim::Appliance &a, const Options &o)
{
    // Unlike RunTool, this prints and runs the full command including its first word.
    std::printf("running in %s:", o.cwd.c_str());
    for (const std::string &c : o.command) std::printf(" %s", c.c_str());
    std::printf("\n");
    applsim::RunOptions how;
    how.cwd = o.cwd;
    how.ignoreSigchld = o.ignoreSigchld;
    ProgressWatch watch(a, o.progress);
    return a.Run(o.command, how);
}

// Every captured syslog line with its priority in front.
std::string SyslogText(const std::vector<applsim::SyslogLine> &lines)
{
    std::string syslog;
    for (const applsim::SyslogLine &l : lines) {
        std::string text = l.text;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        char pri[16];
        // Pads the name to seven columns, which "warning" fills exactly, so the messages line up.
        std::snprintf(pri, sizeof pri, "%-7s ", PriorityName(l.priority));
        syslog += pri + text + "\n";
    }
    return syslog;
}

// One line per program call: exit status, working directory, arguments.
std::string CallLogText(const std::vector<applsim::ProgramCall> &calls)
{
    std::string log;
    for (const applsim::ProgramCall &c : calls) {
        // A negative exit status shows as "[--]". A call ["ls","-l"] in / ending 0 gives: [0] / $
        // "ls" "-l".
        std::string line = c.exitStatus < 0 ? "[--]" : "[" + std::to_string(c.exitStatus) + "]";
        line += " " + c.cwd + " $";
        for (const std::string &arg : c.argv) line += " " + Quoted(arg);
        log += line + "\n";
    }
    return log;
}

// The boot and factory partition files that differ from `before`, with the
// crc32 of their content before and after.
std::string ChangedImages(const applsim::Appliance &a,
                          const std::map<std::string, std::map<std::string, std::string>> &before)
{
    std::string changedImages;
    // Each partition recorded before the run is read again afterwards.
    for (const auto &part : before) {
        const std::map<std::string, std::string> after = a.PartitionTree(part.first);
        // The union of names before and after, so added, removed and changed files all appear.
        std::set<std::string> names;
        for (const auto &f : part.second) names.insert(f.first);
        for (const auto &f : after) names.insert(f.first);
        for (const std::string &name : names) {
            auto old = part.second.find(name);
            auto now = after.find(name);
            // Entries that exist on both sides with identical content are skipped.
            if (old != part.second.end() && now != after.end() && old->second == now->second)
                continue;
            char line[512];
            // A new file shows "(none) -> " with its crc, and a removed one shows its old crc " ->
            // (removed)".
            std::snprintf(line, sizeof line, "%-9s %-32s %10s -> %s\n", part.first.c_str(),
                          name.c_str(),
                          old == part.second.end() ? "(none)" : Crc(old->second).c_str(),
                          now == after.end() ? "(removed)" : Crc(now->second).c_str());
            changedImages += line;
        }
    }
    return changedImages;
}

// What is new, changed or gone on /volume1 since `before`.
std::string VolumeChanges(const std::map<std::string, long long> &before,
                          const std::map<std::string, long long> &after)
{
    std::string staged;
    // Compares sizes only (-1 for directories), so a file rewritten at the same size is not listed
    // here.
    for (const auto &entry : after) {
        auto old = before.find(entry.first);
        if (old != before.end() && old->second == entry.second) continue;
        staged +=
            entry.first +
            (entry.second < 0 ? " (directory)" : " (" + std::to_string(entry.second) + " bytes)") +
            "\n";
    }
    // Entries present before and missing after are listed with "gone: ".
    for (const auto &entry : before)
        if (!after.count(entry.first)) staged += "gone: " + entry.first + "\n";
    return staged;
}

// The files the high-availability partner holds, with their sizes.
std::string PartnerReceived(const applsim::Appliance &a)
{
    std::string received;
    // Walks the partner's received tree under the work directory. Directories are descended but
    // not listed, and every other entry is listed with its path from the partner's root, such as
    // "/a/b (12 bytes)".
    std::function<void(const std::string &)> walk = [&](const std::string &rel) {
        std::string dir = a.WorkDir() + "/partner/root" + rel;
        DIR *d = ::opendir(dir.c_str());
        if (!d) return;
        while (struct dirent *e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st;
            if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode))
                walk(rel + "/" + name);
            else
                received += rel + "/" + name + " (" + std::to_string(st.st_size) + " bytes)\n";
        }
        ::closedir(d);
    };
    walk("");
    return received;
}

// Mounts of the boot partition or the system root left behind.
std::string StillMounted(const applsim::Appliance &a)
{
    std::string mounted;
    // The spaces around each mount point make it a whole field, so a mount on /tmpRoot2 or
    // /tmp/bootmnt2 is not matched.
    for (const std::string &m : a.Mounts())
        if (m.find(" /tmp/bootmnt ") != std::string::npos ||
            m.find(" /tmpRoot ") != std::string::npos)
            mounted += m + "\n";
    return mounted;
}

// The appliance's files that differ from `before`, and those gone.
std::string ChangedFiles(const std::map<std::string, Stamp> &before,
                         const std::map<std::string, Stamp> &after)
{
    std::string changed;
    // Changes are judged by Stamp equality on size and mtime.
    for (const auto &entry : after) {
        auto old = before.find(entry.first);
        if (old != before.end() && old->second == entry.second) continue;
        changed += entry.first + "\n";
    }
    // Paths that Changes() no longer reports after the run are listed as gone.
    for (const auto &entry : before)
        if (!after.count(entry.first)) changed += "gone: " + entry.first + "\n";
    return changed;
}

// Shows what the run left behind, section by section.
void Report(const applsim::Appliance &a, const Options &o, const Before &before,
            const applsim::RunResult &r)
{
    std::vector<applsim::ProgramCall> calls = a.CallLog();
    Heading("exit status");
    std::printf("%d\n", r.exitStatus);
    Section("standard output", r.out);
    Section("standard error", r.err);
    Section("progress file /tmp/update.progress", a.Progress());
    Section("message file /tmp/update.message", a.Message());
    Section("update log /var/log/vexaupdate.log", a.UpdateLog());
    Section("syslog", SyslogText(a.Syslog()));
    Section("program calls, in order ([exit status] working directory $ arguments)",
            CallLogText(calls));
    Section(
        "boot (vexaboot2) and factory (vexaboot1) partition files changed (crc32 before -> after)",
        ChangedImages(a, before.partitions));
    Section("new or changed on /volume1",
            VolumeChanges(before.volume, VolumeListing(a, "/volume1")));
    if (o.partner) Section("received by the high-availability partner", PartnerReceived(a));
    // The boot check runs after the other sections are printed and before the boot lock is shown.
    if (o.bootCheck) {
        applsim::BootResult boot = a.BootPartition();
        Section("boot check: the boot partition's zImage and rd.gz booted in a virtual machine",
                boot.booted ? "booted: " + boot.line + "\n" : "did not boot: " + boot.why + "\n");
    }
    Heading("boot lock");
    // Printed as a number even when the semaphore was never created, where the value shown is -1.
    std::printf("semaphore value: %d (-1: never created)\n", a.SemaphoreValue());
    std::printf("install-flag count: %d (writes: \"%s\")\n", a.InstallFlagCount(),
                a.InstallFlagWrites().c_str());
    Section("boot or system partition still mounted", StillMounted(a));
    // A fresh Snapshot, taken at the end of the report, is compared with the one from before the
    // run.
    if (o.listFiles) Section("files changed by the run", ChangedFiles(before.files, Snapshot(a)));
}

// `prepared`: a rehearsal's appliance (sim/rehearse), made from its images.
int Run(int argc, char **argv, const applsim::PreparedRun *prepared = nullptr)
{
    Options o;
    // The rehearsal's values are set before parsing, so options can override them. --patch
    // replaces its patch directory, and the first --volume clears its volumes.
    if (prepared) {
        o.desc = prepared->desc;
        o.patchDir = prepared->patchDir;
        o.samplePatch = prepared->samplePatch;
    }
    if (!ParseOptions(argc, argv, &o)) return kSimFailed;
    if (!CheckHost(&o)) return kSimFailed;
    // An exception from here on reaches main's catch and becomes exit status 125.
    applsim::Appliance a(o.desc);
    PrepareAppliance(a, o);
    // A rehearsal's own preparation runs after the option-driven one.
    if (prepared && prepared->prepare) prepared->prepare(a);
    // The snapshot must come after all preparation and before the command, since the report
    // compares against it.
    const Before before = RecordBefore(a);
    DescribeAppliance(a, o);
    const applsim::RunResult r = o.tool ? RunTool(a, o) : RunCommand(a, o);
    Report(a, o, before, r);
    // vexasim exits with the command's own status.
    return r.exitStatus;
}

// Adapts Run to the callback that RehearseMain takes.
int RunPrepared(const applsim::PreparedRun &prepared, int argc, char **argv)
{
    return Run(argc, argv, &prepared);
}

int Clean()
{
    // Whatever is removed, the exit status is 0; an empty list prints "nothing to clean".
    std::vector<std::string> removed = applsim::Appliance::CleanStale();
    for (const std::string &dir : removed)
        std::printf("removed the appliance left in %s\n", dir.c_str());
    if (removed.empty()) std::printf("nothing to clean\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // With no arguments the usage goes to stderr and the exit status is 125. -h or --help prints
    // it to stdout and exits 0.
    if (argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        std::fputs(applsim::kRehearseUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? kSimFailed : 0;
    }
    bool clean = std::strcmp(argv[1], "clean") == 0;
    bool rehearse = std::strcmp(argv[1], "rehearse") == 0;
    bool image = std::strcmp(argv[1], "image") == 0;
    // Only "run", "clean", "rehearse" and "image" are accepted as the first word.
    if (!clean && !rehearse && !image && std::strcmp(argv[1], "run") != 0) {
        std::fprintf(stderr, "vexasim: unknown command %s\n%s", argv[1], kUsage);
        return kSimFailed;
    }
    try {
        // argv + 2 skips the program name and the subcommand, so each handler sees its own options
        // only.
        if (rehearse) return applsim::RehearseMain(argc - 2, argv + 2, RunPrepared);
        if (image) return applsim::ImageMain(argc - 2, argv + 2);
        return clean ? Clean() : Run(argc - 2, argv + 2);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vexasim: %s\n", e.what());
        return kSimFailed;
    }
}
