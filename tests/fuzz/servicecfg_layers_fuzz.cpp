// The three layers of a service's configuration read through the library's
// own readers (vexa_service::LayerFromPath, RootObjectFromPaths,
// StringValueFrom, ConfigInfoFrom: what VEXAServiceCfgLayerGet,
// VEXAServiceCfgRootObjectGet, VEXAServiceCfgStringValueGet and
// VEXAServiceCfgConfigInfoGet run on the fixed layer paths) on fuzzed layer
// files. servicecfg_fuzz covers the schema check, the array reader and the
// writer; this target covers the layer rules and the merged view.
// Properties: never crashes; the default layer loads exactly when it passes
// the schema check; an override or runtime layer reads as its object, as an
// empty object when missing, unparsable or "null", and any other JSON value
// is refused and its file deleted; the merged view is the default layer with
// the later layers' top-level members laid over it; a string value is read
// as it stands (cut to the buffer), another type refused; a configuration
// list holds the strings of its array in order.
//
// Input: the default layer's bytes, then optionally a NUL byte and the
// override layer's, then optionally a NUL byte and the runtime layer's (a
// layer left out has no file).
#include <json-c/json.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "service/service_internal.h"
#include "vexasdk.h"

namespace {

const char kService[] = "fuzz";

// How the library reads a layer file's text (ReadJsonFile): the whole text
// and its terminating NUL handed to the tokenizer. Null with *pblOk false
// for text that is not JSON.
json_object *Parse(const std::string &text, bool *pblOk)
{
    json_tokener *pTok = json_tokener_new();
    FUZZ_CHECK(pTok, "tokener");
    json_object *pObj = json_tokener_parse_ex(pTok, text.c_str(), (int)text.size() + 1);
    *pblOk = json_tokener_get_error(pTok) == json_tokener_success;
    json_tokener_free(pTok);
    if (!*pblOk && pObj) {
        json_object_put(pObj);
        pObj = nullptr;
    }
    return pObj;
}

std::string Text(json_object *pObj)
{
    return pObj ? json_object_to_json_string_ext(pObj, JSON_C_TO_STRING_PLAIN) : "(null)";
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// What an override or runtime layer reads as. Null for one that is refused.
json_object *ModelOverLayer(const std::string *pText)
{
    if (!pText) return json_object_new_object();
    bool ok = false;
    json_object *pObj = Parse(*pText, &ok);
    if (!ok || !pObj) return json_object_new_object();
    if (json_object_is_type(pObj, json_type_object)) return pObj;
    json_object_put(pObj);
    return nullptr;
}

void WriteLayers(const std::vector<std::string> &paths,
                 const std::vector<const std::string *> &texts)
{
    for (size_t i = 0; i < 3; ++i) {
        (void)unlink(paths[i].c_str());
        if (texts[i]) FUZZ_CHECK(fuzz::WriteFile(paths[i], *texts[i]), "cannot write a layer");
    }
}

void CheckStringValues(json_object *pRoot)
{
    std::vector<std::string> keys = {"auto_start", "pause", "no such key"};
    json_object_object_foreach(pRoot, szKey, pValue)
    {
        (void)pValue;
        keys.push_back(szKey);
    }
    for (const std::string &key : keys) {
        for (int cbBuf : {1, 6, 256}) {
            std::vector<char> buf((size_t)cbBuf, '\x5A');
            int rc = vexa_service::StringValueFrom(pRoot, key.c_str(), buf.data(), cbBuf);
            json_object *pValue = nullptr;
            if (!json_object_object_get_ex(pRoot, key.c_str(), &pValue)) {
                FUZZ_CHECK(rc == 0, "absent %s gave %d", key.c_str(), rc);
            } else if (!json_object_is_type(pValue, json_type_string)) {
                FUZZ_CHECK(rc == -1, "non-string %s gave %d", key.c_str(), rc);
            } else {
                FUZZ_CHECK(rc == 1, "string %s gave %d", key.c_str(), rc);
                std::string want = json_object_get_string(pValue);  // to its first NUL
                want = want.substr(0, (size_t)cbBuf - 1);
                FUZZ_CHECK(std::string(buf.data()) == want, "value of %s [%s], want [%s]",
                           key.c_str(), buf.data(), want.c_str());
            }
        }
    }
}

void CheckConfigInfo(json_object *pRoot)
{
    for (int kind = 1; kind <= VEXA_SERVICE_INFO_REQUEST; kind <<= 1) {
        const vexa_service::ConfigInfoKind *pKind = vexa_service::FindConfigInfoKind(kind);
        FUZZ_CHECK(pKind, "kind %d has no row", kind);
        VLIBSzList *pList = VLIBCSzListAlloc(16);
        FUZZ_CHECK(pList, "list allocation");
        int rc = vexa_service::ConfigInfoFrom(pRoot, pKind, &pList);

        json_object *pHolder = pRoot;
        bool blParentOk = true, blParentMissing = false;
        if (pKind->szParent) {
            json_object *pParent = nullptr;
            if (!json_object_object_get_ex(pRoot, pKind->szParent, &pParent)) {
                blParentMissing = true;
            } else if (!json_object_is_type(pParent, json_type_object)) {
                blParentOk = false;
            } else {
                pHolder = pParent;
            }
        }
        if (!blParentOk) {
            FUZZ_CHECK(rc == -1, "%s under a non-object gave %d", pKind->szKey, rc);
        } else {
            FUZZ_CHECK(rc == 0, "%s gave %d", pKind->szKey, rc);
            std::vector<std::string> want;
            json_object *pArray = nullptr;
            if (!blParentMissing && json_object_object_get_ex(pHolder, pKind->szKey, &pArray) &&
                json_object_is_type(pArray, json_type_array)) {
                // The list starts empty: every string element, in array
                // order (repeats kept, as the array reader documents).
                for (size_t i = 0; i < json_object_array_length(pArray); ++i) {
                    json_object *pElem = json_object_array_get_idx(pArray, i);
                    if (json_object_is_type(pElem, json_type_string))
                        want.push_back(json_object_get_string(pElem));
                }
            }
            FUZZ_CHECK(pList->nItem == (int)want.size(), "%s: %d items, want %zu", pKind->szKey,
                       pList->nItem, want.size());
            for (int i = 0; i < pList->nItem; ++i)
                FUZZ_CHECK(want[(size_t)i] == VLIBCSzListGet(pList, i), "%s: item %d differs",
                           pKind->szKey, i);
        }
        VLIBCSzListFree(pList);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::QuietSyslog();
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        size_t nul = parts.size() < 2 ? input.find('\0', pos) : std::string::npos;
        parts.push_back(
            input.substr(pos, nul == std::string::npos ? std::string::npos : nul - pos));
        if (nul == std::string::npos) break;
        pos = nul + 1;
    }
    std::vector<const std::string *> texts = {&parts[0], parts.size() > 1 ? &parts[1] : nullptr,
                                              parts.size() > 2 ? &parts[2] : nullptr};
    const std::string &dir = fuzz::ScratchDir();
    const std::vector<std::string> paths = {dir + "/default.cfg", dir + "/override.cfg",
                                            dir + "/runtime.cfg"};

    // Each layer alone.
    WriteLayers(paths, texts);
    const bool blValid = VEXAServiceCfgValidate(paths[0].c_str()) == 0;
    json_object *pDefault = vexa_service::LayerFromPath(paths[0].c_str(), 0, kService);
    FUZZ_CHECK((pDefault != nullptr) == blValid, "default layer %s, schema check %d",
               pDefault ? "loaded" : "refused", blValid);
    if (pDefault) {
        bool ok = false;
        json_object *pWant = Parse(*texts[0], &ok);
        FUZZ_CHECK(Text(pDefault) == Text(pWant), "default layer differs from its text");
        json_object_put(pWant);
    }
    std::vector<json_object *> models = {nullptr, ModelOverLayer(texts[1]),
                                         ModelOverLayer(texts[2])};
    for (int layer = 1; layer <= 2; ++layer) {
        json_object *pGot = vexa_service::LayerFromPath(paths[layer].c_str(), layer, kService);
        FUZZ_CHECK(Text(pGot) == Text(models[layer]), "layer %d: [%s], want [%s]", layer,
                   Text(pGot).c_str(), Text(models[layer]).c_str());
        FUZZ_CHECK(Exists(paths[layer]) == (texts[layer] && models[layer]),
                   "layer %d file kept or deleted wrongly", layer);
        if (pGot) json_object_put(pGot);
    }

    // The merged view.
    WriteLayers(paths, texts);
    const char *rgszPaths[3] = {paths[0].c_str(), paths[1].c_str(), paths[2].c_str()};
    json_object *pRoot = vexa_service::RootObjectFromPaths(rgszPaths, kService);
    FUZZ_CHECK((pRoot != nullptr) == (pDefault != nullptr), "merged view without its default");
    if (pRoot) {
        json_object *pWant = nullptr;
        FUZZ_CHECK(json_object_deep_copy(pDefault, &pWant, nullptr) == 0, "deep copy");
        for (int layer = 1; layer <= 2; ++layer) {
            if (!models[layer]) continue;
            json_object_object_foreach(models[layer], szKey, pValue)
            {
                json_object_object_del(pWant, szKey);
                json_object_object_add(pWant, szKey, json_object_get(pValue));
            }
        }
        FUZZ_CHECK(Text(pRoot) == Text(pWant), "merged view [%s], want [%s]", Text(pRoot).c_str(),
                   Text(pWant).c_str());
        json_object_put(pWant);
        CheckStringValues(pRoot);
        CheckConfigInfo(pRoot);
        json_object_put(pRoot);
    }
    for (json_object *pModel : models)
        if (pModel) json_object_put(pModel);
    if (pDefault) json_object_put(pDefault);
    return 0;
}
