// What every stand-in does: find out which program it stands for, record the
// call in the appliance's call log, pick its answer from the rules, carry out
// the answer's side effects, answer (or run the real program) and record how
// the call ended.
#ifndef APPLSIM_STANDIN_RUNTIME_H
#define APPLSIM_STANDIN_RUNTIME_H

#include <dirent.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "standin_common.h"

namespace applsim {

// The call as the stand-in sees it: which program, and its argument vector
// (argv[0] as the caller gave it).
struct StandinCall {
    std::string self;
    std::vector<std::string> argv;
};

// Binary stand-ins are hard links at the paths they stand for, so their own
// executable names the program. Script stand-ins (for programs started as
// "/bin/sh NAME") run "standin --applsim-script PATH $0 ARGS...".
inline StandinCall StandinIdentify(int argc, char **argv)
{
    StandinCall call;
    if (argc >= 3 && std::strcmp(argv[1], "--applsim-script") == 0) {
        call.self = argv[2];
        call.argv.assign(argv + 3, argv + argc);
        return call;
    }
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) call.self.assign(buf, static_cast<size_t>(n));
    call.argv.assign(argv, argv + argc);
    return call;
}

inline void MakeParents(const std::string &path)
{
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        (void)::mkdir(path.substr(0, pos).c_str(), 0755);
}

// One write per record with O_APPEND, so that records of concurrent calls
// never interleave.
inline void StandinLog(const std::string &record)
{
    int fd = ::open(kCallLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "stand-in: cannot write the call log %s: %s\n", kCallLog,
                     std::strerror(errno));
        return;
    }
    (void)WriteAll(fd, record.data(), record.size());
    ::close(fd);
}

inline void StandinRecordStart(const StandinCall &call)
{
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) std::strcpy(cwd, "?");
    StandinLog(CallStartLine(static_cast<long>(::getpid()), call.self, cwd, call.argv));
}

