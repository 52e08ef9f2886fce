// vexasim, the simulated appliance's front end: what its parts share. It
// reaches the appliance through the simulator's API only (appliance.h).
#ifndef APPLSIM_VEXASIM_VEXASIM_H
#define APPLSIM_VEXASIM_VEXASIM_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "appliance.h"

namespace vexasim {

constexpr int kSimFailed = 125;  // vexasim itself failed
extern const char kUsage[];

// --- options.cpp: the command line -------------------------------------------

// A stand-in program's answer, from --program.
struct ProgramAnswer {
    std::string path;
    int code;
    std::string out;
};

// What the command line asks for, handed from one step of a run to the next.
struct Options {
    applsim::ApplianceDesc desc;
    applsim::PatchDesc patch;
    applsim::UpdaterStart start;
    std::string patchDir, cwd;
    bool ignoreSigchld = false, partner = false, progress = false, bootCheck = false;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> passThrough;
    std::vector<ProgramAnswer> programs;
    bool listFiles = true;
    std::vector<std::string> command;
    bool tool = false;        // the command is the tool built with this simulator
    bool samplePatch = true;  // false: the patch directory is filled otherwise (rehearse)
};

// The arguments after "run": false (and said why) on bad usage. An option
// missing its value ends vexasim here.
bool ParseOptions(int argc, char **argv, Options *o);

// --- snapshot.cpp: the appliance before the run --------------------------------

// Entries of /volume1 that the run may have made (path -> size, -1 for a
// directory): the patch itself, the update service's, and lost+found are
// left out.
std::map<std::string, long long> VolumeListing(const applsim::Appliance &a);

// The appliance as the run found it, for what the report says changed.
struct Before {
    std::map<std::string, applsim::Appliance::LayerStamp> files;
    std::map<std::string, std::map<std::string, std::string>> partitions;
    std::map<std::string, long long> volume;
};

Before RecordBefore(const applsim::Appliance &a);

// --- command.cpp: the command in the appliance ------------------------------

// Whether an appliance can be made here at all: false (and said why) when
// not. Without the boot proof's tools the run still goes on, with filler
// images, and says so.
bool CheckHost(Options *o);
// Puts into the new appliance what the options ask for before the run.
void PrepareAppliance(applsim::Appliance &a, const Options &o);
// The appliance's model and system, and the sample patch's version.
void DescribeAppliance(const applsim::Appliance &a, const Options &o);
// Runs the command (the tool as the update service starts it, or any other)
// and waits for it, showing its progress when asked.
applsim::RunResult RunCommand(const applsim::Appliance &a, const Options &o);

// --- progress.cpp: the progress file while the command runs -----------------

// What a progress record says, in words.
std::string StepName(char phase, int value);

// --- report.cpp: what the run left behind -----------------------------------

void Report(const applsim::Appliance &a, const Options &o, const Before &before,
            const applsim::RunResult &r);

}  // namespace vexasim

#endif  // APPLSIM_VEXASIM_VEXASIM_H
