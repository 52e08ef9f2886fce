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
        if (VLIBISzListCompare(sz, szItem, blCase) == 0) return i;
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
        // The order the list was sorted and inserted in, whatever the text.
        int cmp = VLIBISzListCompare(sz, pList->pszItem[mid], blCase);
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

bool VLIBIIsUtf8(const char *sz)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(sz);
    while (*p) {
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int cTrail;
        unsigned lo = 0x80, hi = 0xBF;  // the first trail byte's range
        if (c >= 0xC2 && c <= 0xDF) {
            cTrail = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cTrail = 2;
            if (c == 0xE0) lo = 0xA0;  // no overlong form
            if (c == 0xED) hi = 0x9F;  // no surrogate
        } else if (c >= 0xF0 && c <= 0xF4) {
            cTrail = 3;
            if (c == 0xF0) lo = 0x90;  // no overlong form
            if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;
        }
        ++p;
        for (int i = 0; i < cTrail; ++i, ++p) {
            if (*p < lo || *p > hi) return false;
            lo = 0x80;
            hi = 0xBF;
        }
    }
    return true;
}

int VLIBISzListCompare(const char *szA, const char *szB, bool blCase)
{
    if (blCase) {
        // One total order for sorting, searching and inserting: text the
        // case rules can order comes first, anything else after it in byte
        // order. Falling back to bytes pair by pair instead would order
        // "b" < "\xff" < "a", and a binary search would lose items.
        const bool blUtf8A = VLIBIIsUtf8(szA);
        const bool blUtf8B = VLIBIIsUtf8(szB);
        if (blUtf8A != blUtf8B) return blUtf8A ? -1 : 1;
        if (blUtf8A) {
            int cmp = VLIBCUnicodeUtf8StrCaseCmp(szA, szB);
            if (cmp != -2) return cmp;
        }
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
