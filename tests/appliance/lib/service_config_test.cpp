// Service configuration on the simulated appliance: the registry over the
// default layer's directory (with quarantine of invalid descriptions), the
// merged view of the three layers, the yes/no queries, and list changes that
// rewrite only their own layer file.
//
// Test bodies run inside the appliance and answer with a short text that
// the test compares.
#include <json-c/json.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appliance.h"
#include "appliance_test.h"
#include "vexasdk.h"
#include "vlib_holders.h"

namespace {

using namespace appltest;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The default layer is the directory that enumeration scans, and it has an "error" subdirectory
// that invalid descriptions are moved into. The override and runtime layers hold partial objects
// merged over it under the same file name, for example svc.cfg for service "svc". The trailing
// slashes let callers append a file name directly.
const std::string kDefaultDir = "/usr/vexa/etc/vexaservice.d/";
const std::string kOverrideDir = "/usr/vexa/etc/vexaservice.override/";
const std::string kRuntimeDir = "/run/vexaservice/service/";

// A valid default-layer description with `extra` members at the top level.
std::string ServiceFile(const std::string &autoStart = "yes", const std::string &extra = "")
{
    // autoStart is pasted in without escaping. The init_job_map with a non-empty upstart array
    // covers both required keys, so ServiceFile("no") gives {"auto_start": "no", "init_job_map":
    // {"upstart": ["job"]}}, which passes validation.
    std::string text =
        R"({"auto_start": ")" + autoStart + R"(", "init_job_map": {"upstart": ["job"]})";
    // extra must already be member text such as "\"k\": 1". It goes after a comma and before the
    // closing brace, so an empty extra leaves just the two required members.
    if (!extra.empty()) text += ", " + extra;
    return text + "}";
}

// "a,b,c" of a list; "ERR" when the call failed.
std::string Joined(int rc, const VLIBSzList *pList)
{
    // A failed call and a missing list both collapse to "ERR". A successful empty list yields "",
    // and the tests rely on that difference, as in "share=".
    if (rc < 0 || !pList) return "ERR";
    std::string text;
    // Items are joined in list order, so callers sort directory results first to get a stable
    // comparison.
    for (int i = 0; i < pList->nItem; ++i) {
        if (i) text += ",";
        text += VLIBCSzListGet(pList, i);
    }
    return text;
}

// The strings of pObj[key] (nested under `parent` when given) as "a,b"; "-"
// when the key is absent.
std::string ArrayText(const std::string &json, const char *szParent, const char *szKey)
{
    // Text that does not parse gives "NOT-JSON", so it cannot be mistaken for "-" or a real list.
    json_object *pRoot = json_tokener_parse(json.c_str());
    if (!pRoot) return "NOT-JSON";
    json_object *pHolder = pRoot, *pArray = nullptr;
    std::string text = "-";
    // When szParent is given, pHolder is replaced by the nested object. If the parent or the key
    // is missing, text stays "-". An empty array gives "", so a removed key and an emptied list
    // look different.
    if ((!szParent || json_object_object_get_ex(pRoot, szParent, &pHolder)) &&
        json_object_object_get_ex(pHolder, szKey, &pArray)) {
        text.clear();
        for (size_t i = 0; i < json_object_array_length(pArray); ++i) {
            if (i) text += ",";
            text += json_object_get_string(json_object_array_get_idx(pArray, i));
        }
    }
    // Releasing the root frees the whole tree, including pArray and its strings. The loop has
    // already copied them into text, so this must come after it.
    json_object_put(pRoot);
    return text;
}

// The fixture adds nothing. Every test first calls APPLTEST_REQUIRE_APPLIANCE and then reaches the
// appliance through appl().
class ServiceConfig : public appltest::ApplianceTest {};

// ---------------------------------------------------------------------------
// Validation messages: each violation names its key, then the file.
// ---------------------------------------------------------------------------

struct MessageCase {
    // name labels the SCOPED_TRACE output and also selects the special handling of "NotJson"
    // below.
    const char *name;
    std::string content;
    const char *message;  // "" for a valid file
};

TEST_F(ServiceConfig, ValidationLogsTheFirstViolation)
{
    APPLTEST_REQUIRE_APPLIANCE();
    // Each invalid case holds exactly one violation. "Valid" carries an unknown key "x" and
    // is_package, so extra keys are accepted. A non-object init_job_map is reported as a wrong
    // type, while a non-object required_resource gets the "not a json type object" message.
    const MessageCase cases[] = {
        {"Valid", ServiceFile("yes", R"("is_package": "yes", "x": 1)"), ""},
        {"AutoStartMissing", R"({"init_job_map": {"upstart": ["j"]}})",
         "required key [auto_start] not exist"},
        {"InitJobMapMissing", R"({"auto_start": "yes"})", "required key [init_job_map] not exist"},
        {"UpstartEmpty", R"({"auto_start": "yes", "init_job_map": {"upstart": []}})",
         "[upstart] json array is empty"},
        {"OptionalArrayEmpty", ServiceFile("yes", R"("firewall_section_map": [])"),
         "[firewall_section_map] json array is empty"},
        {"WrongType", ServiceFile("yes", R"("stop_hook": ["x"])"),
         "[stop_hook] json type is not correct"},
        {"ParentNotObject", ServiceFile("yes", R"("required_resource": "v")"),
         "[required_resource] is not a json type object"},
        {"InitJobMapNotObject", R"({"auto_start": "yes", "init_job_map": "j"})",
         "[init_job_map] json type is not correct"},
        {"NotJson", "auto_start: yes\n", "is not a json format file."},
    };
    const std::string path = kDefaultDir + "check.cfg";
    for (const MessageCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case rewrites the same path. The syslog is cleared after the write, so only
        // messages from this validation are counted.
        appl().WriteFile(path, c.content);
        appl().ClearSyslog();
        std::string out = Inside(appl(), [&] {
            int rc = VEXAServiceCfgValidate(path.c_str());
            // The error code is read only when rc is nonzero, so a valid file gives "0 0", not a
            // leftover error value.
            return std::to_string(rc) + " " + std::to_string(rc ? VLIBCErrGet() : 0);
        });
        std::string logs = SyslogText(appl());
        // An empty expected message marks the valid case, which must produce no log output at all.
        if (!*c.message) {
            EXPECT_EQ("0 0", out);
            EXPECT_EQ("", logs);
            continue;
        }
        EXPECT_EQ("-1 " + std::to_string(VLIB_ERR_BAD_FORMAT), out);
        EXPECT_THAT(logs, HasSubstr(c.message));
        // A file that is not JSON fails before the key checks, so it gets only its format message
        // and no "CheckFromat failed" line (spelled as logged).
        if (std::string(c.name) != "NotJson") {
            EXPECT_THAT(logs, HasSubstr("[" + path + "] CheckFromat failed"));
        }
        // One violation ends the check: exactly one cause is named.
        EXPECT_EQ(2u - (std::string(c.name) == "NotJson"), appl().Syslog().size()) << logs;
    }
}

// ---------------------------------------------------------------------------
// The registry quarantines invalid descriptions and lists the valid ones.
// ---------------------------------------------------------------------------

TEST_F(ServiceConfig, EnumerationQuarantinesInvalidFilesAndListsNames)
{
    APPLTEST_REQUIRE_APPLIANCE();
    // The fixtures are two valid descriptions, one missing init_job_map, a non-.cfg file and a
    // directory named like a description. Only broken.cfg should be quarantined.
    appl().WriteFile(kDefaultDir + "nfs.cfg", ServiceFile());
    appl().WriteFile(kDefaultDir + "web-dav.cfg", ServiceFile("no"));
    appl().WriteFile(kDefaultDir + "broken.cfg", R"({"auto_start": "yes"})");
    appl().WriteFile(kDefaultDir + "notes.txt", "not a description\n");
    appl().MakeDir(kDefaultDir + "dir.cfg");

    // Names come back without the ".cfg" suffix. Sorting makes the comparison independent of
    // directory order.
    std::string out = Inside(appl(), [] {
        vlib::SzListHolder names(VLIBCSzListAlloc(256));
        int rc = VEXAServiceEnum(names.ref());
        VLIBCSzListSort(names.get(), SZLIST_SORTED);
        return Joined(rc, names.get());
    });
    EXPECT_EQ("nfs,web-dav", out);
    EXPECT_FALSE(appl().Exists(kDefaultDir + "broken.cfg"));
    // The quarantined file keeps its exact content under error/.
    EXPECT_EQ(R"({"auto_start": "yes"})", appl().ReadFile(kDefaultDir + "error/broken.cfg"));
    EXPECT_TRUE(appl().Exists(kDefaultDir + "notes.txt")) << "only *.cfg files are judged";
    // A directory with a .cfg name is neither listed nor moved.
    EXPECT_TRUE(appl().Exists(kDefaultDir + "dir.cfg"));

    // The full-path form, now that nothing invalid is left: no quarantine
    // attempt, so no message about the error directory.
    appl().ClearSyslog();
    // VEXAServiceCfgEnum returns full paths of the valid descriptions instead of bare names.
    out = Inside(appl(), [] {
        vlib::SzListHolder paths(VLIBCSzListAlloc(256));
        int rc = VEXAServiceCfgEnum(paths.ref());
        VLIBCSzListSort(paths.get(), SZLIST_SORTED);
        return Joined(rc, paths.get());
    });
    EXPECT_EQ(kDefaultDir + "nfs.cfg," + kDefaultDir + "web-dav.cfg", out);
    EXPECT_THAT(SyslogText(appl()), Not(HasSubstr("Failed to mkdir")));

    // A second invalid file: the error directory exists already, which is
    // logged, and the file still moves.
    appl().WriteFile(kDefaultDir + "late.cfg", "[]");
    appl().ClearSyslog();
    out = Inside(appl(), [] {
        vlib::SzListHolder names(VLIBCSzListAlloc(256));
        int rc = VEXAServiceEnum(names.ref());
        VLIBCSzListSort(names.get(), SZLIST_SORTED);
        return Joined(rc, names.get());
    });
    EXPECT_EQ("nfs,web-dav", out);
    EXPECT_EQ("[]", appl().ReadFile(kDefaultDir + "error/late.cfg"));
    // errno 17 is EEXIST on Linux. The mkdir of the existing error directory fails and is logged,
    // and the move above still happened.
    EXPECT_THAT(SyslogText(appl()),
                HasSubstr("Failed to mkdir [" + kDefaultDir + "error] errno=17/"));
}

TEST_F(ServiceConfig, EnumerationWithoutTheDirectoryFails)
{
    APPLTEST_REQUIRE_APPLIANCE();
    // Nothing is written first, and the test expects Joined's "ERR", meaning a negative rc or no
    // list.
    std::string out = Inside(appl(), [] {
        vlib::SzListHolder names(VLIBCSzListAlloc(256));
        return Joined(VEXAServiceEnum(names.ref()), names.get());
    });
    EXPECT_EQ("ERR", out);
}

// ---------------------------------------------------------------------------
// Merged view: default < override < runtime, key by key.
// ---------------------------------------------------------------------------

struct RunStateCase {
    // Case label for SCOPED_TRACE.
    const char *name;
    std::string defaults;   // default layer
    std::string override_;  // "" for none
    std::string runtime;    // "" for none
    const char *expected;   // "<RunKeyGet result> <state> <IsEnabled>"
};

TEST_F(ServiceConfig, RunStateFollowsLayerPrecedence)
{
    APPLTEST_REQUIRE_APPLIANCE();
    // The expected states are 1 for yes, 2 for no and 3 for pause, and "yes" and "pause" match
    // case-insensitively. A pause key gives 3 even while auto_start is "yes". IsEnabled is 1 for
    // yes and pause and 0 otherwise. Failures, including a default lacking init_job_map, give rc
    // -1 and leave state 0.
    const RunStateCase cases[] = {
        {"DefaultYes", ServiceFile("yes"), "", "", "0 1 1"},
        {"CapitalYes", ServiceFile("YES"), "", "", "0 1 1"},
        {"OverrideNo", ServiceFile("yes"), R"({"auto_start": "no"})", "", "0 2 0"},
        {"RuntimeBeatsOverride", ServiceFile("yes"), R"({"auto_start": "no"})",
         R"({"auto_start": "yes"})", "0 1 1"},
        {"PausedByKey", ServiceFile("yes"), R"({"pause": "Yes"})", "", "0 3 1"},
        {"PauseValue", ServiceFile("no"), "", R"({"auto_start": "pause"})", "0 3 1"},
        {"UnknownValue", ServiceFile("yes"), R"({"auto_start": "maybe"})", "", "-1 0 0"},
        {"NotAString", ServiceFile("yes"), "", R"({"auto_start": 1})", "-1 0 0"},
        {"InvalidDefault", R"({"auto_start": "yes"})", "", "", "-1 0 0"},
    };
    for (const RunStateCase &c : cases) {
        SCOPED_TRACE(c.name);
        appl().WriteFile(kDefaultDir + "svc.cfg", c.defaults);
        // Both upper layers are removed before each case, so one case's override or runtime file
        // cannot decide the next.
        appl().Remove(kOverrideDir + "svc.cfg");
        appl().Remove(kRuntimeDir + "svc.cfg");
        if (!c.override_.empty()) appl().WriteFile(kOverrideDir + "svc.cfg", c.override_);
        if (!c.runtime.empty()) appl().WriteFile(kRuntimeDir + "svc.cfg", c.runtime);
        std::string out = Inside(appl(), [] {
            // state starts at 0, so a failed lookup that never writes it shows as 0.
            int state = 0;
            int rc = VEXAServiceCfgRunKeyGet("svc", &state);
            return std::to_string(rc) + " " + std::to_string(state) + " " +
                   std::to_string(VEXAServiceIsEnabled("svc"));
        });
        EXPECT_EQ(c.expected, out);
    }
}

TEST_F(ServiceConfig, IsPackageOnlyForExactlyYes)
{
    APPLTEST_REQUIRE_APPLIANCE();
    appl().WriteFile(kDefaultDir + "pkg.cfg", ServiceFile("yes", R"("is_package": "yes")"));
    appl().WriteFile(kDefaultDir + "caps.cfg", ServiceFile("yes", R"("is_package": "Yes")"));
    appl().WriteFile(kDefaultDir + "sys.cfg", ServiceFile());
    appl().WriteFile(kDefaultDir + "late.cfg", ServiceFile());
    // A package flag may come from a later layer too.
    appl().WriteFile(kRuntimeDir + "late.cfg", R"({"is_package": "yes"})");
    std::string out = Inside(appl(), [] {
        std::string text;
        for (const char *sz : {"pkg", "caps", "sys", "late", "missing"})
            text += std::to_string(VEXAServiceIsPackage(sz));
        return text;
    });
    // Reading the digits in order: "pkg" is 1. "caps" is 0 because is_package compares
    // case-sensitively, unlike auto_start. "sys" has no key. "late" gets its flag from the runtime
    // layer. "missing" has no files at all.
    EXPECT_EQ("10010", out);
}

TEST_F(ServiceConfig, StringValuesOfTheMergedView)
{
    APPLTEST_REQUIRE_APPLIANCE();
    appl().WriteFile(kDefaultDir + "svc.cfg",
                     ServiceFile("yes", R"("display_name": "Network File Service", "n": 4)"));
    appl().WriteFile(kOverrideDir + "svc.cfg", R"({"display_name": "NFS"})");
    std::string out = Inside(appl(), [] {
        // The 8-byte buffer fits "NFS" from the override. The truncation check below passes 3
        // explicitly.
        char szBuf[8];
        std::string text;
        int rc = VEXAServiceCfgStringValueGet("svc", "display_name", szBuf, sizeof(szBuf));
        text += std::to_string(rc) + ":" + szBuf;
        rc = VEXAServiceCfgStringValueGet("svc", "service_name", szBuf, sizeof(szBuf));
        // An absent key returns 0. The buffer is not printed here because its content after this
        // call is not checked.
        text += " " + std::to_string(rc);
        rc = VEXAServiceCfgStringValueGet("svc", "n", szBuf, sizeof(szBuf));
        text += " " + std::to_string(rc) + ":" + std::to_string(VLIBCErrGet());
        // Cut at the buffer's end.
        rc = VEXAServiceCfgStringValueGet("svc", "auto_start", szBuf, 3);
        text += std::string(" ") + std::to_string(rc) + ":" + szBuf;
        return text;
    });
    // The expected text reads: found with the override's value, absent, a non-string value failing
    // with a bad-format error, then the truncated value.
    EXPECT_EQ("1:NFS 0 -1:" + std::to_string(VLIB_ERR_BAD_FORMAT) + " 1:ye", out);
}

TEST_F(ServiceConfig, NonObjectOverrideIsDeletedOnRead)
{
    APPLTEST_REQUIRE_APPLIANCE();
    appl().WriteFile(kDefaultDir + "svc.cfg", ServiceFile("yes"));
    appl().WriteFile(kOverrideDir + "svc.cfg", R"(["auto_start", "no"])");
    std::string out = Inside(appl(), [] {
        // A layer file holding an array returns null, deletes the file and logs "type [1]" for the
        // override layer.
        json_object *pLayer = VEXAServiceCfgLayerGet("svc", VEXA_SERVICE_LAYER_OVERRIDE);
        std::string text = pLayer ? "object" : "null";
        // The caller owns the returned object and must release it.
        if (pLayer) json_object_put(pLayer);
        // The merged view skips the broken layer: the default still counts.
        return text + " " + std::to_string(VEXAServiceIsEnabled("svc"));
    });
    EXPECT_EQ("null 1", out);
    EXPECT_FALSE(appl().Exists(kOverrideDir + "svc.cfg"));
    EXPECT_THAT(
        SyslogText(appl()),
        HasSubstr("Incorrect object format on service [svc] type [1] config, remove file [" +
                  kOverrideDir + "svc.cfg]"));

    // Unparsable text is treated as empty and left for the next write.
    appl().WriteFile(kRuntimeDir + "svc.cfg", "{not json");
    out = Inside(appl(), [] {
        json_object *pLayer = VEXAServiceCfgLayerGet("svc", VEXA_SERVICE_LAYER_RUNTIME);
        std::string text = pLayer ? json_object_to_json_string(pLayer) : "null";
        if (pLayer) json_object_put(pLayer);
        return text;
    });
    EXPECT_EQ("{ }", out);
    EXPECT_EQ("{not json", appl().ReadFile(kRuntimeDir + "svc.cfg"));
}

// ---------------------------------------------------------------------------
// Lists: read from the merged view, written to their own layer only.
// ---------------------------------------------------------------------------

TEST_F(ServiceConfig, CustomReasonsAreWrittenToTheRuntimeLayerOnly)
{
    APPLTEST_REQUIRE_APPLIANCE();
    // The default keeps "custom" inside required_resource, while the runtime layer keeps it at the
    // top level. The merged read returns the runtime's list.
    const std::string defaults = ServiceFile(
        "yes", R"("required_resource": {"custom": ["orvane-upgrade", "keep"], "volume": ["v1"]})");
    appl().WriteFile(kDefaultDir + "svc.cfg", defaults);
    appl().WriteFile(kRuntimeDir + "svc.cfg",
                     R"({"custom": ["orvane-upgrade", "other"], "pause": "no"})");

    std::string out = Inside(appl(), [] {
        vlib::SzListHolder list(VLIBCSzListAlloc(256));
        int rc = VEXAServiceCfgConfigInfoGet("svc", VEXA_SERVICE_INFO_CUSTOM, list.ref());
        std::string text = Joined(rc, list.get());
        // Dropping item 0 leaves only "other", which is written back to the runtime layer alone.
        VLIBCSzListRemove(list.get(), 0);
        rc = VEXAServiceCfgConfigInfoSet("svc", VEXA_SERVICE_INFO_CUSTOM, list.get());
        return text + " " + std::to_string(rc);
    });
    EXPECT_EQ("orvane-upgrade,other 0", out);

    const std::string runtime = appl().ReadFile(kRuntimeDir + "svc.cfg");
    EXPECT_EQ("other", ArrayText(runtime, nullptr, "custom"));
    EXPECT_THAT(runtime, HasSubstr(R"("pause")")) << "other keys of the layer stay";
    EXPECT_EQ(defaults, appl().ReadFile(kDefaultDir + "svc.cfg"));
    EXPECT_FALSE(appl().Exists(kOverrideDir + "svc.cfg"));
    struct stat st;
    // HostPath maps the appliance path to the host so stat runs on the host. Masking with 07777
    // strips the file-type bits, leaving the permissions to compare with 0644.
    ASSERT_EQ(0, stat(appl().HostPath(kRuntimeDir + "svc.cfg").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    // Nothing but the layer file in the layer directory.
    std::string listing = Inside(appl(), [] {
        vlib::SzListHolder names(VLIBCSzListAlloc(256));
        return Joined(VLIBCFileEnumDir("/run/vexaservice/service", nullptr, names.ref(), 0),
                      names.get());
    });
    EXPECT_EQ("svc.cfg", listing);
}

TEST_F(ServiceConfig, OverrideListsAndEmptyListRemovesTheKey)
{
    APPLTEST_REQUIRE_APPLIANCE();
    // The default has volume and share under required_resource, plus a top-level
    // required_vexaservice, so each list kind has a default value to be replaced or restored.
    appl().WriteFile(kDefaultDir + "svc.cfg",
                     ServiceFile("yes", R"("required_resource": {"volume": ["v1"], "share": ["s1"]},
                                         "required_vexaservice": ["a"])"));
    // The override's "required_resource" is no object: it is replaced.
    appl().WriteFile(kOverrideDir + "svc.cfg", R"({"required_resource": 5, "display_name": "S"})");

    std::string out = Inside(appl(), [] {
        vlib::SzListHolder list(VLIBCSzListAlloc(256));
        // The same v2,v3 list is written as volumes, which go under required_resource, and as
        // required services, which go to top-level required_vexaservice.
        VLIBCSzListPush(list.ref(), "v2");
        VLIBCSzListPush(list.ref(), "v3");
        std::string text = std::to_string(
            VEXAServiceCfgConfigInfoSet("svc", VEXA_SERVICE_INFO_VOLUME, list.get()));
        text += " " + std::to_string(VEXAServiceCfgConfigInfoSet("svc", VEXA_SERVICE_INFO_REQUIRED,
                                                                 list.get()));
        // Merged: the override's whole "required_resource" replaces the
        // default's, so "share" is gone from the view.
        VLIBCSzListClear(list.get());
        int rc = VEXAServiceCfgConfigInfoGet("svc", VEXA_SERVICE_INFO_VOLUME, list.ref());
        text += " vol=" + Joined(rc, list.get());
        VLIBCSzListClear(list.get());
        rc = VEXAServiceCfgConfigInfoGet("svc", VEXA_SERVICE_INFO_SHARE, list.ref());
        text += " share=" + Joined(rc, list.get());
        return text;
    });
    // A successful read of a list that is absent from the merged view yields "", not "ERR".
    EXPECT_EQ("0 0 vol=v2,v3 share=", out);
    std::string over = appl().ReadFile(kOverrideDir + "svc.cfg");
    // The non-object 5 was replaced by an object holding only volume, and display_name survives
    // the rewrite.
    EXPECT_EQ("v2,v3", ArrayText(over, "required_resource", "volume"));
    EXPECT_EQ("v2,v3", ArrayText(over, nullptr, "required_vexaservice"));
    EXPECT_THAT(over, HasSubstr(R"("display_name")"));

    out = Inside(appl(), [] {
        vlib::SzListHolder empty(VLIBCSzListAlloc(256));
        // An empty list and a null list both remove the key from the override rather than writing
        // an empty array.
        std::string text = std::to_string(
            VEXAServiceCfgConfigInfoSet("svc", VEXA_SERVICE_INFO_REQUIRED, empty.get()));
        text += " " + std::to_string(
                          VEXAServiceCfgConfigInfoSet("svc", VEXA_SERVICE_INFO_VOLUME, nullptr));
        // With the key gone from the override, the default's list shows again.
        vlib::SzListHolder list(VLIBCSzListAlloc(256));
        int rc = VEXAServiceCfgConfigInfoGet("svc", VEXA_SERVICE_INFO_REQUIRED, list.ref());
        return text + " req=" + Joined(rc, list.get());
    });
    EXPECT_EQ("0 0 req=a", out);
    over = appl().ReadFile(kOverrideDir + "svc.cfg");
    // "-" shows that the key itself is gone, not merely emptied.
    EXPECT_EQ("-", ArrayText(over, nullptr, "required_vexaservice"));
    EXPECT_EQ("-", ArrayText(over, "required_resource", "volume"));
    EXPECT_THAT(over, HasSubstr(R"("display_name")"));
}

TEST_F(ServiceConfig, KindsMustBeExactlyOneKnownBit)
{
    APPLTEST_REQUIRE_APPLIANCE();
    appl().WriteFile(kDefaultDir + "svc.cfg", ServiceFile());
    std::string out = Inside(appl(), [] {
        vlib::SzListHolder list(VLIBCSzListAlloc(256));
        std::string text;
        // 0 has no bit set, 3 and 129 each have two bits, and 512 is a single bit the call does
        // not accept. All four must fail with -1 and a bad-parameter error.
        for (int kind : {0, 3, 129, 512}) {
            // The error is reset before each call, so the check sees only that call's code.
            VLIBCErrSet(0, nullptr, 0);
            text += std::to_string(VEXAServiceCfgConfigInfoGet("svc", kind, list.ref()));
            text += std::to_string(VLIBCErrGet() == VLIB_ERR_BAD_PARAMETER);
            VLIBCErrSet(0, nullptr, 0);
            text += std::to_string(VEXAServiceCfgConfigInfoSet("svc", kind, list.get()));
            text += std::to_string(VLIBCErrGet() == VLIB_ERR_BAD_PARAMETER) + " ";
        }
        return text;
    });
    EXPECT_EQ("-11-11 -11-11 -11-11 -11-11 ", out);
    // Rejected Set calls must create no layer file at all.
    EXPECT_FALSE(appl().Exists(kOverrideDir + "svc.cfg"));
    EXPECT_FALSE(appl().Exists(kRuntimeDir + "svc.cfg"));
}

}  // namespace
