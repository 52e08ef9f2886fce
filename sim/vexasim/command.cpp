// vexasim's command in the appliance: the host checked, the appliance
// prepared as the options ask, and the command run, the tool as the update
// service starts it.
#include <cstdio>

#include "progress.h"
#include "vexasim.h"

namespace vexasim {

namespace {

// The value of key="value" in a key-value text; "" when absent.
std::string KeyOf(const std::string &text, const std::string &key)
{
    std::string needle = key + "=\"";
    size_t pos = text.rfind("\n" + needle);
    pos = pos == std::string::npos
              ? (text.compare(0, needle.size(), needle) == 0 ? 0 : std::string::npos)
              : pos + 1;
    if (pos == std::string::npos) return "";
    size_t start = pos + needle.size(), end = text.find('"', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// Whether an appliance can be made here at all: false (and said why) when
// not. Without the boot proof's tools the run still goes on, with filler
// images, and says so: the rest of what it shows does not depend on them.
bool CheckHost(Options *o)
{
    std::string why = applsim::Appliance::Unsupported();
    if (!why.empty()) {
        std::fprintf(stderr, "vexasim: %s\n", why.c_str());
        return false;
    }
    std::string noBoot = applsim::Appliance::BootUnsupported();
    if ((o->desc.bootable || o->bootCheck) && !noBoot.empty()) {
        std::printf("no boot proof here (%s): the images are filler bytes and nothing is booted\n",
                    noBoot.c_str());
        o->desc.bootable = o->patch.bootable = o->bootCheck = false;
    }
    return true;
}

// Puts into the new appliance what the options ask for before the run: the
// sample patch, files, stand-in answers, pass-throughs, the partner.
void PrepareAppliance(applsim::Appliance &a, const Options &o)
{
    if (!o.patchDir.empty() && o.samplePatch) a.InstallPatchDesc(o.patchDir, o.patch);
    for (const auto &f : o.files) a.WriteFile(f.first, f.second);
    for (const ProgramAnswer &p : o.programs) a.SetProgram(p.path, p.code, p.out);
    for (const std::string &p : o.passThrough) a.PassThrough(p);
    if (o.partner) a.StartPartner();
}

// The appliance's model and system, and the sample patch's version.
void DescribeAppliance(const applsim::Appliance &a, const Options &o)
{
    std::string version = a.ReadFile("/etc.defaults/VERSION");
    std::printf("appliance: model %s%s%s, system %s.%s build %s\n", o.desc.model.c_str(),
                o.desc.raid ? " (RAID)" : "", o.desc.initrd ? "" : ", network install",
                KeyOf(version, "majorversion").c_str(), KeyOf(version, "minorversion").c_str(),
                KeyOf(version, "buildnumber").c_str());
    if (!o.patchDir.empty()) {
        std::string pv = a.ReadFile(o.patchDir + "/VERSION");
        std::printf("sample patch in %s: %s.%s build %s\n", o.patchDir.c_str(),
                    KeyOf(pv, "majorversion").c_str(), KeyOf(pv, "minorversion").c_str(),
                    KeyOf(pv, "buildnumber").c_str());
    }
}

namespace {

// Starts the tool the way the update service does (or as --start says) and
// waits for it.
applsim::RunResult RunTool(const applsim::Appliance &a, const Options &o)
{
    applsim::UpdaterStart start = o.start;
    start.patchDir = o.patchDir.empty() ? applsim::kDefaultPatchDir : o.patchDir;
    start.cwd = o.cwd == o.patchDir || start.how != applsim::UpdaterStart::kPatchPath ? "" : o.cwd;
    start.ignoreSigchld = o.ignoreSigchld;
    const char *how = start.how == applsim::UpdaterStart::kPatchPath ? "from the patch directory"
                      : start.how == applsim::UpdaterStart::kRelativePath ? "by a relative path"
                                                                          : "by its bare name";
    std::string path =
        start.how == applsim::UpdaterStart::kBareName
            ? std::string("/usr/sbin/") + applsim::kToolName + " (on the search path)"
            : start.patchDir + "/" + applsim::kToolName;
    std::printf("the tool: %s\nstarting it %s%s:", path.c_str(), how,
                o.ignoreSigchld ? ", SIGCHLD ignored" : "");
    std::vector<std::string> args(o.command.begin() + 1, o.command.end());
    for (const std::string &c : args) std::printf(" %s", c.c_str());
    std::printf("\n");
    ProgressWatch watch(a, o.progress);
    return a.RunUpdater(args, start);
}

// Runs any other command in the working directory and waits for it.
applsim::RunResult RunOther(const applsim::Appliance &a, const Options &o)
{
    std::printf("running in %s:", o.cwd.c_str());
    for (const std::string &c : o.command) std::printf(" %s", c.c_str());
    std::printf("\n");
    applsim::RunOptions how;
    how.cwd = o.cwd;
    how.ignoreSigchld = o.ignoreSigchld;
    ProgressWatch watch(a, o.progress);
    return a.Run(o.command, how);
}

}  // namespace

applsim::RunResult RunCommand(const applsim::Appliance &a, const Options &o)
{
    return o.tool ? RunTool(a, o) : RunOther(a, o);
}

}  // namespace vexasim
