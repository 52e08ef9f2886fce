// Joining the items of a string list into one caller buffer.
#include <string.h>

#include "list_internal.h"
#include "vlibc.h"

int VLIBCSzListDump2Str(const VLIBSzList *pList, const char *szSep, char *szBuf, int cbBuf)
{
    if (!pList || !szSep || !szBuf || cbBuf < 1) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        VLOG(LOG_ERR, "Parameter error");
        return -1;
    }
    memset(szBuf, 0, (size_t)cbBuf);
    size_t cchSep = strlen(szSep);
    size_t cchOut = 0;
    for (int i = 0; i < pList->nItem; ++i) {
        const char *szItem = pList->pszItem[i];  // placeholders join as ""
        size_t cchItem = strlen(szItem);
        size_t cchAdd = (i > 0 ? cchSep : 0) + cchItem;
        // The joined text and its NUL must fit; what fitted so far stays.
        if (cchOut + cchAdd >= (size_t)cbBuf) {
            VLIBC_ERR_SET(VLIB_ERR_OUT_OF_SPACE);
            return -1;
        }
        if (i > 0) {
            memcpy(szBuf + cchOut, szSep, cchSep);
            cchOut += cchSep;
        }
        memcpy(szBuf + cchOut, szItem, cchItem);
        cchOut += cchItem;
    }
    return (int)cchOut;
}
