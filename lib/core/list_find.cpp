// Looking strings up in a string list: binary search on sorted lists, a scan
// that skips placeholders on unsorted ones.
#include <string.h>

#include "list_internal.h"
#include "vlibc.h"

namespace {

// Linear scan from index 0; placeholders are never a match.
int Scan(const VLIBSzList *pList, const char *sz, bool blCase)
{
    for (int i = 0; i < pList->nItem; ++i) {
        const char *szItem = pList->pszItem[i];
        if (VLIBISzListIsPlaceholder(pList, szItem)) continue;
        int cmp = blCase ? VLIBCUnicodeUtf8StrCaseCmp(sz, szItem) : strcmp(sz, szItem);
        if (cmp == 0) return i;
    }
    return -1;
}

}  // namespace

bool VLIBISzListSearch(const VLIBSzList *pList, const char *sz, bool blCase, int *pIdx)
{
    int lo = 0;
    int hi = pList->nItem - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int cmp;
        if (blCase) {
            cmp = VLIBCUnicodeUtf8StrCaseCmp(sz, pList->pszItem[mid]);
            if (cmp == -2) break;  // text the case mapping cannot handle: absent
        } else {
            cmp = strcmp(sz, pList->pszItem[mid]);
        }
        if (cmp < 0) {
            hi = mid - 1;
        } else if (cmp > 0) {
            lo = mid + 1;
        } else {
            *pIdx = mid;
            return true;
        }
    }
    *pIdx = lo;
    return false;
}

int VLIBISzListCompare(const char *szA, const char *szB, bool blCase)
{
    if (blCase) {
        int cmp = VLIBCUnicodeUtf8StrCaseCmp(szA, szB);
        if (cmp != -2) return cmp;
    }
    int cmp = strcmp(szA, szB);
    return (cmp > 0) - (cmp < 0);
}

int VLIBCSzListFind(const VLIBSzList *pList, const char *sz)
{
    if (!pList || !sz) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    int order = VLIBISzListOrder(pList->nSortMode);
    if (order == SZLIST_SORTED_CASE) {
        // A case-ordered list cannot be searched by bytes.
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (order == SZLIST_SORTED) {
        int idx;
        return VLIBISzListSearch(pList, sz, false, &idx) ? idx : -1;
    }
    return Scan(pList, sz, false);
}

int VLIBCSzListCaseFind(const VLIBSzList *pList, const char *sz)
{
    if (!pList || !sz) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    int order = VLIBISzListOrder(pList->nSortMode);
    if (order == SZLIST_SORTED) {
        // A byte-ordered list cannot be searched case-insensitively.
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (order == SZLIST_SORTED_CASE) {
        int idx;
        return VLIBISzListSearch(pList, sz, true, &idx) ? idx : -1;
    }
    return Scan(pList, sz, true);
}
