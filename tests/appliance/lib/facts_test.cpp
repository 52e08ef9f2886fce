// System facts on a simulated appliance: dual head, disaster recovery, high
// availability, factory-default switches, serial numbers and the distributed
// file system role. The queries run in children inside the appliance, several
// processes in a row where markers under /tmp carry the answer over.
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance_test.h"
#include "vexaha.h"
#include "vexasdk.h"

namespace {

using namespace appltest;

// Switches the appliance supports (dual head, high availability, minibay, raid, uart2) are read
// from this defaults file; the runtime settings (runsystemdr, runha, join_orvane_cms) come from
// kConf below.
constexpr const char kDefaultsConf[] = "/etc.defaults/vexainfo.conf";
constexpr const char kConf[] = "/etc/vexainfo.conf";
// Package settings holding gluster_id and role; the tests create its parent directories only when
// the case calls for the package.
constexpr const char kGlusterConf[] = "/var/packages/PoolFsMgmt/etc/vexagluster.conf";

// Writes a file from inside the appliance (used between queries of one process).
bool Put(const char *szPath, const std::string &content)
{
    // Mode "w" truncates, so each call replaces the whole file; success is judged by fclose, which
    // flushes what fputs buffered. Used inside a child to change a file between two queries of the
    // same process.
    FILE *f = fopen(szPath, "w");
    if (!f) return false;
    fputs(content.c_str(), f);
    return fclose(f) == 0;
}

// Answers become digits so several can be joined into one string and compared at once, e.g. 1 and
// 1 give "11".
std::string N(int v)
{
    return std::to_string(v);
}

// The first query reads "YES" and caches 1. Rewriting the file to "no" in the same process changes
// nothing, and the positive marker is left in /tmp for later processes.
TEST(DualHead, ConfigReadOnceThenCachedAndMarked)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.defaultsConf["support_dual_head"] = "YES";
    Appliance a(desc);

    // Same process: a later change of the file is not seen.
    EXPECT_EQ(Inside(a,
                     [] {
                         // The first call in the process reads the defaults file and creates the
                         // marker.
                         int first = VLIBCConfSupportDualHead();
                         // Rewritten from inside the same child, so only the per-process cache can
                         // explain a second 1.
                         Put(kDefaultsConf, "support_dual_head=\"no\"\n");
                         return N(first) + N(VLIBCConfSupportDualHead());
                     }),
              "11");
    // Only the positive marker is made; the negative one would contradict it.
    EXPECT_TRUE(a.Exists("/tmp/.dualhead"));
    EXPECT_FALSE(a.Exists("/tmp/.not.dualhead"));

    // Later process: the marker answers.
    EXPECT_EQ(Inside(a, [] { return N(VLIBCConfSupportDualHead()); }), "1");

    // With the marker gone, a new process reads the file, which now says "no", answers 0 and
    // leaves the negative marker.
    a.Remove("/tmp/.dualhead");
    EXPECT_EQ(Inside(a, [] { return N(VLIBCConfSupportDualHead()); }), "0");
    EXPECT_TRUE(a.Exists("/tmp/.not.dualhead"));
}

// One row of the marker table: a query, the settings file and key it reads, its two marker paths,
// what exists before the call, and the answer and markers expected after it.
struct MarkerCase {
    const char *szName;
    int (*query)();
    const char *szConfPath;
    const char *szKey;
    const char *szPositive;
    const char *szNegative;
    const char *szValue;  // nullptr: key absent
    int preset;  // 0 none, 1 positive marker file, 2 negative file, 3 positive dir, 4 positive link
    int answer;
    bool blPositiveAfter;
    bool blNegativeAfter;
};

