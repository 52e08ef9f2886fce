// Shared by the stand-in programs and the simulator that configures them.
//
// A stand-in takes the place of a program the appliance has and this machine
// lacks. It knows which program it stands for from its own path inside the
// appliance (/proc/self/exe), appends its argument vector to that program's
// call log and answers as the program's rules file says. Launched programs get
// a cleared environment, so everything is in files under /.applsim/:
//
//   /.applsim/calls<path>.log      one line per call: escaped argv, tab-separated
//   /.applsim/programs<path>.rules one rule per line:
//                                  <exit>\t<escaped output>\tany
//                                  <exit>\t<escaped output>\targs\t<arg1>\t<arg2>...
// The first rule whose arguments (argv[1..]) match wins; "any" matches all.
#ifndef APPLSIM_STANDIN_COMMON_H
#define APPLSIM_STANDIN_COMMON_H

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace applsim {

inline const char kCallLogDir[] = "/.applsim/calls";
inline const char kRulesDir[] = "/.applsim/programs";

// Backslash, tab and newline are escaped so that one call is one line and
// one argument is one field, whatever bytes the arguments hold.
inline std::string Escape(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

inline std::string Unescape(const std::string &s) {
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

inline std::vector<std::string> SplitTabs(const std::string &line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return fields;
}

inline std::string CallLine(const std::vector<std::string> &argv) {
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) line += '\t';
        line += Escape(argv[i]);
    }
    return line + '\n';
}

inline std::vector<std::string> ParseCallLine(const std::string &line) {
    std::vector<std::string> argv;
    for (const std::string &f : SplitTabs(line)) argv.push_back(Unescape(f));
    return argv;
}

struct StandinRule {
    int exitCode = 0;
    std::string out;
    bool anyArgs = true;
    std::vector<std::string> args;  // argv[1..] when !anyArgs
};

inline std::string RuleLine(const StandinRule &r) {
    std::string line = std::to_string(r.exitCode) + '\t' + Escape(r.out) + '\t' + (r.anyArgs ? "any" : "args");
    if (!r.anyArgs)
        for (const std::string &a : r.args) line += '\t' + Escape(a);
    return line + '\n';
}

// Returns false for a line that is not a rule.
inline bool ParseRuleLine(const std::string &line, StandinRule *rule) {
    std::vector<std::string> f = SplitTabs(line);
    if (f.size() < 3) return false;
    char *end = nullptr;
    long code = std::strtol(f[0].c_str(), &end, 10);
    if (end == f[0].c_str() || *end) return false;
    rule->exitCode = static_cast<int>(code);
    rule->out = Unescape(f[1]);
    if (f[2] == "any") {
        rule->anyArgs = true;
        rule->args.clear();
        return f.size() == 3;
    }
    if (f[2] != "args") return false;
    rule->anyArgs = false;
    rule->args.clear();
    for (size_t i = 3; i < f.size(); ++i) rule->args.push_back(Unescape(f[i]));
    return true;
}

inline bool ReadWholeFile(const std::string &path, std::string *out) {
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

inline bool WriteAll(int fd, const char *p, size_t n) {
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