// The first rule that matches, is not spent and lets no more calls through
// (see StandinRule::after); a counted rule's use is
// recorded under a lock so that concurrent calls each take their own turn.
inline bool StandinFindRule(const StandinCall &call, StandinRule *found)
{
    std::string rulesPath = std::string(kRulesDir) + call.self + ".rules";
    int fd = ::open(rulesPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string text, usesText;
    ReadWholeFile(rulesPath, &text);
    std::string usesPath = std::string(kRulesDir) + call.self + ".uses";
    ReadWholeFile(usesPath, &usesText);
    std::vector<long long> uses;
    for (const std::string &f : SplitTabs(usesText)) {
        long long n = 0;
        uses.push_back(ParseNumber(f, &n) ? n : 0);
    }
    std::vector<std::string> args(call.argv.begin() + (call.argv.empty() ? 0 : 1), call.argv.end());
    bool ok = false;
    size_t index = 0, start = 0;
    while (start < text.size() && !ok) {
        size_t nl = text.find('\n', start);
        std::string line =
            text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
        StandinRule rule;
        if (!ParseRuleLine(line, &rule)) continue;
        size_t i = index++;
        if (uses.size() <= i) uses.resize(i + 1, 0);
        if (rule.times && uses[i] >= rule.after + rule.times) continue;
        if (!RuleMatches(rule, args)) continue;
        if (rule.times || rule.after) {
            ++uses[i];
            std::string out;
            for (size_t k = 0; k < uses.size(); ++k)
                out += (k ? "\t" : "") + std::to_string(uses[k]);
            int w = ::open(usesPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (w >= 0) {
                (void)WriteAll(w, out.data(), out.size());
                ::close(w);
            }
        }
        if (rule.after && uses[i] <= rule.after) continue;  // a call it lets through
        *found = rule;
        ok = true;
    }
    ::close(fd);  // releases the lock
    return ok;
}

inline void StandinSideEffects(const StandinAnswer &a)
{
    if (!a.waitFor.empty()) {
        while (::access(a.waitFor.c_str(), F_OK) != 0) ::usleep(10 * 1000);
    }
    if (!a.writePath.empty()) {
        int fd = ::open(a.writePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || !WriteAll(fd, a.writeData.data(), a.writeData.size()))
            std::fprintf(stderr, "stand-in: cannot write %s: %s\n", a.writePath.c_str(),
                         std::strerror(errno));
        if (fd >= 0) ::close(fd);
    }
    if (!a.corruptPath.empty()) {
        int fd = ::open(a.corruptPath.c_str(), O_RDWR | O_CLOEXEC);
        struct stat st;
        unsigned char byte = 0;
        off_t at = a.corruptOffset;
        bool done = fd >= 0 && ::fstat(fd, &st) == 0;
        if (done && at < 0) at += st.st_size;  // negative: from the end
        done = done && at >= 0 && at < st.st_size && ::pread(fd, &byte, 1, at) == 1;
        byte = static_cast<unsigned char>(~byte);
        done = done && ::pwrite(fd, &byte, 1, at) == 1;
        if (!done)
            std::fprintf(stderr, "stand-in: cannot corrupt %s at %lld\n", a.corruptPath.c_str(),
                         a.corruptOffset);
        if (fd >= 0) ::close(fd);
    }
    if (!a.fillDir.empty()) {
        std::string path = a.fillDir + "/.applsim-fill." + std::to_string(::getpid());
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            static char zeros[1 << 16];
            // Big blocks first, then single bytes, so that not one byte is left.
            for (size_t chunk : {sizeof zeros, size_t{4096}, size_t{1}})
                while (::write(fd, zeros, chunk) > 0) {
                }
            (void)::fsync(fd);
            ::close(fd);
        }
    }
}

// The tool that made the call: the session leader when the tool runs in a
// session of its own inside the appliance (as the update service starts it),
// otherwise the caller.
inline pid_t StandinCaller()
{
    pid_t sid = ::getsid(0);
    if (sid > 1 && sid != ::getpid()) return sid;
    return ::getppid();
}

// Parent of every process of the appliance, from its own /proc (the
// appliance's PID namespace): 0 for a process whose parent is outside it (the
// run the appliance was asked for), 1 for one its init adopted.
inline std::map<pid_t, pid_t> StandinParents()
{
    std::map<pid_t, pid_t> parents;
    DIR *d = ::opendir("/proc");
    if (!d) return parents;
    while (struct dirent *e = ::readdir(d)) {
        long long pid = 0;
        if (!ParseNumber(e->d_name, &pid) || pid <= 0) continue;
        std::string stat;
        if (!ReadWholeFile("/proc/" + std::string(e->d_name) + "/stat", &stat)) continue;
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        size_t close = stat.rfind(')');
        int ppid = -1;
        char state = 0;
        if (close == std::string::npos ||
            std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2)
            continue;
        parents[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
    }
    ::closedir(d);
    return parents;
}

// The process the appliance was asked to run that this call descends from.
inline pid_t StandinRunTop(const std::map<pid_t, pid_t> &parents)
{
    pid_t pid = ::getpid();
    for (auto it = parents.find(pid); it != parents.end() && it->second > 1; it = parents.find(pid))
        pid = it->second;
    return pid;
}

// `root` and every process below it; with `orphans`, also every process
// below one that the appliance's init adopted (a program the run detached).
inline std::set<pid_t> StandinTree(const std::map<pid_t, pid_t> &parents, pid_t root, bool orphans)
{
    std::set<pid_t> tree = {root};
    if (orphans)
        for (const auto &p : parents)
            if (p.second == 1) tree.insert(p.first);
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto &p : parents)
            if (tree.count(p.second) && tree.insert(p.first).second) grew = true;
    }
    tree.erase(1);
    tree.erase(0);
    return tree;
}

