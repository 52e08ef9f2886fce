// Where each layer of a service's configuration lives, and the table of
// configuration-info kinds (which array, in which object, written to which
// layer).
#include <stdio.h>

#include "service_internal.h"

namespace {

const char *const kLayerFormats[] = {
    "/usr/vexa/etc/vexaservice.d/%s.cfg",        // default
    "/usr/vexa/etc/vexaservice.override/%s.cfg", // override
    "/run/vexaservice/service/%s.cfg",           // runtime
};

const vexa_service::ConfigInfoKind kKinds[] = {
    {VEXA_SERVICE_INFO_VOLUME, "volume", "required_resource", VEXA_SERVICE_LAYER_OVERRIDE},
    {VEXA_SERVICE_INFO_SHARE, "share", "required_resource", VEXA_SERVICE_LAYER_OVERRIDE},
    {VEXA_SERVICE_INFO_UPSTART, "upstart", "init_job_map", VEXA_SERVICE_LAYER_OVERRIDE},
    {VEXA_SERVICE_INFO_SYSV, "sysv", "init_job_map", VEXA_SERVICE_LAYER_OVERRIDE},
    {VEXA_SERVICE_INFO_REQUIRED, "required_vexaservice", nullptr, VEXA_SERVICE_LAYER_OVERRIDE},
    {VEXA_SERVICE_INFO_CONFLICT, "conflict_vexaservice", nullptr, VEXA_SERVICE_LAYER_OVERRIDE},
    {VEXA_SERVICE_INFO_FIREWALL, "firewall_section_map", nullptr, VEXA_SERVICE_LAYER_OVERRIDE},
    // The runtime reasons sit at the top level, unlike the default layer's
    // "custom" inside "required_resource".
    {VEXA_SERVICE_INFO_CUSTOM, "custom", nullptr, VEXA_SERVICE_LAYER_RUNTIME},
    {VEXA_SERVICE_INFO_REQUEST, "request_service", nullptr, VEXA_SERVICE_LAYER_OVERRIDE},
};

}  // namespace

const vexa_service::ConfigInfoKind *vexa_service::FindConfigInfoKind(int kind)
{
    for (const ConfigInfoKind &row : kKinds) {
        if (row.kind == kind) return &row;
    }
    return nullptr;
}

int VEXAServiceCfgConfigPathGet(int layer, const char *szService, char *szPath, int cbPath)
{
    VEXA_SERVICE_ARG_CHECK(((void *)0) != szService);
    VEXA_SERVICE_ARG_CHECK(((void *)0) != szPath);
    VEXA_SERVICE_ARG_CHECK(0 < cbPath);
    if (layer < VEXA_SERVICE_LAYER_DEFAULT || layer > VEXA_SERVICE_LAYER_RUNTIME) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    (void)snprintf(szPath, (size_t)cbPath, kLayerFormats[layer], szService);
    return 0;
}
