// vexasim's command line: the usage text and the options of "run".
#include <cstdio>
#include <cstdlib>
#include <map>

#include "vexasim.h"

namespace vexasim {

// Printed to standard error after the message of most rejected command lines, so its option list
// is what a user sees on failure. Keep it in step with TakeFlag, TakeValue and kValueOptions.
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

namespace {

// Splits at the first `sep` only, so "K=a=b" gives "K" and "a=b". When `sep` is absent it returns
// false and leaves *a and *b as they were, which lets callers fall back to the whole text.
bool SplitAt(const std::string &s, char sep, std::string *a, std::string *b)
{
    size_t pos = s.find(sep);
    if (pos == std::string::npos) return false;
    *a = s.substr(0, pos);
    *b = s.substr(pos + 1);
    return true;
}

// The map points into *p and is rebuilt on each call. A known name sets its flag to true, and
// naming it twice changes nothing. An unknown name returns false and leaves *p as it was.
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

// --patch-with NAME,...: false (and said why) on an unknown name.
bool ParsePatchWith(const std::string &names, applsim::PatchDesc *patch)
{
    // The appended comma means the last name also ends at a comma, so the loop reaches it. For
    // example, "vender,,bios" becomes "vender,,bios,", which yields "vender", "" and "bios". Empty
    // names are skipped. Names before an unknown one stay set on the patch.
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
    // Only the first colon separates the path, so PATH itself cannot contain a colon.
    std::string path, rest, size, fs;
    if (!SplitAt(text, ':', &path, &rest)) {
        std::fprintf(stderr, "vexasim: --volume PATH:MIB[:FS]\n");
        return false;
    }
    // With no second colon the whole rest is the size and `fs` stays empty. "/volume2:64" gives
    // size "64" and the default file system. "/volume2:64:ext4" also sets "ext4".
    if (!SplitAt(rest, ':', &size, &fs)) size = rest;
    applsim::VolumeDesc vol;
    vol.path = path;
    // std::atoll reads the leading number, so "64M" gives 64.
    vol.sizeMiB = std::atoll(size.c_str());
    if (!fs.empty()) vol.fsType = fs;
    // `volumesGiven` lives for one ParseOptions call. The first --volume drops the default
    // volumes, so it replaces /volume1, and every later one is appended.
    if (!*volumesGiven) desc->volumes.clear();
    *volumesGiven = true;
    desc->volumes.push_back(vol);
    return true;
}

// --start HOW: false (and said why) on an unknown way.
bool ParseStart(const std::string &how, applsim::UpdaterStart *start)
{
    // Only `start->how` is set. A later --start overrides an earlier one.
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

// What became of one option.
enum class Took { kYes, kNo, kFailed };  // kFailed: it said why already

// The options without a value.
Took TakeFlag(const std::string &opt, Options *o)
{
    // These flags only switch a bool on. The three below differ: one switches a field off, one
    // sets two fields, and one clears the file list. Repeating any flag is harmless.
    const std::map<std::string, bool *> on = {{"--raid", &o->desc.raid},
                                              {"--ha-partner", &o->partner},
                                              {"--progress", &o->progress},
                                              {"--boot-check", &o->bootCheck},
                                              {"--ignore-sigchld", &o->ignoreSigchld}};
    auto it = on.find(opt);
    if (it != on.end())
        *it->second = true;
    else if (opt == "--network-install")
        o->desc.initrd = false;
    else if (opt == "--bootable")
        o->desc.bootable = o->patch.bootable = true;
    else if (opt == "--quiet-files")
        o->listFiles = false;
    else
        return Took::kNo;
    return Took::kYes;
}

// The options with a value; kNo also for a malformed one.
Took TakeValue(const std::string &opt, const std::string &value, bool *volumesGiven, Options *o)
{
    std::string k, v;
    // Turns a helper's result into kYes or kFailed. kFailed tells ParseOptions that the helper
    // already printed its reason, so no second message follows.
    auto ok = [](bool good) { return good ? Took::kYes : Took::kFailed; };
    // A KEY=VALUE option whose value lacks '=' matches no branch and ends as kNo. ParseOptions
    // reports that as an unknown or malformed option. A repeated key keeps its last value.
    if (opt == "--model")
        o->desc.model = value;
    else if (opt == "--version" && SplitAt(value, '=', &k, &v))
        o->desc.version[k] = v;
    else if (opt == "--kernel" && SplitAt(value, '=', &k, &v))
        o->desc.kernel[k] = v;
    else if (opt == "--patch-key" && SplitAt(value, '=', &k, &v))
        o->patch.version[k] = v;
    else if (opt == "--patch-with")
        return ok(ParsePatchWith(value, &o->patch));
    else if (opt == "--file" && SplitAt(value, '=', &k, &v))
        o->files.emplace_back(k, v);
    else if (opt == "--volume")
        return ok(ParseVolume(value, volumesGiven, &o->desc));
    else if (opt == "--patch")
        o->patchDir = value;
    else if (opt == "--program" && SplitAt(value, '=', &k, &v)) {
        // "/bin/x=3:hello" gives path "/bin/x", code 3 and output "hello". "/bin/x=0" gives code 0
        // and an empty output. The output may contain further colons, because only the first colon
        // splits.
        std::string code, out;
        if (!SplitAt(v, ':', &code, &out)) code = v;
        o->programs.push_back({k, std::atoi(code.c_str()), out});
    } else if (opt == "--pass-through")
        o->passThrough.push_back(value);
    else if (opt == "--start")
        return ok(ParseStart(value, &o->start));
    else if (opt == "--patch-corrupt")
        o->patch.corruptAfterChecksum.insert(value);
    else if (opt == "--cwd")
        o->cwd = value;
    else
        return Took::kNo;
    return Took::kYes;
}

// TakesValue checks this list before the next argument is consumed. An option handled in TakeValue
// but missing here never receives its value and is reported as unknown.
const char *const kValueOptions[] = {
    "--model", "--version",       "--kernel", "--patch-key", "--patch-with",
    "--file",  "--volume",        "--patch",  "--program",   "--pass-through",
    "--start", "--patch-corrupt", "--cwd"};

bool TakesValue(const std::string &opt)
{
    for (const char *name : kValueOptions)
        if (opt == name) return true;
    return false;
}

}  // namespace

// Options are read until "--", and everything after it is the command. The defaults that depend on
// the command and on --patch are filled in last, once every option has been seen.
bool ParseOptions(int argc, char **argv, Options *o)
{
    bool volumesGiven = false;
    int i = 0;
    for (; i < argc; ++i) {
        std::string opt = argv[i];
        // After "--", arguments are never read as options, even ones that begin with "--".
        if (opt == "--") {
            ++i;
            break;
        }
        // Flags are tried first. The next argument is consumed only for a non-flag that is listed
        // in kValueOptions.
        Took took = TakeFlag(opt, o);
        if (took == Took::kNo && TakesValue(opt)) {
            // A missing value ends the process with kSimFailed here instead of returning false.
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vexasim: %s needs a value\n%s", opt.c_str(), kUsage);
                std::exit(kSimFailed);
            }
            // The pre-increment consumes the value, so the loop does not read it as an option. A
            // value that starts with "--" is still taken as the value.
            took = TakeValue(opt, argv[++i], &volumesGiven, o);
        }
        if (took == Took::kFailed) return false;
        if (took == Took::kNo) {
            std::fprintf(stderr, "vexasim: unknown or malformed option %s\n%s", opt.c_str(),
                         kUsage);
            return false;
        }
    }
    // Without "--" the loop runs to argc, leaving `command` empty, so the run is rejected. The
    // separator is required.
    o->command.assign(argv + i, argv + argc);
    if (o->command.empty()) {
        std::fprintf(stderr, "vexasim: no command given\n%s", kUsage);
        return false;
    }
    // The command counts as the tool only when its first word equals applsim::kToolName exactly.
    // Without --patch the tool is always started by its bare name, whatever --start said.
    o->tool = o->command[0] == applsim::kToolName;
    if (o->tool && o->patchDir.empty()) o->start.how = applsim::UpdaterStart::kBareName;
    // An explicit --cwd is kept. Otherwise the working directory is the patch directory, or "/"
    // when no --patch was given.
    if (o->cwd.empty()) o->cwd = o->patchDir.empty() ? "/" : o->patchDir;
    return true;
}

}  // namespace vexasim
