// The appliance's hardware model as its kernel publishes it. Some kernels
// append a build suffix beginning with "-j" to the model name; callers that
// compare models want the bare name.
#include <string.h>

#include "vexasdk.h"
#include "vlib_holders.h"

int VEXAHwVersionGet(char *szBuf, int cbBuf)
{
    if (!szBuf || cbBuf < 1) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    memset(szBuf, 0, (size_t)cbBuf);
    vlib::FileHolder file(fopen(VEXA_HW_VERSION_PATH, "re"));
    if (!file.get()) {
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    if (!VLIBCProcFgets(szBuf, cbBuf, file.get())) {
        VLIBC_ERR_SET(VLIB_ERR_READ);
        return -1;
    }
    if (char *pSuffix = strstr(szBuf, "-j")) *pSuffix = '\0';
    return 0;
}
