// Whether a service belongs to an installed package.
#include <string.h>

#include "service_internal.h"

int VEXAServiceIsPackage(const char *szService)
{
    char szValue[32] = "";
    if (VEXAServiceCfgStringValueGet(szService, "is_package", szValue, sizeof(szValue)) != 1) {
        return 0;
    }
    // Exactly "yes": the package tool writes it in lower case.
    return strcmp(szValue, "yes") == 0 ? 1 : 0;
}