// Each case gets a fresh appliance, so markers from one row never reach another.
class Markers : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(Markers, AnswerAndMarkersLeft)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const MarkerCase &c = GetParam();
    Appliance a;
    // A null value still writes the file, empty, so the key is absent while the file itself
    // exists.
    a.WriteFile(c.szConfPath, c.szValue ? std::string(c.szKey) + "=\"" + c.szValue + "\"\n" : "");
    if (c.preset == 1) a.WriteFile(c.szPositive, "");
    if (c.preset == 2) a.WriteFile(c.szNegative, "");
    if (c.preset == 3) a.MakeDir(c.szPositive);
    // The link points at the settings file, a regular file, which shows that a link is refused
    // even when its target is regular.
    if (c.preset == 4) a.Symlink(c.szConfPath, c.szPositive);

    EXPECT_EQ(Inside(a, [&] { return N(c.query()); }), N(c.answer));
    EXPECT_EQ(a.Exists(c.szPositive), c.blPositiveAfter);
    EXPECT_EQ(a.Exists(c.szNegative), c.blNegativeAfter);
}

// Each query has a positive and a negative marker; whichever is present answers before the
// settings are read.
constexpr const char kDh[] = "/tmp/.dualhead";
constexpr const char kNotDh[] = "/tmp/.not.dualhead";
constexpr const char kDr[] = "/tmp/.systemdr.running";
constexpr const char kNotDr[] = "/tmp/.systemdr.not.running";

// In DrPositiveMarkerWins the settings say "no" but the marker answers 1 and no negative marker is
// made. In the directory and link rows, the object at the positive name is left in place, so both
// names exist afterwards.
INSTANTIATE_TEST_SUITE_P(
    Cases, Markers,
    ::testing::Values(MarkerCase{"DualHeadAbsentIsNo", VLIBCConfSupportDualHead, kDefaultsConf,
                                 "support_dual_head", kDh, kNotDh, nullptr, 0, 0, false, true},
                      MarkerCase{"DualHeadNegativeMarkerWins", VLIBCConfSupportDualHead,
                                 kDefaultsConf, "support_dual_head", kDh, kNotDh, "yes", 2, 0,
                                 false, true},
                      // Markers are made only as regular files: a directory at the name
                      // is someone else's, no answer; the settings answer and the other
                      // marker is made.
                      MarkerCase{"DualHeadDirectoryIsNoMarker", VLIBCConfSupportDualHead,
                                 kDefaultsConf, "support_dual_head", kDh, kNotDh, "no", 3, 0, true,
                                 true},
                      // Nor is a link, even to a regular file.
                      MarkerCase{"DrLinkIsNoMarker", VLIBCConfSystemDRRunning, kConf, "runsystemdr",
                                 kDr, kNotDr, "no", 4, 0, true, true},
                      MarkerCase{"DrRunning", VLIBCConfSystemDRRunning, kConf, "runsystemdr", kDr,
                                 kNotDr, "Yes", 0, 1, true, false},
                      MarkerCase{"DrNotRunning", VLIBCConfSystemDRRunning, kConf, "runsystemdr",
                                 kDr, kNotDr, "no", 0, 0, false, true},
                      MarkerCase{"DrPositiveMarkerWins", VLIBCConfSystemDRRunning, kConf,
                                 "runsystemdr", kDr, kNotDr, "no", 1, 1, true, false},
                      MarkerCase{"DrNegativeMarkerWins", VLIBCConfSystemDRRunning, kConf,
                                 "runsystemdr", kDr, kNotDr, "yes", 2, 0, false, true}),
    [](const ::testing::TestParamInfo<MarkerCase> &info) {
        // The row name becomes the test name suffix, so it must stay a valid identifier and
        // unique.
        return std::string(info.param.szName);
    });

// A marker that cannot be created is logged; the answer still stands.
TEST(DualHead, MarkerFailureLoggedAnswerStands)
{
    // The negative marker cannot be created, yet the settings' "no" is still returned and only a
    // log line records the failure.
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.WriteFile(kDefaultsConf, "support_dual_head=\"no\"\n");
    EXPECT_EQ(Inside(a,
                     [] {
                         // A dangling link into a missing directory: not a marker,
                         // and nothing can be created through it.
                         if (symlink("/nonexistent/dir/marker", kNotDh) != 0)
                             return std::string("!");
                         // The answer comes from the settings file, because the dangling link is
                         // not accepted as a marker.
                         return N(VLIBCConfSupportDualHead());
                     }),
              "0");
    // Logged searches the appliance's log for the text, including the marker path.
    EXPECT_TRUE(Logged(a, "Failed to touch '/tmp/.not.dualhead'"));
}

