// One row of the whole update's failure table: how the appliance and the
// patch are arranged, how the tool is started, and what the run must end
// with: its exit status, the letter of its last progress record (with the
// status negated), the failure tail, and whether the boot partition is back
// to its old images with nothing staged.
#ifndef UPDATE_FAILURE_SUPPORT_H
#define UPDATE_FAILURE_SUPPORT_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_set_check.h"
#include "update_support.h"

namespace appltest {

struct FailureCase {
    const char *szName;
    int status;
    char phase;
    // What the run leaves on the boot partition.
    // kAsChecked: a restore that could not finish; the row's checkBefore says
    // what each file must hold.
    enum Boot { kUntouched, kRestored, kNewImages, kAsChecked } boot = kUntouched;
    std::function<void(applsim::ApplianceDesc &)> describe = nullptr;
    std::function<void(applsim::PatchDesc &)> patch = nullptr;
    std::function<void(Appliance &)> arrange = nullptr;
    std::vector<std::string> args = {};
    std::function<void(applsim::UpdaterStart &)> start = nullptr;
    std::vector<std::string> lines = {};               // syslog lines the cause logs
    std::function<void(Appliance &)> check = nullptr;  // anything else to see
    // A watcher to run alongside (it may act when the tool opens a file).
    std::function<std::unique_ptr<ProgressWatcher>(Appliance &)> watch = nullptr;
    // Anything else to see, given the boot images as they were before the run.
    std::function<void(Appliance &, const std::map<std::string, std::string> &)> checkBefore =
        nullptr;
};

inline std::ostream &operator<<(std::ostream &os, const FailureCase &c)
{
    return os << c.szName;
}

// A program rule answering calls whose arguments contain every text given.
inline applsim::ProgramRule Failing(const std::vector<std::string> &contains, int exitCode = 1,
                                    int times = 0)
{
    applsim::ProgramRule rule;
    rule.match = applsim::ProgramRule::kContains;
    rule.args = contains;
    rule.times = times;
    rule.answer.exitCode = exitCode;
    return rule;
}

// A program rule answering calls whose arguments (argv[1..]) are exactly args.
inline applsim::ProgramRule FailingExactly(const std::vector<std::string> &args, int exitCode = 1)
{
    applsim::ProgramRule rule;
    rule.match = applsim::ProgramRule::kArgs;
    rule.args = args;
    rule.answer.exitCode = exitCode;
    return rule;
}

// A rule that lets the real program run for the first `times` matching calls.
inline applsim::ProgramRule PassingFirst(const std::vector<std::string> &args, int times)
{
    applsim::ProgramRule rule;
    rule.match = applsim::ProgramRule::kArgs;
    rule.args = args;
    rule.times = times;
    rule.answer.runReal = true;
    return rule;
}

inline void RunFailureCase(const FailureCase &c)
{
    applsim::ApplianceDesc desc;
    if (c.describe) c.describe(desc);
    Appliance a(desc);
    applsim::PatchDesc patch;
    if (c.patch) c.patch(patch);
    a.InstallPatchDesc(kDefaultPatchDir, patch);
    const auto before = BootImages(a);
    if (c.arrange) c.arrange(a);
    applsim::UpdaterStart start;
    if (c.start) c.start(start);

    std::unique_ptr<ProgressWatcher> watcher = c.watch ? c.watch(a) : nullptr;
    applsim::RunResult r = a.RunUpdater(c.args, start);
    if (watcher) (void)watcher->Stop();

    // A sanitizer build's leak check cannot inspect a process whose real and
    // effective ids differ and fails its exit; the tail below still shows the
    // status the run ended with.
    const bool blExitShown = !ToolSanitized() || start.effectiveUid == 0;
    if (blExitShown) {
        EXPECT_EQ(c.status, r.exitStatus) << r.err << Join(SyslogMessages(a), "\n");
    }
    ExpectFailureTail(a, c.status, c.phase);
    for (const std::string &line : c.lines)
        EXPECT_TRUE(Logged(a, line)) << line << "\n" << Join(SyslogMessages(a), "\n");
    ExpectBootLockFree(a);

    const auto after = BootImages(a);
    switch (c.boot) {
        case FailureCase::kUntouched:
        case FailureCase::kRestored:
            for (const auto &file : before)
                EXPECT_TRUE(file.second == after.at(file.first)) << file.first << " differs";
            EXPECT_TRUE(StagedNames(a).empty()) << Join(StagedNames(a));
            break;
        case FailureCase::kNewImages:
            EXPECT_SAME_BYTES(a.ReadFile(std::string(kDefaultPatchDir) + "/rd.gz"),
                              after.at("rd.gz"), "rd.gz");
            break;
        case FailureCase::kAsChecked:
            break;
    }
    if (c.boot == FailureCase::kRestored) {
        EXPECT_TRUE(Logged(a, "Restoring [zImage]")) << Join(SyslogMessages(a), "\n");
        EXPECT_TRUE(StagedNames(a).empty());
    }
    if (c.boot == FailureCase::kUntouched) {
        EXPECT_FALSE(Logged(a, "Restoring ["));
    }
    if (c.check) c.check(a);
    if (c.checkBefore) c.checkBefore(a, before);
}

// A rule that runs the real program after filling the file system of dir,
// for the first `times` matching calls (0: every one).
inline applsim::ProgramRule FillingFirst(const std::vector<std::string> &contains,
                                         const std::string &dir, int times = 1)
{
    applsim::ProgramRule rule;
    rule.match = applsim::ProgramRule::kContains;
    rule.args = contains;
    rule.times = times;
    rule.answer.fillDir = dir;
    rule.answer.runReal = true;
    return rule;
}

// Boot files are written under a temporary name and renamed; a failed
// write must not leave its temporary file taking room on the partition.
inline void ExpectNoTemporaryBootFiles(const Appliance &a)
{
    for (const std::string &name : a.PartitionDir("vexaboot2")) {
        EXPECT_FALSE(IsReplacementTemporary(name)) << name << " left on the boot partition";
    }
}

}  // namespace appltest

#endif  // UPDATE_FAILURE_SUPPORT_H
