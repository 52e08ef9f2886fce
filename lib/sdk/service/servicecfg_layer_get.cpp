// Loading one layer of a service's configuration. The default layer must be
// a valid description; the override and runtime layers are optional, so a
// missing or unparsable one reads as empty (the next write replaces it), and
// one that holds some other JSON value than an object is deleted, because no
// writer could ever produce it.
#include <sys/stat.h>
#include <unistd.h>

#include "service_internal.h"

using vexa_service::JsonHolder;

json_object *VEXAServiceCfgLayerGet(const char *szService, int layer)
{
    VEXA_SERVICE_ARG_CHECK_NULL(((void *)0) != szService);

    char szPath[4095];
    if (VEXAServiceCfgConfigPathGet(layer, szService, szPath, sizeof(szPath)) != 0) {
        VLOG(LOG_ERR, "Fail to get config for service [%s]", szService);
        return nullptr;
    }

    return vexa_service::LayerFromPath(szPath, layer, szService);
}

json_object *vexa_service::LayerFromPath(const char *szPath, int layer, const char *szService)
{
    struct stat st;
    bool blRegular = stat(szPath, &st) == 0 && S_ISREG(st.st_mode);
    if (layer == VEXA_SERVICE_LAYER_DEFAULT && !blRegular) {
        VLOG(LOG_ERR, "service config for service [%s] is not exist", szService);
        return nullptr;
    }

    JsonHolder obj;
    if (blRegular) {
        json_object *pParsed = nullptr;
        if (vexa_service::ReadJsonFile(szPath, &pParsed) == 0 && pParsed) {
            obj.reset(pParsed);
        }
    }
    if (!obj.get()) {
        obj.reset(json_object_new_object());
        if (!obj.get()) {
            VLOG(LOG_ERR, "Failed to create json object for service [%s]", szService);
            VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
            return nullptr;
        }
    }

    const bool blObject = json_object_is_type(obj.get(), json_type_object);
    if (layer != VEXA_SERVICE_LAYER_DEFAULT) {
        if (blObject) return obj.release();
        VLOG(LOG_ERR, "Incorrect object format on service [%s] type [%d] config, remove file [%s]",
             szService, layer, szPath);
        (void)unlink(szPath);
        VLIBC_ERR_SET(VLIB_ERR_BAD_FORMAT);
        return nullptr;
    }

    if (!blObject) {
        VLOG(LOG_ERR, "Incorrect object format on service [%s]", szService);
        VLIBC_ERR_SET(VLIB_ERR_BAD_FORMAT);
        return nullptr;
    }
    // Also the answer for a default file that is not JSON at all: the empty
    // object standing in for it is never handed out.
    if (VEXAServiceCfgValidate(szPath) != 0) {
        VLOG(LOG_ERR, "Failed to validate service file [%s]", szPath);
        return nullptr;
    }
    return obj.release();
}