// Row of the high-availability table: support_ha in the defaults, runha in the settings, a preset
// in /tmp, the active-role marker, and the expected answers.
struct HaCase {
    const char *szName;
    const char *szSupportHa;  // nullptr: absent
    const char *szRunHa;
    int preset;  // 0 none, 1 ".ha.running" file, 2 ".ha.running" dir, 3 ".ha.not.running" file,
                 // 4 ".ha.running" a link to a regular file
    bool blActiveMarker;
    int running;
    int active;
    bool blNegativeAfter;
};

class HighAvailability : public ::testing::TestWithParam<HaCase> {};

// HAIsRunning is called twice so that the second answer, given after the first may have left a
// marker, must match the first.
TEST_P(HighAvailability, RunningAndActive)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const HaCase &c = GetParam();
    Appliance a;
    // A null value writes an empty file, so the key is absent.
    a.WriteFile(kDefaultsConf,
                c.szSupportHa ? std::string("support_ha=\"") + c.szSupportHa + "\"\n" : "");
    a.WriteFile(kConf, c.szRunHa ? std::string("runha=\"") + c.szRunHa + "\"\n" : "");
    if (c.preset == 1) a.WriteFile("/tmp/.ha.running", "");
    if (c.preset == 2) a.MakeDir("/tmp/.ha.running");
    if (c.preset == 3) a.WriteFile("/tmp/.ha.not.running", "");
    if (c.preset == 4) a.Symlink(kConf, "/tmp/.ha.running");
    // Going by the rows, this marker makes VEXAHAIsActive 1 only when HAIsRunning is 1:
    // RunhaAbsent has the marker and still gets 0.
    if (c.blActiveMarker) a.WriteFile("/tmp/ha_role_active", "");

    EXPECT_EQ(Inside(a, [] { return N(HAIsRunning()) + N(HAIsRunning()) + N(VEXAHAIsActive()); }),
              N(c.running) + N(c.running) + N(c.active));
    // In every row the negative marker exists afterwards exactly when running is 0, whether the
    // query made it or the preset did.
    EXPECT_EQ(a.Exists("/tmp/.ha.not.running"), c.blNegativeAfter);
    // The positive marker belongs to the service, never to these queries.
    EXPECT_EQ(a.Exists("/tmp/.ha.running"), c.preset == 1 || c.preset == 2 || c.preset == 4);
}

// RunningMarker has no settings at all, yet a regular-file marker alone gives running 1; a
// directory or a link at that name gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, HighAvailability,
    ::testing::Values(HaCase{"BothYesNoMarker", "yes", "yes", 0, false, 1, 0, false},
                      HaCase{"BothYesActive", "YES", "yes", 0, true, 1, 1, false},
                      HaCase{"RunhaAbsent", "yes", nullptr, 0, true, 0, 0, true},
                      HaCase{"NotSupported", "no", "yes", 0, false, 0, 0, true},
                      HaCase{"RunningMarker", nullptr, nullptr, 1, true, 1, 1, false},
                      HaCase{"RunningMarkerMustBeFile", nullptr, nullptr, 2, true, 0, 0, true},
                      HaCase{"RunningMarkerNotFollowed", nullptr, nullptr, 4, true, 0, 0, true},
                      HaCase{"NegativeMarkerWins", "yes", "yes", 3, true, 0, 0, true}),
    [](const ::testing::TestParamInfo<HaCase> &info) { return std::string(info.param.szName); });

