// Reading one configuration-info list of a service from its merged view.
#include "service_internal.h"

using vexa_service::JsonHolder;

// Reads the merged view of all three layers. The kind must match exactly one table row, so
// combined bits are rejected with BAD_PARAMETER and no log line.
int VEXAServiceCfgConfigInfoGet(const char *szService, int kind, VLIBSzList **ppList)
{
    VEXA_SERVICE_ARG_CHECK(((void *)0) != szService);
    VEXA_SERVICE_ARG_CHECK(((void *)0) != ppList && ((void *)0) != *ppList);
    const vexa_service::ConfigInfoKind *pKind = vexa_service::FindConfigInfoKind(kind);
    if (!pKind) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }

    JsonHolder root(VEXAServiceCfgRootObjectGet(szService));
    if (!root.get()) return -1;
    return vexa_service::ConfigInfoFrom(root.get(), pKind, ppList);
}

// A missing parent object, a missing key or a key that is not an array all give 0 with the list
// unchanged. A parent that is present but not an object is BAD_FORMAT.
int vexa_service::ConfigInfoFrom(json_object *pRoot, const ConfigInfoKind *pKind,
                                 VLIBSzList **ppList)
{
    if (!json_object_is_type(pRoot, json_type_object)) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_FORMAT);
        return -1;
    }

    json_object *pHolder = pRoot;
    if (pKind->szParent) {
        json_object *pParent = nullptr;
        if (!json_object_object_get_ex(pRoot, pKind->szParent, &pParent)) return 0;
        if (!json_object_is_type(pParent, json_type_object)) {
            VLIBC_ERR_SET(VLIB_ERR_BAD_FORMAT);
            return -1;
        }
        pHolder = pParent;
    }
    // The count returned by VEXAServiceCfgListGetFromArray collapses to 0 on success.
    return VEXAServiceCfgListGetFromArray(pHolder, pKind->szKey, ppList) < 0 ? -1 : 0;
}
