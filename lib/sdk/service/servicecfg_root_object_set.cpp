// Replacing one layer file of a service with a given object.
#include "service_internal.h"

int VEXAServiceCfgRootObjectSet(const char *szService, json_object *pObj, int layer)
{
    VEXA_SERVICE_ARG_CHECK(((void *)0) != szService);
    VEXA_SERVICE_ARG_CHECK(NULL != pObj);

    char szPath[4095];
    if (VEXAServiceCfgConfigPathGet(layer, szService, szPath, sizeof(szPath)) != 0) {
        VLOG(LOG_ERR, "Fail to get config for service [%s]", szService);
        return -1;
    }
    return VEXAServiceCfgObjectWrite(szPath, pObj);
}
