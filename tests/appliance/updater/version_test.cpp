// Version descriptors on a simulated appliance: the running system's
// /etc.defaults files (root "/"), and a refusal's line in the appliance's
// syslog.
#include <stdio.h>
#include <syslog.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance.h"
#include "appliance_test.h"
#include "common/exit_status.h"
#include "common/version.h"
#include "vexasdk.h"

namespace {

using namespace appltest;

const std::string kVersion =
    "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"3\"\n"
    "productversion=\"6.2.3\"\nbuildnumber=\"25556\"\n";
const std::string kInfo = "unique=\"vexa_x86_64_vx1821\"\nos_name=\"Orvane\"\n";

// The fixture text with the line of one key removed or replaced.
std::string WithLine(std::string text, const std::string &key, const std::string &line)
{
    size_t at = text.find(key + "=");
    if (at == std::string::npos) return text;
    size_t end = text.find('\n', at);
    return text.replace(at, end + 1 - at, line.empty() ? "" : line + "\n");
}
std::string Without(const std::string &text, const std::string &key)
{
    return WithLine(text, key, "");
}

std::string SystemRecord(const UPDT_SYS_VERSION &v)
{
    char sz[512];
    snprintf(sz, sizeof(sz), "%d %d %d %d %d [%s] [%s] [%s]", v.major, v.minor, v.versionNumber,
             v.buildNumber, v.buildPhase, v.szProductVersion, v.szUnique, v.szOsName);
    return sz;
}

TEST(SystemVersion, ReadsTheRunningSystem)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.WriteFile(UPDT_VERSION_FILE, WithLine(kVersion, "minorversion", "minorversion=\"105\""));
    a.WriteFile(UPDT_DEFAULTS_INFO_FILE, Without(kInfo, "os_name"));
    std::string out = Inside(a, [] {
        UPDT_SYS_VERSION v = {};
        int error = 0;
        int ret = GetSystemVersion("/", &v, &error);
        return std::to_string(ret) + " " + std::to_string(error) + " " + SystemRecord(v);
    });
    EXPECT_EQ(out, "0 0 6 105 605 25556 3 [6.2.3] [vexa_x86_64_vx1821] [Orvane]");
}

// Every refusal and its line are in the unit tables; here, one of them as
// support staff meet it: in the appliance's syslog, at LOG_ERR, naming the
// file on the running system.
TEST(SystemVersion, ARefusalLeavesItsLineInTheAppliancesSyslog)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.WriteFile(UPDT_VERSION_FILE, Without(kVersion, "majorversion"));
    a.WriteFile(UPDT_DEFAULTS_INFO_FILE, kInfo);
    a.ClearSyslog();

    std::string out = Inside(a, [] {
        UPDT_SYS_VERSION v = {};
        int error = 0;
        int ret = GetSystemVersion("/", &v, &error);
        return std::to_string(ret) + " " + std::to_string(error);
    });
    EXPECT_EQ(out, "-1 " + std::to_string(UPDT_ERR_SYS_VERSION));
    std::vector<applsim::SyslogLine> lines = a.Syslog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_ERR);
    EXPECT_NE(lines[0].text.find(" fail to read major version in ///etc.defaults/VERSION"),
              std::string::npos)
        << lines[0].text;
}

}  // namespace
