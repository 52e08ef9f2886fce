// Service description files without the appliance: the default layer's
// schema check, the writer's atomic rewrite and the array-to-list reader.
// (Everything that works on the fixed layer directories is tested inside the
// simulated appliance.)
#include <errno.h>
#include <json-c/json.h>
#include <sys/stat.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "vexasdk.h"

namespace {

// A minimal valid description, with `extra` members added at the top level.
std::string Description(const std::string &extra = "",
                        const std::string &initJobMap = R"({"upstart": ["svc-job"]})")
{
    // An empty initJobMap leaves the init_job_map key out, so a row can test a file without it.
    // extra goes in as raw text and must already be valid member syntax.
    std::string text = R"({"auto_start": "yes")";
    if (!initJobMap.empty()) text += R"(, "init_job_map": )" + initJobMap;
    if (!extra.empty()) text += ", " + extra;
    return text + "}";
}

// content is the whole file text; code is the error state expected after the call, 0 when the call
// succeeds.
struct ValidateCase {
    const char *name;
    std::string content;
    int ret;
    int code;
};
// gtest uses this overload to print a parameter, so failures name the row instead of dumping the
// struct.
void PrintTo(const ValidateCase &c, std::ostream *os)
{
    *os << c.name;
}

class ServiceCfgValidateTable : public ::testing::TestWithParam<ValidateCase> {};

// Each row is written to its own file. The error state is cleared first, so an expected code of 0
// shows a successful check sets none.
TEST_P(ServiceCfgValidateTable, AcceptsOnlyTheSchema)
{
    const ValidateCase &tc = GetParam();
    unittest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.Write("svc.cfg", tc.content);
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(tc.ret, VEXAServiceCfgValidate(path.c_str())) << tc.content;
    EXPECT_EQ(tc.code, VLIBCErrGet()) << tc.content;
}

// The rows show the rules. auto_start must be a string, and init_job_map an object whose upstart
// array is non-empty. Each optional key of the schema must have its type, and any array, even one
// nested in required_resource, needs at least one entry. Keys outside the schema pass whatever
// their type. Text that is not JSON, a top-level array and an empty file all fail with
// VLIB_ERR_BAD_FORMAT.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceCfgValidateTable,
    ::testing::Values(
        ValidateCase{"Minimal", Description(), 0, 0},
        ValidateCase{"EveryKeyOfTheSchema",
                     Description(R"("service_name": "s", "user_controllable": "yes",
                         "support_one_click_enable": "no",
                         "required_resource": {"volume": ["v"], "share": ["s"], "custom": ["c"]},
                         "required_vexaservice": ["a"], "conflict_vexaservice": ["b"],
                         "firewall_section_map": ["f"], "status_hook": "h", "start_hook": "h",
                         "stop_hook": "h", "restart_hook": "h", "reload_hook": "h",
                         "display_name": "d", "skip_bootup_check": "no", "request_service": ["r"],
                         "set_start_on_bootup": "yes", "set_stop_on_bootup": "yes")",
                                 R"({"upstart": ["u"], "sysv": ["s"]})"),
                     0, 0},
        ValidateCase{"UnknownKeysPass",
                     Description(R"("is_package": "yes", "pause": 7, "anything": {"x": []})"), 0,
                     0},
        ValidateCase{"AutoStartMissing", R"({"init_job_map": {"upstart": ["u"]}})", -1,
                     VLIB_ERR_BAD_FORMAT},
        ValidateCase{"InitJobMapMissing", Description("", ""), -1, VLIB_ERR_BAD_FORMAT},
        ValidateCase{"UpstartMissing", Description("", R"({"sysv": ["s"]})"), -1,
                     VLIB_ERR_BAD_FORMAT},
        ValidateCase{"UpstartEmpty", Description("", R"({"upstart": []})"), -1,
                     VLIB_ERR_BAD_FORMAT},
        ValidateCase{"OptionalArrayEmpty", Description(R"("request_service": [])"), -1,
                     VLIB_ERR_BAD_FORMAT},
        ValidateCase{"OptionalNestedArrayEmpty",
                     Description(R"("required_resource": {"share": []})"), -1, VLIB_ERR_BAD_FORMAT},
        ValidateCase{"ParentNotAnObject", Description(R"("required_resource": ["v"])"), -1,
                     VLIB_ERR_BAD_FORMAT},
        ValidateCase{"InitJobMapNotAnObject", Description("", R"(["u"])"), -1, VLIB_ERR_BAD_FORMAT},
        ValidateCase{"StringWhereArrayBelongs", Description(R"("conflict_vexaservice": "a")"), -1,
                     VLIB_ERR_BAD_FORMAT},
        ValidateCase{"NumberWhereStringBelongs", Description(R"("display_name": 3)"), -1,
                     VLIB_ERR_BAD_FORMAT},
        ValidateCase{"AutoStartNotAString", R"({"auto_start": true,
                     "init_job_map": {"upstart": ["u"]}})",
                     -1, VLIB_ERR_BAD_FORMAT},
        ValidateCase{"NotJson", "auto_start=yes\n", -1, VLIB_ERR_BAD_FORMAT},
        ValidateCase{"JsonArray", R"([{"auto_start": "yes"}])", -1, VLIB_ERR_BAD_FORMAT},
        ValidateCase{"Empty", "", -1, VLIB_ERR_BAD_FORMAT}),
    [](const auto &info) { return std::string(info.param.name); });

