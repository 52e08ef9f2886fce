// What every stand-in does first: find out which program it stands for,
// record the call and look up its answer.
#ifndef APPLSIM_STANDIN_RUNTIME_H
#define APPLSIM_STANDIN_RUNTIME_H

#include <sys/stat.h>

#include <climits>
#include <cstdio>

#include "standin_common.h"

namespace applsim {

// The program's path inside the appliance; the binary is copied to each
// path it stands for, so its own executable names it.
inline std::string StandinSelfPath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    return std::string(buf, static_cast<size_t>(n));
}

inline void MakeParents(const std::string &path) {
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        (void)::mkdir(path.substr(0, pos).c_str(), 0755);
}

// Appends the call to the call log in one write, so that concurrent calls
// never interleave within a line.
inline void StandinRecordCall(const std::string &self, int argc, char **argv) {
    std::vector<std::string> args(argv, argv + argc);
    std::string log = std::string(kCallLogDir) + self + ".log";
    MakeParents(log);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "stand-in %s: cannot write call log %s\n", self.c_str(), log.c_str());
        return;
    }
    std::string line = CallLine(args);
    (void)WriteAll(fd, line.data(), line.size());
    ::close(fd);
}

// The first matching rule, or false when the rules say nothing for this call.
inline bool StandinFindRule(const std::string &self, int argc, char **argv, StandinRule *found) {
    std::string text;
    if (!ReadWholeFile(std::string(kRulesDir) + self + ".rules", &text)) return false;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
        StandinRule rule;
        if (!ParseRuleLine(line, &rule)) continue;
        if (rule.anyArgs || rule.args == args) {
            *found = rule;
            return true;
        }
    }
    return false;
}

inline int StandinAnswer(const StandinRule &rule) {
    (void)WriteAll(STDOUT_FILENO, rule.out.data(), rule.out.size());
    return rule.exitCode;
}

}  // namespace applsim

#endif  // APPLSIM_STANDIN_RUNTIME_H
