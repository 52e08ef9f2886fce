// vexasim: the simulated appliance's front end for people and for the demo.
// It makes an appliance from a short description, runs one command inside,
// shows what the command left behind (exit status, status files, update log,
// syslog, stand-in calls, boot lock, changed files) and tears it down.
// Its exit status is the command's; 125 means vexasim itself failed (bad
// usage, or no appliance could be made).
#include <cstdio>
#include <cstring>

#include "rehearse.h"
#include "vexasim.h"

namespace vexasim {
namespace {

// `prepared`: a rehearsal's appliance, made from its images.
int Run(int argc, char **argv, const applsim::PreparedRun *prepared = nullptr)
{
    Options o;
    if (prepared) {
        o.desc = prepared->desc;
        o.patchDir = prepared->patchDir;
        o.samplePatch = prepared->samplePatch;
    }
    if (!ParseOptions(argc, argv, &o)) return kSimFailed;
    if (!CheckHost(&o)) return kSimFailed;
    applsim::Appliance a(o.desc);
    PrepareAppliance(a, o);
    if (prepared && prepared->prepare) prepared->prepare(a);
    const Before before = RecordBefore(a);
    DescribeAppliance(a, o);
    const applsim::RunResult r = RunCommand(a, o);
    Report(a, o, before, r);
    return r.exitStatus;
}

int RunPrepared(const applsim::PreparedRun &prepared, int argc, char **argv)
{
    return Run(argc, argv, &prepared);
}

int Clean()
{
    std::vector<std::string> removed = applsim::Appliance::CleanStale();
    for (const std::string &dir : removed)
        std::printf("removed the appliance left in %s\n", dir.c_str());
    if (removed.empty()) std::printf("nothing to clean\n");
    return 0;
}

}  // namespace
}  // namespace vexasim

int main(int argc, char **argv)
{
    using namespace vexasim;
    if (argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        std::fputs(applsim::kRehearseUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? kSimFailed : 0;
    }
    bool clean = std::strcmp(argv[1], "clean") == 0;
    bool rehearse = std::strcmp(argv[1], "rehearse") == 0;
    bool image = std::strcmp(argv[1], "image") == 0;
    if (!clean && !rehearse && !image && std::strcmp(argv[1], "run") != 0) {
        std::fprintf(stderr, "vexasim: unknown command %s\n%s", argv[1], kUsage);
        return kSimFailed;
    }
    try {
        if (rehearse) return applsim::RehearseMain(argc - 2, argv + 2, RunPrepared);
        if (image) return applsim::ImageMain(argc - 2, argv + 2);
        return clean ? Clean() : Run(argc - 2, argv + 2);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vexasim: %s\n", e.what());
        return kSimFailed;
    }
}
