// Inserting copies of strings into a string list, growing the block by
// doubling when the free gap between the item array and the pool is too small.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "list_internal.h"
#include "vlibc.h"

int VLIBCSzListInsert(VLIBSzList **ppList, int idx, const char *sz)
{
    if (!ppList || !*ppList || !sz || idx < 0) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    VLIBSzList *pList = *ppList;

    // Sorted lists choose the position themselves; an equal item found by the
    // search gets the new copy in front of it.
    int order = VLIBISzListOrder(pList->nSortMode);
    if (order != SZLIST_UNSORTED) {
        VLIBISzListSearch(pList, sz, order == SZLIST_SORTED_CASE, &idx);
    }

    size_t cch = strlen(sz);
    long long cbNeeded = (long long)VLIBISzListPoolCost(cch) + VLIBI_LIST_SLOT;
    if (idx > pList->nItem) cbNeeded += (long long)VLIBI_LIST_SLOT * (idx - pList->nItem);

    VLIBSzList *pOld = nullptr;  // freed once the string is copied (sz may point into it)
    if (pList->cbFree < cbNeeded) {
        // Double until the repacked block has room; removed strings are dropped
        // by the repack, so its free space is computed from the live strings.
        long long cbBase = VLIBI_LIST_HEADER + (long long)VLIBI_LIST_SLOT * pList->nItem +
                           VLIBISzListLiveBytes(pList);
        long long cbNew = 2LL * pList->cbSize;
        while (cbNew - cbBase < cbNeeded && cbNew <= INT_MAX) cbNew *= 2;
        VLIBSzList *pNew = VLIBISzListRepack(pList, cbNew);
        if (!pNew) return -1;  // 0x0200 recorded; the list is unchanged
        pOld = pList;
        pList = pNew;
    }

    char *pCopy = VLIBISzListPoolCopy(pList, sz, cch);
    if (idx < pList->nItem) {
        memmove(&pList->pszItem[idx + 1], &pList->pszItem[idx],
                sizeof(char *) * (size_t)(pList->nItem - idx));
        ++pList->nItem;
    } else {
        for (int i = pList->nItem; i < idx; ++i) pList->pszItem[i] = pList->szEmpty;
        pList->nItem = idx + 1;
    }
    pList->pszItem[idx] = pCopy;

    // Recomputed from the layout rather than subtracted, so an empty string
    // that needed its extra byte is accounted exactly.
    long long cbPool = (pList->szEmpty + 1) - pList->pPoolStart;
    pList->cbFree = (int)(pList->cbSize - VLIBI_LIST_HEADER -
                          (long long)VLIBI_LIST_SLOT * pList->nItem - cbPool);

    if (pOld) {
        free(pOld);
        *ppList = pList;
    }
    return idx;
}

int VLIBCSzListPush(VLIBSzList **ppList, const char *sz)
{
    if (!ppList || !*ppList) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    return VLIBCSzListInsert(ppList, (*ppList)->nItem, sz);
}

int VLIBCSzListPushFront(VLIBSzList **ppList, const char *sz)
{
    return VLIBCSzListInsert(ppList, 0, sz);
}
