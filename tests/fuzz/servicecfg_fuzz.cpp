// Service description files on fuzz input: the schema check never crashes
// and accepts only objects with the required members; the array reader adds
// only strings of the array; the writer's round trip gives back an equal
// object and leaves no temporary file.
//
// Input: the file's bytes.
#include <json-c/json.h>
#include <stdint.h>

#include <set>

#include "fuzz_support.h"
#include "vexasdk.h"

namespace {

bool HasMember(json_object *pObj, const char *szKey, json_type type)
{
    json_object *pValue = nullptr;
    return json_object_object_get_ex(pObj, szKey, &pValue) && json_object_is_type(pValue, type);
}

void CheckListReader(json_object *pObj)
{
    json_object_object_foreach(pObj, szKey, pValue)
    {
        VLIBSzList *pList = VLIBCSzListAlloc(64);
        FUZZ_CHECK(pList, "list allocation");
        int n = VEXAServiceCfgListGetFromArray(pObj, szKey, &pList);
        if (!json_object_is_type(pValue, json_type_array)) {
            FUZZ_CHECK(n == 0 && pList->nItem == 0, "non-array %s gave %d", szKey, n);
        } else {
            std::set<std::string> strings;
            size_t nString = 0;
            for (size_t i = 0; i < json_object_array_length(pValue); ++i) {
                json_object *pElem = json_object_array_get_idx(pValue, i);
                if (!json_object_is_type(pElem, json_type_string)) continue;
                strings.insert(json_object_get_string(pElem));
                ++nString;
            }
            // Strings with NUL bytes are cut at it; the count still holds.
            FUZZ_CHECK(n == (int)nString && pList->nItem == n, "array %s: %d of %zu", szKey, n,
                       nString);
            for (int i = 0; i < n; ++i) {
                const char *sz = VLIBCSzListGet(pList, i);
                FUZZ_CHECK(strings.count(sz) > 0, "item %s not in the array", sz);
            }
        }
        VLIBCSzListFree(pList);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::QuietSyslog();
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string path = fuzz::ScratchDir() + "/svc.cfg";
    FUZZ_CHECK(fuzz::WriteFile(path, input), "cannot write %s", path.c_str());

    int rc = VEXAServiceCfgValidate(path.c_str());
    FUZZ_CHECK(rc == 0 || rc == -1, "result %d", rc);

    json_object *pObj = json_tokener_parse(input.c_str());
    if (rc == 0) {
        FUZZ_CHECK(pObj && json_object_is_type(pObj, json_type_object), "accepted a non-object");
        json_object *pMap = nullptr;
        FUZZ_CHECK(HasMember(pObj, "auto_start", json_type_string) &&
                       json_object_object_get_ex(pObj, "init_job_map", &pMap) &&
                       HasMember(pMap, "upstart", json_type_array),
                   "accepted without the required members");
    }
    if (pObj && json_object_is_type(pObj, json_type_object)) {
        CheckListReader(pObj);
        const std::string out = fuzz::ScratchDir() + "/out.cfg";
        FUZZ_CHECK(VEXAServiceCfgObjectWrite(out.c_str(), pObj) == 0, "write failed");
        // Compared in written form: NaN is never equal to itself.
        json_object *pBack = json_object_from_file(out.c_str());
        FUZZ_CHECK(pBack, "written file is not JSON");
        const std::string before = json_object_to_json_string_ext(pObj, JSON_C_TO_STRING_PRETTY);
        const std::string after = json_object_to_json_string_ext(pBack, JSON_C_TO_STRING_PRETTY);
        FUZZ_CHECK(before == after, "round trip changed the object");
        json_object_put(pBack);
        FUZZ_CHECK(fuzz::ScratchEntries().size() == 2, "temporary file left behind");
        (void)unlink(out.c_str());
    }
    if (pObj) json_object_put(pObj);
    return 0;
}
