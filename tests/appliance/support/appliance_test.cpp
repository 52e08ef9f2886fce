// GoogleTest support for tests that run inside the simulated appliance.
#include "appliance_test.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace applsim {

void ApplianceTest::SetUp() {
    APPLSIM_REQUIRE_APPLIANCE();
    appliance_ = Make(Description());
}

std::unique_ptr<Appliance> ApplianceTest::Make(const ApplianceDesc &desc) {
    return std::make_unique<Appliance>(desc);
}

ProgressRecord ParseProgress(const std::string &text) {
    ProgressRecord rec;
    if (text.size() < 4 || text[1] != ':') return rec;
    rec.phase = text[0];
    size_t colon = text.find(':', 2);
    if (colon == std::string::npos || colon == 2) return rec;
    std::string number = text.substr(2, colon - 2);
    char *end = nullptr;
    long value = std::strtol(number.c_str(), &end, 10);
    if (*end) return rec;
    rec.value = static_cast<int>(value);
    rec.valid = true;
    return rec;
}

std::string MessageValue(const std::string &text, const std::string &key) {
    std::istringstream in(text);
    std::string line;
    std::string prefix = key + "=\"";
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        std::string value = line.substr(prefix.size());
        if (!value.empty() && value.back() == '"') value.pop_back();
        return value;
    }
    return "";
}

std::vector<std::string> UpdateLogMessages(const std::string &log) {
    std::vector<std::string> messages;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        messages.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return messages;
}

std::vector<SyslogLine> SyslogMatching(const std::vector<SyslogLine> &lines, const std::string &needle) {
    std::vector<SyslogLine> found;
    for (const SyslogLine &l : lines)
        if (l.text.find(needle) != std::string::npos) found.push_back(l);
    return found;
}

std::string Inside(Appliance &a, const std::function<std::string()> &body) {
    // The simulator's own directory, so no fixture path of a test is touched.
    static const char kOut[] = "/.applsim/inside.out";
    int status = a.RunInside([&] {
        std::string text = body();
        FILE *f = fopen(kOut, "w");
        if (!f) return 2;
        fputs(text.c_str(), f);
        return fclose(f) == 0 ? 0 : 3;
    });
    EXPECT_EQ(status, 0) << "test body inside the appliance failed";
    std::string out = a.ReadFile(kOut);
    a.Remove(kOut);
    return out;
}

}  // namespace applsim