// Sends the answer's kill signal to the calling tool and everything below it
// (killRun: the whole run). They are stopped first, round after round until
// no new process turns up, so that none escapes by forking meanwhile; then
// all get the signal at once. This call is one of them and goes last.
inline void StandinKill(const StandinAnswer &a)
{
    const pid_t self = ::getpid();
    pid_t root = a.killRun ? StandinRunTop(StandinParents()) : StandinCaller();
    if (root <= 1) root = self;
    std::set<pid_t> stopped;
    for (bool grew = true; grew;) {
        grew = false;
        for (pid_t pid : StandinTree(StandinParents(), root, a.killRun))
            if (pid != self && stopped.insert(pid).second) {
                (void)::kill(pid, SIGSTOP);
                grew = true;
            }
    }
    for (pid_t pid : stopped) (void)::kill(pid, a.killSignal);
    if (a.killSignal != SIGKILL)
        for (pid_t pid : stopped) (void)::kill(pid, SIGCONT);
    ::signal(a.killSignal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, a.killSignal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(a.killSignal);
}

inline pid_t gStandinChild = -1;
inline void StandinForward(int sig)
{
    if (gStandinChild > 0) (void)::kill(gStandinChild, sig);
}

// Runs the real program, forwarding the signals a caller may send; if this
// stand-in dies, the kernel kills the real program too. Its exit status, or
// 128 + signal.
inline int StandinRunReal(const StandinCall &call, bool *killed)
{
    std::string real = std::string(kRealDir) + call.self;
    std::vector<char *> args;
    for (const std::string &a : call.argv) args.push_back(const_cast<char *>(a.c_str()));
    if (args.empty()) args.push_back(const_cast<char *>(call.self.c_str()));
    args.push_back(nullptr);
    pid_t parent = ::getpid();
    // An ignored SIGCHLD (inherited from the caller) would let the kernel
    // reap the real program before its status is read; the real program
    // still gets the disposition its caller gave.
    struct sigaction dfl {
    }, inherited{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &dfl, &inherited);
    pid_t pid = ::fork();
    if (pid < 0) return 126;
    if (pid == 0) {
        ::sigaction(SIGCHLD, &inherited, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(137);
        ::execve(real.c_str(), args.data(), ::environ);
        if (errno == ENOEXEC) {
            // A script without "#!": the shell runs it, as the caller's shell would.
            std::vector<char *> sh = {const_cast<char *>("/bin/sh"),
                                      const_cast<char *>(real.c_str())};
            sh.insert(sh.end(), args.begin() + 1, args.end());
            ::execve("/bin/sh", sh.data(), ::environ);
        }
        std::fprintf(stderr, "stand-in: cannot run %s: %s\n", real.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    gStandinChild = pid;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM})
        ::signal(sig, StandinForward);
    int wstatus = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &wstatus, 0)) < 0 && errno == EINTR) {
    }
    if (got != pid) return 126;  // no status to report: never call that success
    *killed = WIFSIGNALED(wstatus);
    if (*killed) return 128 + WTERMSIG(wstatus);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 126;
}

inline bool StandinHasReal(const StandinCall &call)
{
    return ::access((std::string(kRealDir) + call.self).c_str(), X_OK) == 0;
}

// The whole life of a stand-in call. `fallback` answers a call that no rule
// answers and that has no real program (the generic stand-in: success).
inline int StandinMain(int argc, char **argv,
                       const std::function<int(const StandinCall &)> &fallback)
{
    StandinCall call = StandinIdentify(argc, argv);
    StandinRecordStart(call);
    StandinRule rule;
    bool ruled = StandinFindRule(call, &rule);
    if (!ruled) rule.answer.runReal = StandinHasReal(call);
    const StandinAnswer &a = rule.answer;
    StandinSideEffects(a);
    if (a.killSignal && !a.killAfter) StandinKill(a);
    int status;
    bool realKilled = false;
    if (a.runReal && StandinHasReal(call)) {
        status = StandinRunReal(call, &realKilled);
    } else if (!ruled) {
        status = fallback(call);
    } else {
        (void)WriteAll(STDOUT_FILENO, a.out.data(), a.out.size());
        (void)WriteAll(STDERR_FILENO, a.err.data(), a.err.size());
        status = a.exitCode;
    }
    StandinLog(CallEndLine(static_cast<long>(::getpid()), status));
    if (a.killSignal && a.killAfter) StandinKill(a);
    if (realKilled) {
        // The real program was killed: so is its stand-in, for the caller to see.
        ::signal(status - 128, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, status - 128);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(status - 128);
    }
    return status & 0xff;
}

}  // namespace applsim

#endif  // APPLSIM_STANDIN_RUNTIME_H