// The negative answer sticks until its marker is removed.
TEST(HighAvailabilityMarker, NegativeAnswerRemembered)
{
    // An empty settings file gives 0 and leaves the negative marker, which then outweighs
    // runha="yes" in the next process until it is removed.
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.WriteFile(kDefaultsConf, "support_ha=\"yes\"\n");
    a.WriteFile(kConf, "");
    EXPECT_EQ(Inside(a, [] { return N(HAIsRunning()); }), "0");
    a.WriteFile(kConf, "runha=\"yes\"\n");
    EXPECT_EQ(Inside(a, [] { return N(HAIsRunning()); }), "0");
    a.Remove("/tmp/.ha.not.running");
    EXPECT_EQ(Inside(a, [] { return N(HAIsRunning()); }), "1");
}

// Quotes around the value are optional, but the value must be exactly yes in any case: a trailing
// blank, an extra letter, a single "y", an empty value, a missing key or a null key all give 0.
TEST(DefaultSwitches, YesIgnoringAsciiCase)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.WriteFile(kDefaultsConf,
                "lower=yes\nupper=\"YES\"\nmixed=Yes\nblank=\"yes \"\npadded=\"yes  \"\n"
                "no=no\nempty=\"\"\nlonger=yess\nshort=y\nbare=\n");
    struct {
        const char *szKey;
        int answer;
    } const cases[] = {{"lower", 1},  {"upper", 1}, {"mixed", 1},  {"blank", 0},
                       {"padded", 0}, {"no", 0},    {"empty", 0},  {"longer", 0},
                       {"short", 0},  {"bare", 0},  {"absent", 0}, {nullptr, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szKey ? c.szKey : "(null)");
        // Each key is queried in its own child, so the per-process cache of one query cannot
        // answer another.
        EXPECT_EQ(Inside(a, [&] { return N(VLIBCConfDefaultKeyIsYes(c.szKey)); }), N(c.answer));
    }
}

// The first child caches all three switches, so rewriting the file changes none of its answers.
// supportuart2="YES" gives 0 because that key is compared case-sensitively. A new child sees only
// the rewritten file, so these switches leave no marker behind.
TEST(DefaultSwitches, CachedPerProcess)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.WriteFile(kDefaultsConf, "minibay=\"YES\"\nsupportraid=yes\nsupportuart2=\"YES\"\n");
    EXPECT_EQ(Inside(a,
                     [] {
                         std::string first = N(VLIBCConfIsMinibay()) + N(VLIBCConfSupportRaid()) +
                                             N(VLIBCConfSupportUart2());
                         Put(kDefaultsConf, "minibay=no\nsupportraid=no\nsupportuart2=yes\n");
                         return first + " " + N(VLIBCConfIsMinibay()) + N(VLIBCConfSupportRaid()) +
                                N(VLIBCConfSupportUart2());
                     }),
              "110 110");  // supportuart2 compares case-sensitively
    EXPECT_EQ(Inside(a,
                     [] {
                         return N(VLIBCConfIsMinibay()) + N(VLIBCConfSupportRaid()) +
                                N(VLIBCConfSupportUart2());
                     }),
              "001");
}

// kind 0 calls VEXAGetSerial, kind 1 VEXAGetCustomSerial, and any other kind goes to
// VEXAInfoGetSerialNumber with that kind.
struct SerialCase {
    const char *szName;
    const char *szFile;  // content of vexa_serial; nullptr: file missing
    int kind;
    bool blNullBuffer;
    int cbBuf;
    std::string expected;  // "<ret>|<buffer>|<code>", code 0 when none recorded
};

class Serial : public ::testing::TestWithParam<SerialCase> {};

