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
    "\n"
    "Makes a simulated appliance, runs COMMAND inside it as root and shows what\n"
    "it left behind, then tears the appliance down. COMMAND \"updater\" is the\n"
    "tool built with this simulator.\n"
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

// Paths of the programs that have a call log, found in the upper layer.
void CalledPrograms(const std::string &dir, const std::string &inside, std::vector<std::string> *out) {
    DIR *d = ::opendir(dir.c_str());
    if (!d) return;
    while (struct dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        std::string path = dir + "/" + name;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) CalledPrograms(path, inside + "/" + name, out);
        else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
            out->push_back(inside + "/" + name.substr(0, name.size() - 4));
    }
    ::closedir(d);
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

int Run(int argc, char **argv) {
    applsim::ApplianceSpec desc;
    std::string patchDir, cwd;
    std::map<std::string, std::string> patchKeys;
    std::vector<std::pair<std::string, std::string>> files;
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
            patchKeys[k] = v;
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
    if (cwd.empty()) cwd = patchDir.empty() ? "/" : patchDir;

    std::string why = applsim::Appliance::Unsupported();
    if (!why.empty()) {
        std::fprintf(stderr, "vexasim: %s\n", why.c_str());
        return kSimFailed;
    }
    applsim::Appliance a(desc);
    if (!patchDir.empty()) a.InstallPatch(patchDir, patchKeys);
    if (command[0] == "updater") command[0] = a.InstallUpdater(patchDir.empty() ? "/usr/sbin/updater" : patchDir + "/updater");
    for (const auto &f : files) a.WriteFile(f.first, f.second);
    for (const Program &p : programs) a.SetProgram(p.path, p.code, p.out);
    std::map<std::string, Stamp> before = Snapshot(a);

    std::string version = a.ReadFile("/etc.defaults/VERSION");
    std::printf("appliance: model %s%s%s, system %s.%s build %s\n", desc.model.c_str(), desc.raid ? " (RAID)" : "",
                desc.initrd ? "" : ", network install", KeyOf(version, "majorversion").c_str(),
                KeyOf(version, "minorversion").c_str(), KeyOf(version, "buildnumber").c_str());
    std::printf("work dir: %s\n", a.WorkDir().c_str());
    if (!patchDir.empty()) {
        std::string pv = a.ReadFile(patchDir + "/VERSION");
        std::printf("sample patch in %s: %s.%s build %s\n", patchDir.c_str(), KeyOf(pv, "majorversion").c_str(),
                    KeyOf(pv, "minorversion").c_str(), KeyOf(pv, "buildnumber").c_str());
    }
    std::printf("running in %s:", cwd.c_str());
    for (const std::string &c : command) std::printf(" %s", c.c_str());
    std::printf("\n");

    applsim::RunResult r = a.Run(command, cwd);

    Heading("exit status");
    std::printf("%d\n", r.exitStatus);
    Heading("standard output");
    Block(r.out);
    Heading("standard error");
    Block(r.err);
    Heading("progress file /tmp/update.progress");
    Block(a.Progress());
    Heading("message file /tmp/update.message");
    Block(a.Message());
    Heading("update log /var/log/vexaupdate.log");
    Block(a.UpdateLog());
    Heading("syslog");
    std::vector<applsim::SyslogLine> lines = a.Syslog();
    if (lines.empty()) std::printf("(none)\n");
    for (const applsim::SyslogLine &l : lines) {
        std::string text = l.text;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        std::printf("%-7s %s\n", PriorityName(l.priority), text.c_str());
    }
    Heading("stand-in calls");
    std::vector<std::string> called;
    CalledPrograms(a.WorkDir() + "/upper/.applsim/calls", "", &called);
    if (called.empty()) std::printf("(none)\n");
    for (const std::string &program : called) {
        for (const std::vector<std::string> &call : a.Calls(program)) {
            std::string line;
            for (const std::string &arg : call) line += (line.empty() ? "" : " ") + Quoted(arg);
            std::printf("%s\n", line.c_str());
        }
    }
    Heading("boot lock");
    std::printf("semaphore value: %d (-1: never created)\n", a.SemaphoreValue());
    std::printf("install-flag count: %d (writes: \"%s\")\n", a.InstallFlagCount(), a.InstallFlagWrites().c_str());
    if (listFiles) {
        Heading("files changed by the run");
        std::map<std::string, Stamp> after = Snapshot(a);
        int shown = 0;
        for (const auto &entry : after) {
            auto old = before.find(entry.first);
            if (old != before.end() && old->second == entry.second) continue;
            std::printf("%s\n", entry.first.c_str());
            ++shown;
        }
        for (const auto &entry : before)
            if (!after.count(entry.first)) {
                std::printf("gone: %s\n", entry.first.c_str());
                ++shown;
            }
        if (!shown) std::printf("(none)\n");
    }
    return r.exitStatus;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? kSimFailed : 0;
    }
    if (std::strcmp(argv[1], "run") != 0) {
        std::fprintf(stderr, "vexasim: unknown command %s\n%s", argv[1], kUsage);
        return kSimFailed;
    }
    try {
        return Run(argc - 2, argv + 2);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vexasim: %s\n", e.what());
        return kSimFailed;
    }
}
