// Replacing one configuration-info list of a service. Only the kind's own
// layer (override, or runtime for the custom reasons) is read and rewritten;
// its other keys are kept and the default layer is never touched.
#include "service_internal.h"

using vexa_service::JsonHolder;

namespace {

// A new array of the list's strings in list order; null on failure.
json_object *ArrayFromList(const VLIBSzList *pList)
{
    // The holder drops the partly built array on every early return.
    JsonHolder array(json_object_new_array());
    if (!array.get()) return nullptr;
    for (int i = 0; i < pList->nItem; ++i) {
        json_object *pStr = json_object_new_string(VLIBCSzListGet(pList, i));
        if (!pStr) return nullptr;
        if (json_object_array_add(array.get(), pStr) != 0) {
            (void)json_object_put(pStr);
            return nullptr;
        }
    }
    return array.release();
}

}  // namespace

// Only the kind's own layer is read, so values from lower layers are not copied into it. A null or
// empty list removes the key. For a top-level kind the lower layer then shows through. For a
// nested kind the parent object stays in this layer and replaces the default's whole parent in the
// merged view, so no entries show.
int VEXAServiceCfgConfigInfoSet(const char *szService, int kind, const VLIBSzList *pList)
{
    VEXA_SERVICE_ARG_CHECK(((void *)0) != szService);
    const vexa_service::ConfigInfoKind *pKind = vexa_service::FindConfigInfoKind(kind);
    if (!pKind) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }

    // A missing or unparsable override or runtime file comes back as an empty object, so the first
    // set creates the layer.
    JsonHolder layer(VEXAServiceCfgLayerGet(szService, pKind->layer));
    if (!layer.get()) {
        VLOG(LOG_ERR, "Failed to get json object for set service config info");
        return -1;
    }
    if (!json_object_is_type(layer.get(), json_type_object)) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_FORMAT);
        return -1;
    }

    json_object *pHolder = layer.get();
    if (pKind->szParent) {
        json_object *pParent = nullptr;
        // A parent that is missing or not an object is replaced by a new empty object, and any
        // non-object value there is dropped.
        if (!json_object_object_get_ex(layer.get(), pKind->szParent, &pParent) ||
            !json_object_is_type(pParent, json_type_object)) {
            pParent = json_object_new_object();
            if (!pParent) {
                VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
                return -1;
            }
            // The old value is deleted first so that the add does not meet an existing key.
            json_object_object_del(layer.get(), pKind->szParent);
            if (json_object_object_add(layer.get(), pKind->szParent, pParent) != 0) {
                (void)json_object_put(pParent);
                VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
                return -1;
            }
        }
        pHolder = pParent;
    }

    // The old array is removed first, so the list replaces the entries rather than adding to them.
    json_object_object_del(pHolder, pKind->szKey);
    if (pList && pList->nItem > 0) {
        json_object *pArray = ArrayFromList(pList);
        if (!pArray) {
            VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (json_object_object_add(pHolder, pKind->szKey, pArray) != 0) {
            (void)json_object_put(pArray);
            VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
    }
    // Writes the whole layer object back as the new file.
    return VEXAServiceCfgRootObjectSet(szService, layer.get(), pKind->layer);
}
