// GoogleTest face of the simulated appliance: a fixture that skips with one
// clear line when appliances cannot be made here, and small readers of what
// a run leaves behind.
#ifndef APPLIANCE_TEST_H
#define APPLIANCE_TEST_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appliance.h"

// The tests' own helpers live in appltest, apart from the simulator's
// namespace; the simulator's types they take and give are named here too.
namespace appltest {

using applsim::Appliance;
using applsim::ApplianceDesc;
using applsim::SyslogLine;

// The simulator's defaults (sim_defaults.h): what an appliance and its sample
// patch hold when a description leaves them alone. Tests compare against
// these rather than keeping copies that could drift from what it builds.
using applsim::DefaultFactoryFiles;
using applsim::DefaultVersion;
using applsim::kAbsent;
using applsim::kDefaultBiosVersion;
using applsim::kDefaultBuild;
using applsim::kDefaultBuildNumber;
using applsim::kDefaultModel;
using applsim::kDefaultPatchDir;
using applsim::kToolName;
using applsim::UniqueForModel;

// Skips the current test when appliances cannot be created on this machine.
#define APPLTEST_REQUIRE_APPLIANCE()                                     \
    do {                                                                 \
        std::string appltest_why_ = ::applsim::Appliance::Unsupported(); \
        if (!appltest_why_.empty()) GTEST_SKIP() << appltest_why_;       \
    } while (0)

// A fixture whose tests each get a fresh appliance. Override Description() to
// describe another one; Make() builds further appliances in the same test.
class ApplianceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override { appliance_.reset(); }
    virtual ApplianceDesc Description() const { return ApplianceDesc{}; }
    Appliance &appl() { return *appliance_; }
    static std::unique_ptr<Appliance> Make(const ApplianceDesc &desc = ApplianceDesc{});

    std::unique_ptr<Appliance> appliance_;
};

// A progress record "%c:%d:      " read back.
struct ProgressRecord {
    bool valid = false;
    char phase = 0;
    int value = 0;
};
ProgressRecord ParseProgress(const std::string &text);

// Message file: the value of "extramsg" (or another key); "" when absent.
std::string MessageValue(const std::string &text, const std::string &key = "extramsg");

// Update log records without their time stamps, in order.
std::vector<std::string> UpdateLogMessages(const std::string &log);

// Runs `body` in a child inside the appliance (library code with fixed
// paths) and returns the text it produced; a failed child fails the test.
std::string Inside(Appliance &a, const std::function<std::string()> &body);

// Every captured syslog text so far, one per line.
std::string SyslogText(const Appliance &a);

// Whether anything is mounted on `dir` inside the appliance.
bool MountedOn(const Appliance &a, const std::string &dir);

// The lines of a checksum list that `grep -i NAME` selects (a basic regular
// expression matched anywhere, ignoring case), for each name in order.
std::string LinesFor(const std::string &list, const std::vector<std::string> &names);

// Waits for something that finishes asynchronously (a process, the kernel):
// true as soon as `cond` holds, false if it still does not after timeoutMs.
bool WaitUntil(const std::function<bool()> &cond, int timeoutMs = 30000);

// A file of this machine (not of an appliance); "" when missing.
std::string HostFile(const std::string &path);

// Syslog lines whose text contains `needle`.
std::vector<SyslogLine> SyslogMatching(const std::vector<SyslogLine> &lines,
                                       const std::string &needle);

// Whether a syslog text starts with the "<source file>.cpp:<line> " prefix
// every message of the tool and its libraries carries.
bool HasSourcePrefix(const std::string &text);
// The text of a syslog line without that prefix; other lines (programs the
// tool runs, the simulator) as they are.
std::string SyslogMessage(const SyslogLine &line);
// Every captured message so far, in order, prefixes removed.
std::vector<std::string> SyslogMessages(const Appliance &a);
// How many captured messages contain `needle`, and whether one does. The
// prefixes are not searched, so a source file's name never matches.
int CountLogged(const Appliance &a, const std::string &needle);
bool Logged(const Appliance &a, const std::string &needle);

// What this build made, told at run time so that a test file compiles the
// same in every build: the simulator's front end, and whether the tool runs
// with the sanitizers (their leak check fails a run under another effective
// user).
const char *VexasimPath();
bool ToolSanitized();

}  // namespace appltest

#endif  // APPLIANCE_TEST_H