// The three failures have distinct codes: a missing file gives VLIB_ERR_NO_SUCH_FILE, a directory
// VLIB_ERR_SYSCALL and a null path VLIB_ERR_BAD_PARAMETER.
TEST(ServiceCfgValidate, UnreadableFiles)
{
    unittest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(-1, VEXAServiceCfgValidate(dir.Path("missing.cfg").c_str()));
    EXPECT_EQ(VLIB_ERR_NO_SUCH_FILE, VLIBCErrGet());
    // A directory opens but cannot be read.
    ASSERT_EQ(0, mkdir(dir.Path("dir.cfg").c_str(), 0755));
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(-1, VEXAServiceCfgValidate(dir.Path("dir.cfg").c_str()));
    EXPECT_EQ(VLIB_ERR_SYSCALL, VLIBCErrGet());
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(-1, VEXAServiceCfgValidate(nullptr));
    EXPECT_EQ(VLIB_ERR_BAD_PARAMETER, VLIBCErrGet());
}

// ---- the writer ----

json_object *ParseOrNull(const std::string &text)
{
    // json_tokener_parse returns NULL for text it cannot parse. A non-null result belongs to the
    // caller, who releases it with json_object_put.
    return json_tokener_parse(text.c_str());
}

// Neither layer nor layer/sub exists, so the writer has to create them. A umask of 077 around the
// call would strip group and other bits, so the file at 0644 and the directory at 0755 show both
// modes are set regardless of it. The file must read back as an object equal to the one written.
// Listing only svc.cfg shows no temporary file stays beside it.
TEST(ServiceCfgObjectWrite, ReplacesTheFileWholeAndLeavesNothingElse)
{
    unittest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.Path("layer/sub/svc.cfg");
    json_object *pObj = ParseOrNull(R"({"custom": ["a", "b"], "auto_start": "no"})");
    ASSERT_NE(nullptr, pObj);

    mode_t oldMask = umask(077);
    int rc = VEXAServiceCfgObjectWrite(path.c_str(), pObj);
    umask(oldMask);
    ASSERT_EQ(0, rc);

    json_object *pBack = ParseOrNull(dir.Read("layer/sub/svc.cfg"));
    ASSERT_NE(nullptr, pBack);
    EXPECT_TRUE(json_object_equal(pObj, pBack));
    // A line feed in the output shows the JSON was written pretty-printed rather than on one line.
    EXPECT_NE(std::string::npos, dir.Read("layer/sub/svc.cfg").find('\n')) << "pretty form";
    json_object_put(pBack);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(dir.Path("layer/sub").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777) << "the directory is made with mode 0755";
    EXPECT_EQ(std::vector<std::string>{"svc.cfg"}, dir.List("layer/sub"));

    // A second write replaces the content, still without leftovers.
    json_object_object_del(pObj, "custom");
    // After the key is removed, the second write must replace the whole file, so no trace of
    // "custom" may remain.
    ASSERT_EQ(0, VEXAServiceCfgObjectWrite(path.c_str(), pObj));
    EXPECT_EQ(std::string::npos, dir.Read("layer/sub/svc.cfg").find("custom"));
    EXPECT_EQ(std::vector<std::string>{"svc.cfg"}, dir.List("layer/sub"));
    json_object_put(pObj);
}

// rename cannot put a file over a non-empty directory, so the write fails with VLIB_ERR_RENAME.
// Listing the scratch directory afterwards shows nothing was left beside that directory.
TEST(ServiceCfgObjectWrite, FailedRenameLeavesNoTemporaryFile)
{
    unittest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // A non-empty directory where the file should go: rename must fail.
    ASSERT_EQ(0, mkdir(dir.Path("svc.cfg").c_str(), 0755));
    dir.Write("svc.cfg/keep", "x");
    json_object *pObj = ParseOrNull(R"({"a": "b"})");
    ASSERT_NE(nullptr, pObj);
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(-1, VEXAServiceCfgObjectWrite(dir.Path("svc.cfg").c_str(), pObj));
    EXPECT_EQ(VLIB_ERR_RENAME, VLIBCErrGet());
    EXPECT_EQ(std::vector<std::string>{"svc.cfg"}, dir.List());
    json_object_put(pObj);
}

