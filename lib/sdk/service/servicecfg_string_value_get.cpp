// Reading one top-level string of a service's merged configuration.
#include <stdio.h>

#include "service_internal.h"

using vexa_service::JsonHolder;

// Returns 1 with the value copied, 0 when no layer has the key, and -1 on error. The value is read
// from the merged view, so a runtime value wins over override and default.
int VEXAServiceCfgStringValueGet(const char *szService, const char *szKey, char *szBuf, int cbBuf)
{
    VEXA_SERVICE_ARG_CHECK(((void *)0) != szService);
    VEXA_SERVICE_ARG_CHECK(((void *)0) != szKey);
    VEXA_SERVICE_ARG_CHECK(((void *)0) != szBuf);
    VEXA_SERVICE_ARG_CHECK(0 < cbBuf);

    JsonHolder root(VEXAServiceCfgRootObjectGet(szService));
    if (!root.get()) return -1;
    return vexa_service::StringValueFrom(root.get(), szKey, szBuf, cbBuf);
}

int vexa_service::StringValueFrom(json_object *pRoot, const char *szKey, char *szBuf, int cbBuf)
{
    json_object *pValue = nullptr;
    // Absence is not an error, so optional keys such as "pause" can be read.
    if (!json_object_object_get_ex(pRoot, szKey, &pValue)) return 0;
    if (!json_object_is_type(pValue, json_type_string)) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_FORMAT);
        return -1;
    }
    (void)snprintf(szBuf, (size_t)cbBuf, "%s", json_object_get_string(pValue));
    return 1;
}
