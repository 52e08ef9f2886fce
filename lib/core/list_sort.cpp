// Sorting and compacting a string list. Both work on the item pointers only;
// the pool is not touched.
#include <stdlib.h>
#include <string.h>

#include "list_internal.h"
#include "vlibc.h"

namespace {

// Bottom-up merge sort of the item pointers. A merge never reads outside the
// runs whatever the comparison answers, which matters because the
// case-insensitive order falls back to bytes for text it cannot map. Stable.
// False when the scratch array cannot be allocated.
bool MergeSort(char **rgsz, int n, bool blCase)
{
    if (n < 2) return true;
    char **rgszTmp = static_cast<char **>(malloc(sizeof(char *) * (size_t)n));
    if (!rgszTmp) return false;
    char **pSrc = rgsz;
    char **pDst = rgszTmp;
    for (int width = 1; width < n; width *= 2) {  // n is far below INT_MAX / 2
        for (int lo = 0; lo < n; lo += 2 * width) {
            int mid = lo + width < n ? lo + width : n;
            int hi = mid + width < n ? mid + width : n;
            int i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                // Take from the right run only when strictly smaller: stable.
                pDst[k++] = VLIBISzListCompare(pSrc[j], pSrc[i], blCase) < 0 ? pSrc[j++]
                                                                               : pSrc[i++];
            }
            while (i < mid) pDst[k++] = pSrc[i++];
            while (j < hi) pDst[k++] = pSrc[j++];
        }
        char **pSwap = pSrc;
        pSrc = pDst;
        pDst = pSwap;
    }
    if (pSrc != rgsz) memcpy(rgsz, pSrc, sizeof(char *) * (size_t)n);
    free(rgszTmp);
    return true;
}

}  // namespace

void VLIBISzListDropPlaceholders(VLIBSzList *pList)
{
    int nKept = 0;
    for (int i = 0; i < pList->nItem; ++i) {
        if (!VLIBISzListIsPlaceholder(pList, pList->pszItem[i])) {
            pList->pszItem[nKept++] = pList->pszItem[i];
        }
    }
    pList->cbFree += VLIBI_LIST_SLOT * (pList->nItem - nKept);
    pList->nItem = nKept;
}

void VLIBCSzListSort(VLIBSzList *pList, int mode)
{
    if (!pList) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return;
    }
    int orderNew = VLIBISzListOrder(mode);
    // Sorting again when the list is already kept in a different order: a
    // list marked with one order but holding another would make the binary
    // searches of find and insert miss items that are there.
    if (orderNew != SZLIST_UNSORTED && orderNew != VLIBISzListOrder(pList->nSortMode)) {
        VLIBISzListDropPlaceholders(pList);
        if (!MergeSort(pList->pszItem, pList->nItem, orderNew == SZLIST_SORTED_CASE)) {
            // Left in its old order and mode, which still describe it.
            VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
            return;
        }
    }
    pList->nSortMode = mode;
}

void VLIBCSzListCompact(VLIBSzList *pList)
{
    if (!pList) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return;
    }
    VLIBISzListDropPlaceholders(pList);
}
