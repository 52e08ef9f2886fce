// vexasim's report of what the run left behind: exit status, standard
// output and error, status files, update log, syslog, program calls,
// changed partition files and volume entries, the partner's files, the boot
// check, the boot lock, mounts left behind and changed files.
#include <zlib.h>

#include <cstdio>
#include <set>

#include "vexasim.h"

namespace vexasim {

namespace {

const char *PriorityName(int p)
{
    static const char *const names[] = {"emerg",   "alert",  "crit", "err",
                                        "warning", "notice", "info", "debug"};
    return p >= 0 && p < 8 ? names[p] : "?";
}

void Heading(const char *title)
{
    std::printf("\n== %s\n", title);
}

void Block(const std::string &text)
{
    if (text.empty()) {
        std::printf("(none)\n");
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (text.back() != '\n') std::printf("\n");
}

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

// A section whose text is empty takes one line.
void Section(const char *title, const std::string &text)
{
    if (text.empty()) {
        std::printf("\n== %s: (none)\n", title);
        return;
    }
    Heading(title);
    Block(text);
}

std::string Crc(const std::string &content)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lx",
                  crc32(0L, reinterpret_cast<const Bytef *>(content.data()),
                        static_cast<uInt>(content.size())));
    return buf;
}

// Every captured syslog line with its priority in front.
std::string SyslogText(const std::vector<applsim::SyslogLine> &lines)
{
    std::string syslog;
    for (const applsim::SyslogLine &l : lines) {
        std::string text = l.text;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        char pri[16];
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
    for (const auto &part : before) {
        const std::map<std::string, std::string> after = a.PartitionTree(part.first);
        std::set<std::string> names;
        for (const auto &f : part.second) names.insert(f.first);
        for (const auto &f : after) names.insert(f.first);
        for (const std::string &name : names) {
            auto old = part.second.find(name);
            auto now = after.find(name);
            if (old != part.second.end() && now != after.end() && old->second == now->second)
                continue;
            char line[512];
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
    for (const auto &entry : after) {
        auto old = before.find(entry.first);
        if (old != before.end() && old->second == entry.second) continue;
        staged +=
            entry.first +
            (entry.second < 0 ? " (directory)" : " (" + std::to_string(entry.second) + " bytes)") +
            "\n";
    }
    for (const auto &entry : before)
        if (!after.count(entry.first)) staged += "gone: " + entry.first + "\n";
    return staged;
}

// The files the high-availability partner holds, with their sizes.
std::string PartnerReceived(const applsim::Appliance &a)
{
    std::string received;
    for (const auto &entry : a.PartnerTree())
        if (entry.second >= 0)
            received += entry.first + " (" + std::to_string(entry.second) + " bytes)\n";
    return received;
}

// Mounts of the boot partition or the system root left behind.
std::string StillMounted(const applsim::Appliance &a)
{
    std::string mounted;
    for (const std::string &m : a.Mounts())
        if (m.find(" /tmp/bootmnt ") != std::string::npos ||
            m.find(" /tmpRoot ") != std::string::npos)
            mounted += m + "\n";
    return mounted;
}

// The appliance's files that differ from `before`, and those gone.
std::string ChangedFiles(const std::map<std::string, applsim::Appliance::LayerStamp> &before,
                         const std::map<std::string, applsim::Appliance::LayerStamp> &after)
{
    std::string changed;
    for (const auto &entry : after) {
        auto old = before.find(entry.first);
        if (old != before.end() && old->second == entry.second) continue;
        changed += entry.first + "\n";
    }
    for (const auto &entry : before)
        if (!after.count(entry.first)) changed += "gone: " + entry.first + "\n";
    return changed;
}

}  // namespace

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
    Section("new or changed on /volume1", VolumeChanges(before.volume, VolumeListing(a)));
    if (o.partner) Section("received by the high-availability partner", PartnerReceived(a));
    if (o.bootCheck) {
        applsim::BootResult boot = a.BootPartition();
        Section("boot check: the boot partition's zImage and rd.gz booted in a virtual machine",
                boot.booted ? "booted: " + boot.line + "\n" : "did not boot: " + boot.why + "\n");
    }
    Heading("boot lock");
    std::printf("semaphore value: %d (-1: never created)\n", a.SemaphoreValue());
    std::printf("install-flag count: %d (writes: \"%s\")\n", a.InstallFlagCount(),
                a.InstallFlagWrites().c_str());
    Section("boot or system partition still mounted", StillMounted(a));
    if (o.listFiles)
        Section("files changed by the run", ChangedFiles(before.files, a.ChangeStamps()));
}

}  // namespace vexasim
