// How a program inside the simulated appliance answers: the rules that
// tests give its stand-in (Appliance::SetProgramRules and friends), and
// which calls a rule matches. Shared by the simulator, the stand-in
// programs that read the rules, and tests that reason about matches.
#ifndef APPLSIM_PROGRAM_RULES_H
#define APPLSIM_PROGRAM_RULES_H

#include <string>
#include <vector>

namespace applsim {

// What a program does at one call. In this order: wait for the marker, do
// the side effects (write, corrupt, fill), send the kill signal (unless
// killAfter), answer (or run the real program), and with killAfter send the
// kill signal last.
//
// The kill reaches the calling tool and every process below it, this call
// included, as a power supply stops them all at once: programs the tool
// started in sessions of their own die with it rather than run on. With
// killRun it reaches the whole run instead: the process the appliance was
// asked to run (the tool, when the call came from a script the tool
// started), everything below it and every process the run detached.
struct StandinAnswer {
    int exitCode = 0;
    std::string out;        // written to standard output
    std::string err;        // written to standard error
    bool runReal = false;   // a pass-through runs the real program; its status is the answer
    std::string waitFor;    // block until this path exists
    std::string writePath;  // replace this file's content with writeData
    std::string writeData;
    std::string corruptPath;  // flip every bit of one byte of this file
    long long corruptOffset = 0;
    std::string fillDir;     // write a file here until its file system is full
    int killSignal = 0;      // signal the calling tool's processes with this: before the answer,
    bool killAfter = false;  // or, with killAfter, once the program has answered
    bool killRun = false;    // the kill reaches the whole run, not only the calling tool
};

struct StandinRule {
    enum Match { kAny, kArgs, kContains };
    Match match = kAny;
    std::vector<std::string>
        args;       // kArgs: argv[1..] exactly; kContains: each text appears in some argument
    int times = 0;  // answers this many matching calls, then is spent; 0: no limit
    int after = 0;  // first lets this many matching calls through to the rules behind it
    StandinAnswer answer;
};

inline bool RuleMatches(const StandinRule &r, const std::vector<std::string> &args)
{
    switch (r.match) {
        case StandinRule::kAny:
            return true;
        case StandinRule::kArgs:
            return r.args == args;
        case StandinRule::kContains:
            for (const std::string &want : r.args) {
                bool found = false;
                for (const std::string &a : args)
                    found = found || a.find(want) != std::string::npos;
                if (!found) return false;
            }
            return true;
    }
    return false;
}

}  // namespace applsim

#endif  // APPLSIM_PROGRAM_RULES_H