TEST_P(Serial, ReadsKernelValue)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const SerialCase &c = GetParam();
    Appliance a;
    EXPECT_EQ(Inside(a,
                     [&] {
                         // Only kind 1 reads the custom file; the UnknownKind row writes the plain
                         // serial file and still gets -1.
                         const char *szPath = c.kind == 1 ? "/proc/sys/kernel/vexa_custom_serial"
                                                          : "/proc/sys/kernel/vexa_serial";
                         if (c.szFile) {
                             if (!Put(szPath, c.szFile)) return std::string("!");
                         } else {
                             (void)unlink(szPath);
                         }
                         char buf[64];
                         // Bytes the call never writes stay '#', so the text shows how far it
                         // wrote.
                         memset(buf, '#', sizeof(buf));
                         // Clears the recorded error so the code printed afterwards comes from
                         // this call alone.
                         VLIBCErrSet(0, "", 0);
                         int ret =
                             c.kind == 1
                                 ? VEXAGetCustomSerial(c.blNullBuffer ? nullptr : buf, c.cbBuf)
                             : c.kind == 0 ? VEXAGetSerial(c.blNullBuffer ? nullptr : buf, c.cbBuf)
                                           : VEXAInfoGetSerialNumber(buf, c.cbBuf, c.kind);
                         // Everything the call may touch, up to the first NUL
                         // or the buffer's end ("#" where it did not write).
                         std::string text;
                         // strnlen stops at cbBuf, so a buffer without a NUL shows all of its
                         // cbBuf bytes, as in the 36 '#' of CustomMissing.
                         if (!c.blNullBuffer && c.cbBuf > 0) {
                             size_t cch = strnlen(buf, (size_t)c.cbBuf);
                             text.assign(buf, cch);
                             // An empty string is accepted only if every byte up to cbBuf is zero,
                             // so an empty result must come from a cleared buffer.
                             if (cch == 0) {
                                 for (int i = 0; i < c.cbBuf; ++i)
                                     if (buf[i] != '\0') text = "<not zeroed>";
                             }
                         }
                         char code[16];
                         // Formatted like the result codes elsewhere in the tests, e.g. 0x0D00.
                         snprintf(code, sizeof(code), "0x%04X", VLIBCErrGet());
                         return N(ret) + "|" + text + "|" + code;
                     }),
              c.expected);
}

// Nine bytes hold the 8-character serial plus its NUL, but eight bytes return 0 with an empty,
// zeroed buffer and code 0x0D00. A 40-character file yields its first 35 characters. Failures for
// the custom kind and for an unknown kind leave the buffer untouched and record no code.
INSTANTIATE_TEST_SUITE_P(
    Cases, Serial,
    ::testing::Values(SerialCase{"LineFeedRemoved", "1234ABCD\n", 0, false, 36,
                                 "0|1234ABCD|0x0000"},
                      SerialCase{"NoLineFeed", "1234ABCD", 0, false, 36, "0|1234ABCD|0x0000"},
                      SerialCase{"OnlyOneLineFeedRemoved", "12\n\n", 0, false, 36, "0|12\n|0x0000"},
                      SerialCase{"JustFits", "1234ABCD\n", 0, false, 9, "0|1234ABCD|0x0000"},
                      // Success with an empty buffer: callers treat that as no serial.
                      SerialCase{"BufferOfSerialLength", "1234ABCD\n", 0, false, 8, "0||0x0D00"},
                      SerialCase{"ReadsAtMost35Bytes", "0123456789012345678901234567890123456789",
                                 0, false, 36, "0|01234567890123456789012345678901234|0x0000"},
                      SerialCase{"Custom", "CUSTOM-1\n", 1, false, 36, "0|CUSTOM-1|0x0000"},
                      SerialCase{"CustomMissing", nullptr, 1, false, 36,
                                 "-1|########################"
                                 "############|0x0000"},
                      SerialCase{"NullBuffer", "1234ABCD\n", 0, true, 36, "-1||0x0D00"},
                      SerialCase{"ZeroSize", "1234ABCD\n", 0, false, 0, "-1||0x0D00"},
                      SerialCase{"UnknownKind", "1234ABCD\n", 2, false, 36,
                                 "-1|####################################|0x0000"}),
    [](const ::testing::TestParamInfo<SerialCase> &info) {
        return std::string(info.param.szName);
    });

struct RoleCase {
    const char *szName;
    // The joined setting is read from kConf; the other three fields fill the package file.
    const char *szJoin;       // "join_orvane_cms"; nullptr: absent
    bool blPackage;           // package configuration file present
    const char *szGlusterId;  // nullptr: absent
    const char *szRole;       // nullptr: absent
    // The three answers joined by single spaces, in the order the lambda below calls them.
    const char *szExpected;   // "RoleGet HasRoleBit1 RoleCheck(2)"
};

