// GoogleTest support for tests that run inside the simulated appliance.
#include "appliance_test.h"

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>
#include <sstream>

namespace appltest {

// The path is fixed when compiling, from the APPLSIM_VEXASIM_PATH macro.
const char *VexasimPath() { return APPLSIM_VEXASIM_PATH; }

// Decided when compiling: true only in builds that define UPDATER_TOOL_SANITIZED.
bool ToolSanitized()
{
#ifdef UPDATER_TOOL_SANITIZED
    return true;
#else
    return false;
#endif
}

void ApplianceTest::SetUp()
{
    // Skips before anything is built, so on a machine without appliance support Make() never runs
    // and appliance_ stays empty for TearDown to reset.
    APPLTEST_REQUIRE_APPLIANCE();
    // Description() is virtual, so a derived fixture's override decides what each test gets.
    appliance_ = Make(Description());
}

std::unique_ptr<Appliance> ApplianceTest::Make(const ApplianceDesc &desc)
{
    return std::make_unique<Appliance>(desc);
}

ProgressRecord ParseProgress(const std::string &text)
{
    ProgressRecord rec;
    // Needs at least phase, ':', one digit and ':'. For example, "d:42:   " gives phase 'd' and
    // value 42.
    if (text.size() < 4 || text[1] != ':') return rec;
    rec.phase = text[0];
    size_t colon = text.find(':', 2);
    // A colon right after the first one, as in "d::", means no number, and the record stays
    // invalid.
    if (colon == std::string::npos || colon == 2) return rec;
    std::string number = text.substr(2, colon - 2);
    char *end = nullptr;
    long value = std::strtol(number.c_str(), &end, 10);
    // Leftover characters such as "d:4x:" leave the record invalid, even though phase is already
    // set.
    if (*end) return rec;
    rec.value = static_cast<int>(value);
    rec.valid = true;
    return rec;
}

std::string MessageValue(const std::string &text, const std::string &key)
{
    std::istringstream in(text);
    std::string line;
    // For the default key the prefix is extramsg=" and the first line starting with it wins, so
    // extramsg="done" gives done.
    std::string prefix = key + "=\"";
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        std::string value = line.substr(prefix.size());
        // Only one closing quote is dropped, and only if it ends the line.
        if (!value.empty() && value.back() == '"') value.pop_back();
        return value;
    }
    return "";
}

std::vector<std::string> UpdateLogMessages(const std::string &log)
{
    std::vector<std::string> messages;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        // Everything after the first tab is the message, so "12:00\tstarted" gives "started". A
        // line without a tab is kept whole.
        size_t tab = line.find('\t');
        messages.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return messages;
}

bool WaitUntil(const std::function<bool()> &cond, int timeoutMs)
{
    // A steady clock keeps the deadline unaffected by changes to the wall clock.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        // Polls every 10 ms until the deadline passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts. With timeoutMs 0, cond runs exactly once.
    return cond();
}

std::string HostFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string SyslogText(const Appliance &a)
{
    std::string all;
    for (const SyslogLine &line : a.Syslog()) all += line.text + "\n";
    return all;
}

bool MountedOn(const Appliance &a, const std::string &dir)
{
    for (const std::string &line : a.Mounts()) {
        std::istringstream fields(line);
        std::string dev, mountDir;
        // The second field of a mount line is its mount point. The comparison is exact, so "/a/"
        // does not match "/a".
        fields >> dev >> mountDir;
        if (mountDir == dir) return true;
    }
    return false;
}

std::string LinesFor(const std::string &list, const std::vector<std::string> &names)
{
    std::string out;
    for (const std::string &name : names) {
        // Case-insensitive basic regex, as grep -i uses. A line matching several names is added
        // once per name, in name order.
        std::regex pattern(name, std::regex::icase | std::regex::basic);
        std::istringstream in(list);
        std::string line;
        while (std::getline(in, line))
            if (std::regex_search(line, pattern)) out += line + "\n";
    }
    return out;
}

std::vector<SyslogLine> SyslogMatching(const std::vector<SyslogLine> &lines,
                                       const std::string &needle)
{
    std::vector<SyslogLine> found;
    for (const SyslogLine &l : lines)
        if (l.text.find(needle) != std::string::npos) found.push_back(l);
    return found;
}

namespace {
const std::regex &SourcePrefix()
{
    // Matches a start like "update.cpp:120 ": a name of letters, digits, '_' or '.', the line
    // number and one space. The regex is compiled once.
    static const std::regex prefix(R"(^[A-Za-z0-9_.]+\.cpp:[0-9]+ )");
    return prefix;
}
}  // namespace

bool HasSourcePrefix(const std::string &text)
{
    return std::regex_search(text, SourcePrefix());
}

std::string SyslogMessage(const SyslogLine &line)
{
    std::smatch m;
    // A line without the prefix comes back unchanged. Otherwise the text after the prefix is
    // returned, so "a.cpp:7 done" gives "done".
    if (!std::regex_search(line.text, m, SourcePrefix())) return line.text;
    return line.text.substr(m.length(0));
}

std::vector<std::string> SyslogMessages(const Appliance &a)
{
    std::vector<std::string> out;
    for (const SyslogLine &line : a.Syslog()) out.push_back(SyslogMessage(line));
    return out;
}

int CountLogged(const Appliance &a, const std::string &needle)
{
    int n = 0;
    // Counts messages, not occurrences: a message containing needle twice counts once.
    for (const std::string &m : SyslogMessages(a))
        if (m.find(needle) != std::string::npos) ++n;
    return n;
}

bool Logged(const Appliance &a, const std::string &needle)
{
    return CountLogged(a, needle) > 0;
}

std::string Inside(Appliance &a, const std::function<std::string()> &body)
{
    // The simulator's own directory, so no fixture path of a test is touched.
    static const char kOut[] = "/.applsim/inside.out";
    // The lambda's return is the child's status: 0 after writing, 2 if the file cannot be opened,
    // 3 if closing fails.
    int status = a.RunInside([&] {
        std::string text = body();
        FILE *f = fopen(kOut, "w");
        if (!f) return 2;
        fputs(text.c_str(), f);
        return fclose(f) == 0 ? 0 : 3;
    });
    // A non-fatal check: the file is still read and removed below.
    EXPECT_EQ(status, 0) << "test body inside the appliance failed";
    std::string out = a.ReadFile(kOut);
    a.Remove(kOut);
    return out;
}

}  // namespace appltest
