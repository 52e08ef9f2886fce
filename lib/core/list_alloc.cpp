// String list blocks: allocation, release, clearing, item access and growth.
//
// A list is one heap block: the header, the item pointers growing upward
// behind it, and the string pool growing downward from the block's end. The
// block's last byte is always NUL (it is either untouched or the terminator of
// the first string copied into the pool) and serves as the shared empty string
// for placeholder items.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "list_internal.h"
#include "vlibc.h"

namespace {

const int kMinListSize = 512;

// Points the header of a zeroed block of cbSize bytes at an empty pool.
void InitHeader(VLIBSzList *pList, int cbSize)
{
    char *pBlock = reinterpret_cast<char *>(pList);
    pList->cbSize = cbSize;
    pList->nItem = 0;
    pList->cbFree = cbSize - VLIBI_LIST_HEADER;
    pList->nSortMode = SZLIST_UNSORTED;
    pList->pPoolStart = pBlock + cbSize;
    pList->szEmpty = pBlock + cbSize - 1;
}

}  // namespace

int VLIBISzListOrder(int mode)
{
    if (mode & SZLIST_SORTED) return SZLIST_SORTED;
    if (mode & SZLIST_SORTED_CASE) return SZLIST_SORTED_CASE;
    return SZLIST_UNSORTED;
}

char *VLIBISzListPoolCopy(VLIBSzList *pList, const char *sz, size_t cch)
{
    char *pDst = pList->pPoolStart - (cch + 1);
    if (pDst == pList->szEmpty) --pDst;  // see VLIBISzListPoolCost
    memmove(pDst, sz, cch);
    pDst[cch] = '\0';
    pList->pPoolStart = pDst;
    return pDst;
}

long long VLIBISzListLiveBytes(const VLIBSzList *pList)
{
    long long cb = 0;
    for (int i = 0; i < pList->nItem; ++i) {
        const char *sz = pList->pszItem[i];
        if (VLIBISzListIsPlaceholder(pList, sz)) continue;
        size_t cch = strlen(sz);
        // Only the first string copied into an empty pool can need the extra
        // byte of an empty string.
        cb += (long long)(cb == 0 ? VLIBISzListPoolCost(cch) : cch + 1);
    }
    return cb;
}

VLIBSzList *VLIBISzListRepack(const VLIBSzList *pList, long long cbNew)
{
    long long cbUsed = VLIBI_LIST_HEADER + (long long)VLIBI_LIST_SLOT * pList->nItem +
                       VLIBISzListLiveBytes(pList);
    if (cbNew > INT_MAX || cbNew < cbUsed) {
        VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    VLIBSzList *pNew = static_cast<VLIBSzList *>(calloc(1, (size_t)cbNew));
    if (!pNew) {
        VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    InitHeader(pNew, (int)cbNew);
    pNew->nSortMode = pList->nSortMode;
    pNew->nItem = pList->nItem;
    for (int i = 0; i < pList->nItem; ++i) {
        const char *sz = pList->pszItem[i];
        pNew->pszItem[i] = VLIBISzListIsPlaceholder(pList, sz)
                               ? pNew->szEmpty
                               : VLIBISzListPoolCopy(pNew, sz, strlen(sz));
    }
    long long cbPool = (pNew->szEmpty + 1) - pNew->pPoolStart;
    pNew->cbFree = (int)(cbNew - VLIBI_LIST_HEADER - (long long)VLIBI_LIST_SLOT * pNew->nItem -
                         cbPool);
    return pNew;
}

VLIBSzList *VLIBCSzListAlloc(int cbSize)
{
    if (cbSize < kMinListSize) cbSize = kMinListSize;
    VLIBSzList *pList = static_cast<VLIBSzList *>(calloc(1, (size_t)cbSize));
    if (!pList) {
        VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    InitHeader(pList, cbSize);
    return pList;
}

void VLIBCSzListFree(VLIBSzList *pList) { free(pList); }

void VLIBCSzListClear(VLIBSzList *pList)
{
    if (!pList) return;
    int mode = pList->nSortMode;
    InitHeader(pList, pList->cbSize);
    pList->nSortMode = mode;
}

const char *VLIBCSzListGet(const VLIBSzList *pList, int idx)
{
    if (!pList || idx < 0 || idx >= pList->nItem) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return pList->pszItem[idx];
}

VLIBSzList *VLIBCSzListExpand(VLIBSzList *pList)
{
    if (!pList) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    VLIBSzList *pNew = VLIBISzListRepack(pList, 2LL * pList->cbSize);
    if (!pNew) return nullptr;  // error state set; the old list stays valid
    free(pList);
    return pNew;
}
