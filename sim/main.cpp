// vexasim: the simulated appliance's front end for people and for the demo.
// It makes an appliance from a short description, runs one command inside,
// shows what the command left behind (exit status, status files, update log,
// syslog, stand-in calls, boot lock, changed files) and tears it down.
// Its exit status is the command's; 125 means vexasim itself failed (bad
// usage, or no appliance could be made).
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "appliance.h"

namespace {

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
    "  --cwd DIR                working directory (default: the patch directory, else /)\n"
    "  --quiet-files            do not list the changed files\n"
    "\n"
    "exit status: the command's; 125 when vexasim itself failed.\n";

constexpr int kSimFailed = 125;

const char *PriorityName(int p) {
    static const char *const names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    return p >= 0 && p < 8 ? names[p] : "?";
}

bool SplitAt(const std::string &s, char sep, std::string *a, std::string *b) {
    size_t pos = s.find(sep);
    if (pos == std::string::npos) return false;
    *a = s.substr(0, pos);
    *b = s.substr(pos + 1);
    return true;
}

// The value of key="value" in a key-value text; "" when absent.
std::string KeyOf(const std::string &text, const std::string &key) {
    std::string needle = key + "=\"";
    size_t pos = text.rfind("\n" + needle);
    pos = pos == std::string::npos ? (text.compare(0, needle.size(), needle) == 0 ? 0 : std::string::npos) : pos + 1;
    if (pos == std::string::npos) return "";
    size_t start = pos + needle.size(), end = text.find('"', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void Heading(const char *title) { std::printf("\n== %s\n", title); }

void Block(const std::string &text) {
    if (text.empty()) {
        std::printf("(none)\n");
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (text.back() != '\n') std::printf("\n");
}

std::string Quoted(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out + "\"";
}

struct Stamp {
    long long size = -1;
    long long mtimeNs = -1;
    bool operator==(const Stamp &o) const { return size == o.size && mtimeNs == o.mtimeNs; }
};

std::map<std::string, Stamp> Snapshot(const applsim::Appliance &a) {
    std::map<std::string, Stamp> snap;
    for (const std::string &c : a.Changes()) {
        Stamp s;
        struct stat st;
        if (::lstat((a.WorkDir() + "/upper" + c.substr(2)).c_str(), &st) == 0) {
            s.size = st.st_size;
            s.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        }
        snap[c] = s;
    }
    return snap;
}

bool SetPatchFeature(applsim::PatchSpec *p, const std::string &name) {
    std::map<std::string, bool *> features = {
        {"vender", &p->vender},           {"packages", &p->packages},     {"indexdb", &p->indexdb},
        {"hdpack", &p->hdpack},           {"sas", &p->sasTool},           {"noflashupdate", &p->noFlashUpdate},
        {"updatefactory", &p->updateFactory}, {"manutil", &p->manutil}, {"uboot", &p->ubootScript},
        {"bios", &p->bios}};
    auto it = features.find(name);
    if (it == features.end()) return false;
    *it->second = true;
    return true;
}

// A section whose text is empty takes one line.
void Section(const char *title, const std::string &text) {
    if (text.empty()) {
        std::printf("\n== %s: (none)\n", title);
        return;
    }
    Heading(title);
    Block(text);
}

int Run(int argc, char **argv) {
    applsim::ApplianceSpec desc;
    applsim::PatchSpec patch;
    applsim::UpdaterStart start;
    std::string patchDir, cwd;
    bool ignoreSigchld = false;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> passThrough;
    struct Program {
        std::string path;
        int code;
        std::string out;
    };
    std::vector<Program> programs;
    bool volumesGiven = false, listFiles = true;
    int i = 0;
    for (; i < argc; ++i) {
        std::string opt = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vexasim: %s needs a value\n%s", opt.c_str(), kUsage);
                std::exit(kSimFailed);
            }
            return argv[++i];
        };
        std::string k, v;
        if (opt == "--") {
            ++i;
            break;
        } else if (opt == "--model") {
            desc.model = value();
        } else if (opt == "--raid") {
            desc.raid = true;
        } else if (opt == "--network-install") {
            desc.initrd = false;
        } else if (opt == "--version" && SplitAt(value(), '=', &k, &v)) {
            desc.version[k] = v;
        } else if (opt == "--kernel" && SplitAt(value(), '=', &k, &v)) {
            desc.kernel[k] = v;
        } else if (opt == "--patch-key" && SplitAt(value(), '=', &k, &v)) {
            patch.version[k] = v;
        } else if (opt == "--patch-with") {
            std::string list = value() + ",", name;
            for (size_t pos = 0, comma; (comma = list.find(',', pos)) != std::string::npos; pos = comma + 1) {
                name = list.substr(pos, comma - pos);
                if (!name.empty() && !SetPatchFeature(&patch, name)) {
                    std::fprintf(stderr, "vexasim: unknown patch file kind %s\n%s", name.c_str(), kUsage);
                    return kSimFailed;
                }
            }
        } else if (opt == "--file" && SplitAt(value(), '=', &k, &v)) {
            files.emplace_back(k, v);
        } else if (opt == "--volume") {
            std::string text = value(), path, rest, size, fs;
            if (!SplitAt(text, ':', &path, &rest)) {
                std::fprintf(stderr, "vexasim: --volume PATH:MIB[:FS]\n");
                return kSimFailed;
            }
            if (!SplitAt(rest, ':', &size, &fs)) size = rest;
            applsim::VolumeSpec vol;
            vol.path = path;
            vol.sizeMiB = std::atoll(size.c_str());
            if (!fs.empty()) vol.fsType = fs;
            if (!volumesGiven) desc.volumes.clear();
            volumesGiven = true;
            desc.volumes.push_back(vol);
        } else if (opt == "--patch") {
            patchDir = value();
        } else if (opt == "--program" && SplitAt(value(), '=', &k, &v)) {
            std::string code, out;
            if (!SplitAt(v, ':', &code, &out)) code = v;
            programs.push_back({k, std::atoi(code.c_str()), out});
        } else if (opt == "--pass-through") {
            passThrough.push_back(value());
        } else if (opt == "--start") {
            std::string how = value();
            if (how == "patch") start.how = applsim::UpdaterStart::kPatchPath;
            else if (how == "relative") start.how = applsim::UpdaterStart::kRelativePath;
            else if (how == "bare") start.how = applsim::UpdaterStart::kBareName;
            else {
                std::fprintf(stderr, "vexasim: --start patch|relative|bare\n%s", kUsage);
                return kSimFailed;
            }
        } else if (opt == "--ignore-sigchld") {
            ignoreSigchld = true;
        } else if (opt == "--cwd") {
            cwd = value();
        } else if (opt == "--quiet-files") {
            listFiles = false;
        } else {
            std::fprintf(stderr, "vexasim: unknown or malformed option %s\n%s", opt.c_str(), kUsage);
            return kSimFailed;
        }
    }
    std::vector<std::string> command(argv + i, argv + argc);
    if (command.empty()) {
        std::fprintf(stderr, "vexasim: no command given\n%s", kUsage);
        return kSimFailed;
    }
    bool tool = command[0] == "updater";
    if (tool && patchDir.empty()) start.how = applsim::UpdaterStart::kBareName;
    if (cwd.empty()) cwd = patchDir.empty() ? "/" : patchDir;

    std::string why = applsim::Appliance::Unsupported();
    if (!why.empty()) {
        std::fprintf(stderr, "vexasim: %s\n", why.c_str());
        return kSimFailed;
    }
    applsim::Appliance a(desc);
    if (!patchDir.empty()) a.InstallPatchSpec(patchDir, patch);
    for (const auto &f : files) a.WriteFile(f.first, f.second);
    for (const Program &p : programs) a.SetProgram(p.path, p.code, p.out);
    for (const std::string &p : passThrough) a.PassThrough(p);
    std::map<std::string, Stamp> before = Snapshot(a);

    std::string version = a.ReadFile("/etc.defaults/VERSION");
    std::printf("appliance: model %s%s%s, system %s.%s build %s\n", desc.model.c_str(), desc.raid ? " (RAID)" : "",
                desc.initrd ? "" : ", network install", KeyOf(version, "majorversion").c_str(),
                KeyOf(version, "minorversion").c_str(), KeyOf(version, "buildnumber").c_str());
    if (!patchDir.empty()) {
        std::string pv = a.ReadFile(patchDir + "/VERSION");
        std::printf("sample patch in %s: %s.%s build %s\n", patchDir.c_str(), KeyOf(pv, "majorversion").c_str(),
                    KeyOf(pv, "minorversion").c_str(), KeyOf(pv, "buildnumber").c_str());
    }

    applsim::RunResult r;
    if (tool) {
        start.patchDir = patchDir.empty() ? "/volume1/upd@te" : patchDir;
        start.cwd = cwd == patchDir || start.how != applsim::UpdaterStart::kPatchPath ? "" : cwd;
        start.ignoreSigchld = ignoreSigchld;
        const char *how = start.how == applsim::UpdaterStart::kPatchPath      ? "from the patch directory"
                          : start.how == applsim::UpdaterStart::kRelativePath ? "by a relative path"
                                                                              : "by its bare name";
        std::string path = start.how == applsim::UpdaterStart::kBareName ? "/usr/sbin/updater (on the search path)"
                                                                         : start.patchDir + "/updater";
        std::printf("the tool: %s\nstarting it %s%s:", path.c_str(), how, ignoreSigchld ? ", SIGCHLD ignored" : "");
        std::vector<std::string> args(command.begin() + 1, command.end());
        for (const std::string &c : args) std::printf(" %s", c.c_str());
        std::printf("\n");
        r = a.RunUpdater(args, start);
    } else {
        std::printf("running in %s:", cwd.c_str());
        for (const std::string &c : command) std::printf(" %s", c.c_str());
        std::printf("\n");
        applsim::RunOptions how;
        how.cwd = cwd;
        how.ignoreSigchld = ignoreSigchld;
        r = a.Run(command, how);
    }

    std::vector<applsim::ProgramCall> calls = a.CallLog();
    Heading("exit status");
    std::printf("%d\n", r.exitStatus);
    Section("standard output", r.out);
    Section("standard error", r.err);
    Section("progress file /tmp/update.progress", a.Progress());
    Section("message file /tmp/update.message", a.Message());
    Section("update log /var/log/vexaupdate.log", a.UpdateLog());
    std::string syslog;
    for (const applsim::SyslogLine &l : a.Syslog()) {
        std::string text = l.text;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        char pri[16];
        std::snprintf(pri, sizeof pri, "%-7s ", PriorityName(l.priority));
        syslog += pri + text + "\n";
    }
    Section("syslog", syslog);
    std::string log;
    for (const applsim::ProgramCall &c : calls) {
        std::string line = c.exitStatus < 0 ? "[--]" : "[" + std::to_string(c.exitStatus) + "]";
        line += " " + c.cwd + " $";
        for (const std::string &arg : c.argv) line += " " + Quoted(arg);
        log += line + "\n";
    }
    Section("program calls, in order ([exit status] working directory $ arguments)", log);
    Heading("boot lock");
    std::printf("semaphore value: %d (-1: never created)\n", a.SemaphoreValue());
    std::printf("install-flag count: %d (writes: \"%s\")\n", a.InstallFlagCount(), a.InstallFlagWrites().c_str());
    std::string mounted;
    for (const std::string &m : a.Mounts())
        if (m.find(" /tmp/bootmnt ") != std::string::npos || m.find(" /tmpRoot ") != std::string::npos)
            mounted += m + "\n";
    Section("boot or system partition still mounted", mounted);
    if (listFiles) {
        std::map<std::string, Stamp> after = Snapshot(a);
        std::string changed;
        for (const auto &entry : after) {
            auto old = before.find(entry.first);
            if (old != before.end() && old->second == entry.second) continue;
            changed += entry.first + "\n";
        }
        for (const auto &entry : before)
            if (!after.count(entry.first)) changed += "gone: " + entry.first + "\n";
        Section("files changed by the run", changed);
    }
    return r.exitStatus;
}

int Clean() {
    std::vector<std::string> removed = applsim::Appliance::CleanStale();
    for (const std::string &dir : removed) std::printf("removed the appliance left in %s\n", dir.c_str());
    if (removed.empty()) std::printf("nothing to clean\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? kSimFailed : 0;
    }
    bool clean = std::strcmp(argv[1], "clean") == 0;
    if (!clean && std::strcmp(argv[1], "run") != 0) {
        std::fprintf(stderr, "vexasim: unknown command %s\n%s", argv[1], kUsage);
        return kSimFailed;
    }
    try {
        return clean ? Clean() : Run(argc - 2, argv + 2);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vexasim: %s\n", e.what());
        return kSimFailed;
    }
}