// A regular file named layer stands where the writer needs a directory. The call still succeeds,
// and layer becomes a directory holding only svc.cfg.
TEST(ServiceCfgObjectWrite, ReplacesAFileStandingWhereTheDirectoryBelongs)
{
    unittest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    dir.Write("layer", "a file, not the layer directory\n");
    json_object *pObj = ParseOrNull(R"({"a": "b"})");
    ASSERT_NE(nullptr, pObj);
    EXPECT_EQ(0, VEXAServiceCfgObjectWrite(dir.Path("layer/svc.cfg").c_str(), pObj));
    EXPECT_EQ(std::vector<std::string>{"svc.cfg"}, dir.List("layer"));
    json_object_put(pObj);
}

// ---- arrays into lists ----

TEST(ServiceCfgListGetFromArray, AppendsStringsTheListDidNotHold)
{
    // The array mixes strings with a number and a null. "text" and "obj" supply a string and an
    // object for the keys that are not arrays.
    json_object *pObj =
        ParseOrNull(R"({"list": ["a", 5, "b", "a", null, "c"], "text": "a", "obj": {}})");
    ASSERT_NE(nullptr, pObj);
    VLIBSzList *pList = VLIBCSzListAlloc(256);
    ASSERT_NE(nullptr, pList);
    // The test requires Push to return 0 here.
    ASSERT_EQ(1, VLIBCSzListPush(&pList, "b") + 1);

    // "b" was there before; the array's repeated "a" is kept twice, so the
    // list can be written back without losing an entry.
    EXPECT_EQ(4, VEXAServiceCfgListGetFromArray(pObj, "list", &pList));
    // Of the array's six elements, the number and the null are skipped, and "b", already in the
    // list, is not added again. The list grows from one entry to four: "b" first, then "a", "a",
    // "c" in array order, and the call returns 4.
    ASSERT_EQ(4, pList->nItem);
    EXPECT_STREQ("b", VLIBCSzListGet(pList, 0));
    EXPECT_STREQ("a", VLIBCSzListGet(pList, 1));
    EXPECT_STREQ("a", VLIBCSzListGet(pList, 2));
    EXPECT_STREQ("c", VLIBCSzListGet(pList, 3));

    // Absent or not an array: nothing added, 0.
    EXPECT_EQ(0, VEXAServiceCfgListGetFromArray(pObj, "missing", &pList));
    EXPECT_EQ(0, VEXAServiceCfgListGetFromArray(pObj, "text", &pList));
    EXPECT_EQ(0, VEXAServiceCfgListGetFromArray(pObj, "obj", &pList));
    // None of the three calls above changed the count.
    EXPECT_EQ(4, pList->nItem);

    VLIBCErrSet(0, nullptr, 0);
    // A null object and a null list pointer both give -1.
    EXPECT_EQ(-1, VEXAServiceCfgListGetFromArray(nullptr, "list", &pList));
    EXPECT_EQ(VLIB_ERR_BAD_PARAMETER, VLIBCErrGet());
    EXPECT_EQ(-1, VEXAServiceCfgListGetFromArray(pObj, "list", nullptr));
    VLIBCSzListFree(pList);
    json_object_put(pObj);
}

// Layers 0, 1 and 2 select three directories, and ".cfg" is appended to the name. A 10-byte buffer
// holds nine characters and a NUL, so the path is cut to "/run/vexa" and the call still returns 0.
// Only layers 0 to 2 are accepted: 3 and -1 fail.
TEST(ServiceCfgConfigPathGet, LayersAndCuts)
{
    char szPath[64];
    ASSERT_EQ(0, VEXAServiceCfgConfigPathGet(0, "nfs", szPath, sizeof(szPath)));
    EXPECT_STREQ("/usr/vexa/etc/vexaservice.d/nfs.cfg", szPath);
    ASSERT_EQ(0, VEXAServiceCfgConfigPathGet(1, "nfs", szPath, sizeof(szPath)));
    EXPECT_STREQ("/usr/vexa/etc/vexaservice.override/nfs.cfg", szPath);
    ASSERT_EQ(0, VEXAServiceCfgConfigPathGet(2, "nfs", szPath, sizeof(szPath)));
    EXPECT_STREQ("/run/vexaservice/service/nfs.cfg", szPath);
    ASSERT_EQ(0, VEXAServiceCfgConfigPathGet(2, "nfs", szPath, 10));
    EXPECT_STREQ("/run/vexa", szPath);
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(-1, VEXAServiceCfgConfigPathGet(3, "nfs", szPath, sizeof(szPath)));
    EXPECT_EQ(VLIB_ERR_BAD_PARAMETER, VLIBCErrGet());
    EXPECT_EQ(-1, VEXAServiceCfgConfigPathGet(-1, "nfs", szPath, sizeof(szPath)));
}

}  // namespace
