// Shared by the stand-in programs and the simulator that configures them.
//
// A stand-in takes the place of a program at its path inside the appliance:
// either a program the appliance has and this machine lacks (it answers as
// its rules say), or a real program of this machine that is recorded on its
// way through (a pass-through: the real binary is kept under /.applsim/real
// and runs unless a rule answers instead). Launched programs get a cleared
// environment, so everything is in files under /.applsim/:
//
//   /.applsim/calls.log              the one ordered call log of the appliance:
//                                    "C\t<pid>\t<program>\t<cwd>\t<arg0>\t<arg1>..." when a call
//                                    starts, "X\t<pid>\t<status>" when it ends (128 + signal when
//                                    killed)
//   /.applsim/programs<path>.rules   one rule per line, fields "key=value" separated by tabs
//   /.applsim/programs<path>.uses    how often each counted rule has answered
//   /.applsim/real<path>             the real program of a pass-through
//
// Every text field is escaped (backslash, tab, newline), so that one record
// is one line and one argument one field, whatever bytes they hold.
#ifndef APPLSIM_STANDIN_COMMON_H
#define APPLSIM_STANDIN_COMMON_H

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "program_rules.h"

namespace applsim {

inline const char kCallLog[] = "/.applsim/calls.log";
inline const char kRulesDir[] = "/.applsim/programs";
inline const char kRealDir[] = "/.applsim/real";
inline const char kStandinBinDir[] = "/.applsim/bin";

inline std::string Escape(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

inline std::string Unescape(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[++i];
            out += n == 't' ? '\t' : n == 'n' ? '\n' : n;
        } else {
            out += s[i];
        }
    }
    return out;
}

inline std::vector<std::string> SplitTabs(const std::string &line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(
            line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return fields;
}

inline std::string RuleLine(const StandinRule &r)
{
    const StandinAnswer &a = r.answer;
    std::string line = r.match == StandinRule::kAny    ? "match=any"
                       : r.match == StandinRule::kArgs ? "match=args"
                                                       : "match=contains";
    for (const std::string &arg : r.args) line += "\targ=" + Escape(arg);
    if (r.times) line += "\ttimes=" + std::to_string(r.times);
    if (r.after) line += "\tafter=" + std::to_string(r.after);
    line += "\texit=" + std::to_string(a.exitCode);
    if (!a.out.empty()) line += "\tout=" + Escape(a.out);
    if (!a.err.empty()) line += "\terr=" + Escape(a.err);
    if (a.runReal) line += "\treal=1";
    if (!a.waitFor.empty()) line += "\twaitfor=" + Escape(a.waitFor);
    if (!a.writePath.empty())
        line += "\twrite=" + Escape(a.writePath) + "\tdata=" + Escape(a.writeData);
    if (!a.corruptPath.empty())
        line += "\tcorrupt=" + Escape(a.corruptPath) + "\tat=" + std::to_string(a.corruptOffset);
    if (!a.fillDir.empty()) line += "\tfill=" + Escape(a.fillDir);
    if (a.killSignal) line += "\tkill=" + std::to_string(a.killSignal);
    if (a.killAfter) line += "\tkillafter=1";
    if (a.killRun) line += "\tkillrun=1";
    return line + '\n';
}

inline bool ParseNumber(const std::string &s, long long *out)
{
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    *out = std::strtoll(s.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

// Returns false for a line that is not a rule.
inline bool ParseRuleLine(const std::string &line, StandinRule *rule)
{
    *rule = StandinRule();
    bool haveMatch = false;
    for (const std::string &field : SplitTabs(line)) {
        size_t eq = field.find('=');
        if (eq == std::string::npos) return false;
        std::string key = field.substr(0, eq), value = Unescape(field.substr(eq + 1));
        long long n = 0;
        StandinAnswer &a = rule->answer;
        if (key == "match") {
            haveMatch = true;
            if (value == "any")
                rule->match = StandinRule::kAny;
            else if (value == "args")
                rule->match = StandinRule::kArgs;
            else if (value == "contains")
                rule->match = StandinRule::kContains;
            else
                return false;
        } else if (key == "arg") {
            rule->args.push_back(value);
        } else if (key == "times" && ParseNumber(value, &n) && n >= 0) {
            rule->times = static_cast<int>(n);
        } else if (key == "after" && ParseNumber(value, &n) && n >= 0) {
            rule->after = static_cast<int>(n);
        } else if (key == "exit" && ParseNumber(value, &n)) {
            a.exitCode = static_cast<int>(n);
        } else if (key == "out") {
            a.out = value;
        } else if (key == "err") {
            a.err = value;
        } else if (key == "real") {
            a.runReal = value == "1";
        } else if (key == "waitfor") {
            a.waitFor = value;
        } else if (key == "write") {
            a.writePath = value;
        } else if (key == "data") {
            a.writeData = value;
        } else if (key == "corrupt") {
            a.corruptPath = value;
        } else if (key == "at" && ParseNumber(value, &n)) {
            a.corruptOffset = n;
        } else if (key == "fill") {
            a.fillDir = value;
        } else if (key == "kill" && ParseNumber(value, &n) && n > 0 && n < 65) {
            a.killSignal = static_cast<int>(n);
        } else if (key == "killafter") {
            a.killAfter = value == "1";
        } else if (key == "killrun") {
            a.killRun = value == "1";
        } else {
            return false;
        }
    }
    return haveMatch;
}

// One call-log record: a call's start ('C') or its end ('X').
struct CallRecord {
    char kind = 0;
    long pid = 0;
    std::string program;            // 'C': the program's path inside the appliance
    std::string cwd;                // 'C'
    std::vector<std::string> argv;  // 'C'
    int status = -1;                // 'X'
};

inline std::string CallStartLine(long pid, const std::string &program, const std::string &cwd,
                                 const std::vector<std::string> &argv)
{
    std::string line = "C\t" + std::to_string(pid) + '\t' + Escape(program) + '\t' + Escape(cwd);
    for (const std::string &a : argv) line += '\t' + Escape(a);
    return line + '\n';
}

inline std::string CallEndLine(long pid, int status)
{
    return "X\t" + std::to_string(pid) + '\t' + std::to_string(status) + '\n';
}

inline bool ParseCallRecord(const std::string &line, CallRecord *rec)
{
    std::vector<std::string> f = SplitTabs(line);
    long long n = 0;
    if (f.size() < 2 || f[0].size() != 1 || !ParseNumber(f[1], &n)) return false;
    rec->kind = f[0][0];
    rec->pid = static_cast<long>(n);
    if (rec->kind == 'C' && f.size() >= 4) {
        rec->program = Unescape(f[2]);
        rec->cwd = Unescape(f[3]);
        rec->argv.clear();
        for (size_t i = 4; i < f.size(); ++i) rec->argv.push_back(Unescape(f[i]));
        return true;
    }
    if (rec->kind == 'X' && f.size() == 3 && ParseNumber(f[2], &n)) {
        rec->status = static_cast<int>(n);
        return true;
    }
    return false;
}

inline bool ReadWholeFile(const std::string &path, std::string *out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

inline bool WriteAll(int fd, const char *p, size_t n)
{
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace applsim

#endif  // APPLSIM_STANDIN_COMMON_H
