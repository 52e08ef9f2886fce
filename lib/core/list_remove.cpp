// Removing items from a string list. Only the item slot is given back; the
// string keeps its pool bytes (and stays readable) until the list is cleared,
// expanded or freed.
#include <string.h>

#include "list_internal.h"
#include "vlibc.h"

const char *VLIBCSzListRemove(VLIBSzList *pList, int idx)
{
    if (!pList || idx < 0 || idx >= pList->nItem) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    const char *sz = pList->pszItem[idx];
    memmove(&pList->pszItem[idx], &pList->pszItem[idx + 1],
            sizeof(char *) * (size_t)(pList->nItem - idx - 1));
    --pList->nItem;
    pList->cbFree += VLIBI_LIST_SLOT;
    return sz;
}

const char *VLIBCSzListRemoveFirst(VLIBSzList *pList) { return VLIBCSzListRemove(pList, 0); }

const char *VLIBCSzListRemoveLast(VLIBSzList *pList)
{
    if (!pList) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return VLIBCSzListRemove(pList, pList->nItem - 1);
}
