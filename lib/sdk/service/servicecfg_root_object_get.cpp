// The merged view of a service's configuration: the default layer with the
// override layer and then the runtime layer laid over it, key by key at the
// top level (a nested object of a later layer replaces the whole object).
#include "service_internal.h"

using vexa_service::JsonHolder;

namespace {

// Lays every top-level member of pLayer over pMerged, sharing the values.
void MergeLayer(json_object *pMerged, json_object *pLayer)
{
    json_object_object_foreach(pLayer, szKey, pValue)
    {
        json_object_object_del(pMerged, szKey);
        (void)json_object_object_add(pMerged, szKey, json_object_get(pValue));
    }
}

}  // namespace

json_object *VEXAServiceCfgRootObjectGet(const char *szService)
{
    VEXA_SERVICE_ARG_CHECK_NULL(((void *)0) != szService);

    char rgszPath[3][4095];
    const char *rgszPaths[3];
    for (int layer = VEXA_SERVICE_LAYER_DEFAULT; layer <= VEXA_SERVICE_LAYER_RUNTIME; ++layer) {
        if (VEXAServiceCfgConfigPathGet(layer, szService, rgszPath[layer],
                                        sizeof(rgszPath[layer])) != 0) {
            VLOG(LOG_ERR, "Fail to get config for service [%s]", szService);
            return nullptr;
        }
        rgszPaths[layer] = rgszPath[layer];
    }
    return vexa_service::RootObjectFromPaths(rgszPaths, szService);
}

json_object *vexa_service::RootObjectFromPaths(const char *const rgszPaths[3],
                                               const char *szService)
{
    JsonHolder merged(LayerFromPath(rgszPaths[VEXA_SERVICE_LAYER_DEFAULT],
                                    VEXA_SERVICE_LAYER_DEFAULT, szService));
    if (!merged.get()) return nullptr;

    static const int kOverLayers[] = {VEXA_SERVICE_LAYER_OVERRIDE, VEXA_SERVICE_LAYER_RUNTIME};
    for (int layer : kOverLayers) {
        // A layer that cannot be loaded just does not change anything.
        JsonHolder over(LayerFromPath(rgszPaths[layer], layer, szService));
        if (over.get()) MergeLayer(merged.get(), over.get());
    }
    return merged.release();
}
