// Whether a service is meant to run: enabled, or enabled but paused.
#include "service_internal.h"

int VEXAServiceIsEnabled(const char *szService)
{
    int state = 0;
    if (VEXAServiceCfgRunKeyGet(szService, &state) != 0) return 0;
    return (state == SERVICE_RUN_ENABLED || state == SERVICE_RUN_PAUSED) ? 1 : 0;
}
