// Programs inside a simulated appliance: stand-ins for the appliance's own
// programs, recording pass-throughs for this machine's real ones, the rules
// that script their answers, and the one ordered call log.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "appliance/appliance_impl.h"
#include "standins/standin_common.h"

namespace applsim {

using detail::Fail;
using detail::FailErrno;
using detail::Fd;

namespace {

// Programs the appliance has and this machine lacks (or must not run here),
// each a stand-in with its default answer.
struct DefaultStandin {
    const char *path;
    int exitCode;
};
const DefaultStandin kDefaultStandins[] = {
    {"/usr/vexa/bin/vexapkg", 1},  // "version <id>": not installed
    {"/usr/vexa/etc/rc.d/J30DisableNCQ.sh", 0},
    {"/usr/vexa/vexaha/sbin/vexaha", 0},
    {"/bin/crm_node", 0},
    {"/sbin/insmod", 0},
    {"/sbin/rmmod", 0},
    {"/usr/bin/pg_dumpall", 0},
    {"/usr/vexa/etc.defaults/rc.sysv/pgsql.sh", 0},
};

bool EndsWith(const std::string &s, const char *suffix)
{
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The old sector listing of the system disk, consistent with the system
// partition's real size: partition 1 the system, 2 swap, 3 data. The tool
// asks for one partition at a time; anything else is refused, as a real
// sfdisk would refuse an option it does not know.
std::vector<StandinRule> SfdiskRules(long long systemPartitionMiB)
{
    long long sysSectors = systemPartitionMiB * 2048;
    long long p1Start = 2048, p1End = p1Start + sysSectors - 1;
    long long p2Start = p1End + 1, p2Size = 4194304, p2End = p2Start + p2Size - 1;
    long long p3Start = p2End + 1 + 2048, p3Size = 7800000000LL, p3End = p3Start + p3Size - 1;
    auto line = [](int n, long long start, long long end, long long size) {
        char b[160];
        std::snprintf(b, sizeof b, "/dev/sda%d   %10lld %10lld %10lld  fd  Linux raid autodetect\n",
                      n, start, end, size);
        return std::string(b);
    };
    std::vector<StandinRule> rules;
    const std::pair<const char *, std::string> parts[] = {
        {"-N1", line(1, p1Start, p1End, sysSectors)},
        {"-N2", line(2, p2Start, p2End, p2Size)},
        {"-N3", line(3, p3Start, p3End, p3Size)}};
    for (const auto &p : parts) {
        StandinRule r;
        r.match = StandinRule::kArgs;
        r.args = {"-l", "-uS", p.first, "/dev/sda"};
        r.answer.out = p.second;
        rules.push_back(r);
    }
    StandinRule refuse;
    refuse.answer.exitCode = 1;
    refuse.answer.err = "sfdisk: no answer configured for these arguments\n";
    rules.push_back(refuse);
    return rules;
}

}  // namespace

namespace detail {

// The script form of a stand-in: a program that callers may also start as
// "/bin/sh PATH" (the patch's scripts are started so).
std::string StandinScript(const std::string &canonical)
{
    std::string quoted = "'";
    for (char c : canonical) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    return "#!/bin/sh\n# Recording stand-in of the simulated appliance.\nexec " +
           std::string(kStandinBinDir) + "/standin --applsim-script " + quoted + " \"$0\" \"$@\"\n";
}

}  // namespace detail

void Appliance::Impl::InstallStandin(const std::string &canonical, const char *binary)
{
    std::string source = std::string(kStandinBinDir) + "/" + binary;
    Replace(canonical, 0755, [&](int dir, const char *tmp) {
        // A hard link of the one copy: the stand-in learns which program it
        // is from the name it was started by (/proc/self/exe). On another
        // file system (a data volume) it is a copy of its own.
        Fd src = OpenIn(source, O_PATH);
        if (!src.ok()) FailErrno("stand-in binary " + source + " missing");
        if (::linkat(src.get(), "", dir, tmp, AT_EMPTY_PATH) == 0) return;
        if (errno != EXDEV) FailErrno("cannot link stand-in at " + canonical);
        auto guard = detail::WriteGuard();
        Fd in = OpenIn(source, O_RDONLY);
        Fd out(::openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        struct stat st;
        if (!in.ok() || !out.ok() || ::fstat(in.get(), &st) != 0)
            FailErrno("cannot copy stand-in to " + canonical);
        if (!detail::SendAll(out.get(), in.get(), st.st_size))
            FailErrno("cannot copy stand-in to " + canonical);
    });
    standins.insert(canonical);
}

// A script that callers may start directly or as "/bin/sh PATH": it hands
// the call to the stand-in binary, naming the program it stands for.
void Appliance::Impl::InstallScriptStandin(const std::string &canonical)
{
    Write(canonical, detail::StandinScript(canonical), 0755);
    standins.insert(canonical);
}

void Appliance::Impl::WriteRules(const std::string &canonical)
{
    std::string text;
    for (const StandinRule &r : rules[canonical]) text += RuleLine(r);
    // New rules start their counts afresh.
    Write(std::string(kRulesDir) + canonical + ".uses", "", 0644);
    Write(std::string(kRulesDir) + canonical + ".rules", text, 0644);
}

void Appliance::Impl::EnsureStandin(const std::string &canonical)
{
    if (standins.count(canonical)) return;
    if (EndsWith(canonical, ".sh"))
        InstallScriptStandin(canonical);
    else
        InstallStandin(canonical, "standin");
}

void Appliance::Impl::MakePassThrough(const std::string &canonical)
{
    if (standins.count(canonical)) return;
    struct stat st;
    Fd fd = OpenIn(canonical, O_RDONLY);
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        Fail("no program at " + canonical + " to pass through");
    char magic[4] = {};
    bool elf =
        ::pread(fd.get(), magic, sizeof magic, 0) == (ssize_t)sizeof magic && std::memcmp(magic,
                                                                                          "\x7f"
                                                                                          "ELF",
                                                                                          4) == 0;
    CopyIntoAppliance("/proc/self/fd/" + std::to_string(fd.get()),
                      std::string(kRealDir) + canonical, 0755);
    if (elf)
        InstallStandin(canonical, "standin");
    else
        InstallScriptStandin(canonical);
}

void Appliance::Impl::InstallPrograms()
{
    MakeDirs(kStandinBinDir, 0755);
    CopyIntoAppliance(APPLSIM_STANDIN_PATH, std::string(kStandinBinDir) + "/standin", 0755);
    CopyIntoAppliance(APPLSIM_CKSUM_PATH, std::string(kStandinBinDir) + "/cksum", 0755);
    InstallStandin(Canonical("/usr/bin/cksum"), "cksum");
    for (const DefaultStandin &s : kDefaultStandins) {
        std::string canonical = Canonical(s.path);
        // A rehearsal's system image decides which of the appliance's own
        // programs exist.
        bool own = canonical.compare(0, 10, "/usr/vexa/") == 0 ||
                   canonical.compare(0, 14, "/var/packages/") == 0;
        if (desc.systemFilesFromImage && own && !OpenIn(canonical, O_PATH).ok()) continue;
        EnsureStandin(canonical);
        StandinRule any;
        any.answer.exitCode = s.exitCode;
        rules[canonical] = {any};
    }
    std::string sfdisk = Canonical("/sbin/sfdisk");
    InstallStandin(sfdisk, "standin");
    rules[sfdisk] = SfdiskRules(desc.systemPartitionMiB);
    for (const auto &r : rules) WriteRules(r.first);
    for (const std::string &path : desc.recordedPrograms) {
        std::string canonical = Canonical(path);
        struct stat st;
        Fd fd = OpenIn(canonical, O_RDONLY);
        if (fd.ok() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
            MakePassThrough(canonical);
    }
}

// ----------------------------------------------------------------------------

void Appliance::SetProgram(const std::string &path, int exitCode, const std::string &out)
{
    std::string canonical = impl_->Canonical(path);
    impl_->EnsureStandin(canonical);
    std::vector<StandinRule> &rules = impl_->rules[canonical];
    rules.erase(std::remove_if(rules.begin(), rules.end(),
                               [](const StandinRule &r) { return r.match == StandinRule::kAny; }),
                rules.end());
    StandinRule any;
    any.answer.exitCode = exitCode;
    any.answer.out = out;
    rules.push_back(any);
    impl_->WriteRules(canonical);
}

void Appliance::SetProgramCall(const std::string &path, const std::vector<std::string> &args,
                               int exitCode, const std::string &out)
{
    std::string canonical = impl_->Canonical(path);
    impl_->EnsureStandin(canonical);
    std::vector<StandinRule> &rules = impl_->rules[canonical];
    rules.erase(std::remove_if(rules.begin(), rules.end(),
                               [&](const StandinRule &r) {
                                   return r.match == StandinRule::kArgs && r.args == args;
                               }),
                rules.end());
    StandinRule r;
    r.match = StandinRule::kArgs;
    r.args = args;
    r.answer.exitCode = exitCode;
    r.answer.out = out;
    rules.insert(rules.begin(), r);
    impl_->WriteRules(canonical);
}

void Appliance::SetProgramRules(const std::string &path, const std::vector<ProgramRule> &rules)
{
    std::string canonical = impl_->Canonical(path);
    impl_->EnsureStandin(canonical);
    impl_->rules[canonical] = rules;
    impl_->WriteRules(canonical);
}

void Appliance::AddProgramRule(const std::string &path, const ProgramRule &rule)
{
    std::string canonical = impl_->Canonical(path);
    impl_->EnsureStandin(canonical);
    std::vector<StandinRule> &rules = impl_->rules[canonical];
    rules.insert(rules.begin(), rule);
    impl_->WriteRules(canonical);
}

void Appliance::SetProgramSequence(const std::string &path,
                                   const std::vector<ProgramAnswer> &answers)
{
    if (answers.empty()) Fail("a sequence needs at least one answer");
    std::vector<ProgramRule> rules;
    for (size_t i = 0; i < answers.size(); ++i) {
        ProgramRule r;
        r.answer = answers[i];
        r.times = i + 1 < answers.size() ? 1 : 0;
        rules.push_back(r);
    }
    SetProgramRules(path, rules);
}

void Appliance::PassThrough(const std::string &path)
{
    impl_->MakePassThrough(impl_->Canonical(path));
}

void Appliance::MakeScriptProgram(const std::string &path)
{
    std::string canonical = impl_->Canonical(path);
    impl_->standins.erase(canonical);
    impl_->InstallScriptStandin(canonical);
    impl_->WriteRules(canonical);
}

std::vector<ProgramCall> Appliance::CallLog() const
{
    std::string text = impl_->Read(kCallLog);
    std::vector<ProgramCall> calls;
    std::map<long, size_t> open;  // pid -> index of its call that has not ended
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) break;  // a record being written
        std::string line = text.substr(start, nl - start);
        start = nl + 1;
        CallRecord rec;
        if (!ParseCallRecord(line, &rec)) continue;
        if (rec.kind == 'C') {
            ProgramCall call;
            call.program = rec.program;
            call.argv = rec.argv;
            call.cwd = rec.cwd;
            call.pid = rec.pid;
            open[rec.pid] = calls.size();
            calls.push_back(call);
        } else {
            auto it = open.find(rec.pid);
            if (it == open.end()) continue;
            calls[it->second].exitStatus = rec.status;
            open.erase(it);
        }
    }
    return calls;
}

std::vector<std::vector<std::string>> Appliance::Calls(const std::string &path) const
{
    std::string canonical = impl_->Canonical(path);
    std::vector<std::vector<std::string>> out;
    for (const ProgramCall &c : CallLog())
        if (c.program == canonical) out.push_back(c.argv);
    return out;
}

}  // namespace applsim
