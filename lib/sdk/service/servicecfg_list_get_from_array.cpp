// Collecting the strings of a JSON array into a string list. Strings the
// list held before the call are not added again; the array's own entries
// are all kept, repeats included, so that a caller who changes one entry
// and writes the list back loses nothing else.
#include <string.h>

#include <set>
#include <string>

#include "service_internal.h"

int VEXAServiceCfgListGetFromArray(json_object *pObj, const char *szKey, VLIBSzList **ppList)
{
    VEXA_SERVICE_ARG_CHECK(NULL != pObj);
    VEXA_SERVICE_ARG_CHECK(((void *)0) != szKey);
    VEXA_SERVICE_ARG_CHECK(((void *)0) != ppList && ((void *)0) != *ppList);

    json_object *pArray = nullptr;
    if (!json_object_object_get_ex(pObj, szKey, &pArray) ||
        !json_object_is_type(pArray, json_type_array)) {
        return 0;
    }
    std::set<std::string> held;
    for (int i = 0; i < (*ppList)->nItem; ++i) held.insert(VLIBCSzListGet(*ppList, i));

    const size_t nElem = json_object_array_length(pArray);
    for (size_t i = 0; i < nElem; ++i) {
        json_object *pElem = json_object_array_get_idx(pArray, i);
        // Only strings name anything; other elements are skipped.
        if (!json_object_is_type(pElem, json_type_string)) continue;
        const char *sz = json_object_get_string(pElem);
        if (held.count(sz)) continue;
        if (VLIBCSzListPush(ppList, sz) < 0) return -1;
    }
    return (*ppList)->nItem;
}
