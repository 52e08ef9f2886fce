// The run state of a service from its merged "auto_start" and "pause" keys.
#include <strings.h>

#include "service_internal.h"

int VEXAServiceCfgRunKeyGet(const char *szService, int *pState)
{
    VEXA_SERVICE_ARG_CHECK(((void *)0) != szService);
    VEXA_SERVICE_ARG_CHECK(((void *)0) != pState);

    // Both values are short words; longer ones are cut to five characters.
    char szAutoStart[6] = "";
    char szPause[6] = "";
    int rc = VEXAServiceCfgStringValueGet(szService, "auto_start", szAutoStart, sizeof(szAutoStart));
    if (rc < 0) return -1;
    if (rc == 0) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_FORMAT);
        return -1;
    }
    if (VEXAServiceCfgStringValueGet(szService, "pause", szPause, sizeof(szPause)) < 0) return -1;

    if (strcasecmp(szAutoStart, "yes") == 0) {
        *pState = strcasecmp(szPause, "yes") == 0 ? SERVICE_RUN_PAUSED : SERVICE_RUN_ENABLED;
    } else if (strcasecmp(szAutoStart, "no") == 0) {
        *pState = SERVICE_RUN_DISABLED;
    } else if (strcasecmp(szAutoStart, "pause") == 0) {
        *pState = SERVICE_RUN_PAUSED;
    } else {
        VLIBC_ERR_SET(VLIB_ERR_BAD_FORMAT);
        return -1;
    }
    return 0;
}