class GlusterRole : public ::testing::TestWithParam<RoleCase> {};

TEST_P(GlusterRole, RoleAndChecks)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const RoleCase &c = GetParam();
    Appliance a;
    a.WriteFile(kConf, c.szJoin ? std::string("join_orvane_cms=\"") + c.szJoin + "\"\n" : "");
    if (c.blPackage) {
        std::string conf;
        if (c.szGlusterId) conf += std::string("gluster_id=\"") + c.szGlusterId + "\"\n";
        if (c.szRole) conf += std::string("role=\"") + c.szRole + "\"\n";
        // Made one level at a time, parents first, before the file is written into the deepest
        // directory.
        a.MakeDir("/var/packages");
        a.MakeDir("/var/packages/PoolFsMgmt");
        a.MakeDir("/var/packages/PoolFsMgmt/etc");
        a.WriteFile(kGlusterConf, conf);
    }
    EXPECT_EQ(Inside(a,
                     [] {
                         return N(VEXAGlusterRoleGet()) + " " + N(VEXAGlusterHasRoleBit1()) + " " +
                                N(VEXAGlusterRoleCheck(2));
                     }),
              c.szExpected);
}

// Going by the rows, roles run from 1 to 15 and anything else is 0, with leading digits parsed
// ("3x" gives 3). HasRoleBit1 follows bit 1 and RoleCheck(2) follows bit 2: 15 sets both, 2 only
// the second. Both checks also need the join setting and a gluster_id, while RoleGet reads the
// package without them (JoinAbsent gives 1 0 0).
INSTANTIATE_TEST_SUITE_P(
    Cases, GlusterRole,
    ::testing::Values(RoleCase{"Role1", "yes", true, "g1", "1", "1 1 0"},
                      RoleCase{"Role2", "yes", true, "g1", "2", "2 0 1"},
                      RoleCase{"Role15", "YES", true, "g1", "15", "15 1 1"},
                      RoleCase{"Role16IsNone", "yes", true, "g1", "16", "0 0 0"},
                      RoleCase{"Role0IsNone", "yes", true, "g1", "0", "0 0 0"},
                      RoleCase{"NotANumber", "yes", true, "g1", "abc", "0 0 0"},
                      RoleCase{"LeadingDigits", "yes", true, "g1", "3x", "3 1 1"},
                      RoleCase{"EmptyRole", "yes", true, "g1", "", "0 0 0"},
                      RoleCase{"RoleAbsent", "yes", true, "g1", nullptr, "0 0 0"},
                      // Too long for the role's 8-byte buffer: the read failure is passed on.
                      RoleCase{"RoleUnreadable", "yes", true, "g1", "123456789", "-1 -1 -1"},
                      RoleCase{"NoClusterId", "yes", true, nullptr, "1", "1 0 0"},
                      RoleCase{"PackageMissing", "yes", false, nullptr, nullptr, "0 0 0"},
                      // Not joined: the package file is not even read (its failure would show).
                      RoleCase{"NotJoined", "no", true, "g1", "123456789", "-1 0 0"},
                      RoleCase{"JoinAbsent", nullptr, true, "g1", "1", "1 0 0"}),
    [](const ::testing::TestParamInfo<RoleCase> &info) { return std::string(info.param.szName); });

// A null key returns -1 and logs "Bad Parameter"; a missing package file returns 0 and leaves the
// caller's buffer as it was.
TEST(GlusterConf, NullKeyAndMissingPackage)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    EXPECT_EQ(Inside(a,
                     [] {
                         char buf[8] = "keep";
                         int nullKey = VEXAGlusterConfGet(nullptr, buf, sizeof(buf));
                         int missing = VEXAGlusterConfGet("role", buf, sizeof(buf));
                         return N(nullKey) + " " + N(missing) + " " + buf;
                     }),
              "-1 0 keep");
    EXPECT_TRUE(Logged(a, "Bad Parameter"));
}

}  // namespace
