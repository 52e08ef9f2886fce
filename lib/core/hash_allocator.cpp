// String-to-string hash in one heap block: header, an open-addressing slot
// table with linear probing, and a string pool filled upward. Keys and values
// are copies owned by the block. Removing a key leaves a deleted slot (null key,
// value kept) so that probe chains through it stay intact.
//
// The slot function (sum of the key's little-endian 32-bit words modulo the
// slot count) and the growth rule (slots 31, 119, 471, ...) are kept as they
// are: the set operation hands slot indices to its callers.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "vlibc.h"

namespace {

const int kInitialSlots = 31;
const int kMinPool = 512;

char *PoolBase(VLIBSzHash *pHash) { return reinterpret_cast<char *>(&pHash->rgSlot[pHash->nSlot]); }

unsigned HomeSlot(const char *szKey, int nSlot)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(szKey);
    size_t cch = strlen(szKey);
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 4 <= cch; i += 4) {
        sum += (uint32_t)p[i] | (uint32_t)p[i + 1] << 8 | (uint32_t)p[i + 2] << 16 |
               (uint32_t)p[i + 3] << 24;
    }
    uint32_t last = 0;
    for (int shift = 0; i < cch; ++i, shift += 8) last |= (uint32_t)p[i] << shift;
    sum += last;
    return sum % (uint32_t)nSlot;
}

// Index of the live slot holding szKey, or -1. *pFreeSlot (when given) gets the
// slot a new key would use: the first slot with a null key on the probe path
// (the home slot when it is empty), -1 when there is none.
int Lookup(const VLIBSzHash *pHash, const char *szKey, int *pFreeSlot)
{
    int nSlot = pHash->nSlot;
    int idx = (int)HomeSlot(szKey, nSlot);
    int idxFree = -1;
    int found = -1;
    for (int n = 0; n < nSlot; ++n, idx = idx + 1 == nSlot ? 0 : idx + 1) {
        const VLIBSzHashSlot &slot = pHash->rgSlot[idx];
        if (slot.szKey) {
            if (strcmp(slot.szKey, szKey) == 0) {
                found = idx;
                break;
            }
            continue;
        }
        if (idxFree < 0) idxFree = idx;
        if (!slot.szValue) break;  // empty: the key is not further on
    }
    if (pFreeSlot) *pFreeSlot = idxFree;
    return found;
}

[[nodiscard]] VLIBSzHash *AllocSized(long long nSlot, long long cbPool)
{
    if (nSlot > INT_MAX || cbPool > INT_MAX) {
        VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    size_t cb = sizeof(VLIBSzHash) + sizeof(VLIBSzHashSlot) * (size_t)nSlot + (size_t)cbPool;
    VLIBSzHash *pHash = static_cast<VLIBSzHash *>(calloc(1, cb));
    if (!pHash) {
        VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    pHash->cbPool = (int)cbPool;
    pHash->cbPoolFree = (int)cbPool;
    pHash->nSlot = (int)nSlot;
    pHash->nItem = 0;
    pHash->pPoolNext = PoolBase(pHash);
    return pHash;
}

// Copies cch bytes of sz and a NUL to pool next. The caller made the room.
char *PoolCopy(VLIBSzHash *pHash, const char *sz, size_t cch)
{
    char *pDst = pHash->pPoolNext;
    memcpy(pDst, sz, cch);
    pDst[cch] = '\0';
    pHash->pPoolNext += cch + 1;
    pHash->cbPoolFree -= (int)(cch + 1);
    return pDst;
}

// Stores a new key and its value in the free slot idx.
void StoreNew(VLIBSzHash *pHash, int idx, const char *szKey, size_t cchKey, const char *szValue,
              size_t cchValue)
{
    VLIBSzHashSlot &slot = pHash->rgSlot[idx];
    slot.szKey = PoolCopy(pHash, szKey, cchKey);
    slot.szValue = PoolCopy(pHash, szValue, cchValue);
    ++pHash->nItem;
}

// Makes room for cbNeed more pool bytes and one more key: the block itself
// when nothing has to grow, else a new block holding every live key and value
// (the old block is left for the caller to free, because the caller's key or
// value may point into it). Null with 0x0200 on failure.
[[nodiscard]] VLIBSzHash *MakeRoom(VLIBSzHash *pHash, long long cbNeed)
{
    long long nSlot = pHash->nSlot;
    long long nItem = pHash->nItem;
    // Fewer than a quarter of the slots free: about four times as many.
    if ((nSlot - nItem) * 4 < nSlot) nSlot = 4 * nSlot - 5;
    long long cbPool = pHash->cbPool;
    if (cbNeed >= pHash->cbPoolFree) {
        long long cbPerItem = nItem > 0 ? pHash->cbPool / nItem : cbNeed;
        cbPool = cbPool + cbNeed + cbPerItem * (nSlot - nItem);
    }
    if (nSlot == pHash->nSlot && cbPool == pHash->cbPool) return pHash;

    VLIBSzHash *pNew = AllocSized(nSlot, cbPool);
    if (!pNew) return nullptr;
    for (int i = 0; i < pHash->nSlot; ++i) {
        const VLIBSzHashSlot &slot = pHash->rgSlot[i];
        if (!slot.szKey) continue;
        int idxFree;
        Lookup(pNew, slot.szKey, &idxFree);  // keys are unique: never found
        StoreNew(pNew, idxFree, slot.szKey, strlen(slot.szKey), slot.szValue,
                 strlen(slot.szValue));
    }
    return pNew;
}

}  // namespace

VLIBSzHash *VLIBCSzHashAlloc(int cbPool)
{
    return AllocSized(kInitialSlots, cbPool < kMinPool ? kMinPool : cbPool);
}

void VLIBCSzHashFree(VLIBSzHash *pHash) { free(pHash); }

int VLIBCSzHashSetValue(VLIBSzHash **ppHash, const char *szKey, const char *szValue)
{
    if (!ppHash || !*ppHash || !szKey || !szValue) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    VLIBSzHash *pHash = *ppHash;
    size_t cchKey = strlen(szKey);
    size_t cchValue = strlen(szValue);
    if (cchKey > INT_MAX / 2 || cchValue > INT_MAX / 2) {
        VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }

    int idxFree;
    int idx = Lookup(pHash, szKey, &idxFree);
    if (idx >= 0) {
        char *szOld = pHash->rgSlot[idx].szValue;
        if (cchValue <= strlen(szOld)) {
            memmove(szOld, szValue, cchValue + 1);  // the spare bytes stay unused
            return idx;
        }
    } else if (idxFree < 0) {
        return -1;  // no free slot; growth keeps a quarter free, so not expected
    }

    long long cbNeed = idx >= 0 ? (long long)cchValue + 1 : (long long)cchKey + cchValue + 2;
    VLIBSzHash *pNew = MakeRoom(pHash, cbNeed);
    if (!pNew) return -1;  // 0x0200 recorded; the hash is unchanged
    if (pNew != pHash) idx = Lookup(pNew, szKey, &idxFree);

    if (idx >= 0) {
        // A longer value: a new copy; the old value's bytes are not reclaimed.
        pNew->rgSlot[idx].szValue = PoolCopy(pNew, szValue, cchValue);
    } else {
        StoreNew(pNew, idxFree, szKey, cchKey, szValue, cchValue);
        idx = idxFree;
    }
    if (pNew != pHash) {
        free(pHash);  // only now: szKey or szValue may have pointed into it
        *ppHash = pNew;
    }
    return idx;
}

const char *VLIBCSzHashGetValue(const VLIBSzHash *pHash, const char *szKey)
{
    if (!pHash || !szKey) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    int idx = Lookup(pHash, szKey, nullptr);
    return idx >= 0 ? pHash->rgSlot[idx].szValue : nullptr;
}

const char *VLIBCSzHashRemoveKey(VLIBSzHash *pHash, const char *szKey)
{
    if (!pHash || !szKey) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    int idx = Lookup(pHash, szKey, nullptr);
    if (idx < 0) return nullptr;
    pHash->rgSlot[idx].szKey = nullptr;  // deleted: the value keeps the slot non-empty
    --pHash->nItem;
    return pHash->rgSlot[idx].szValue;
}

int VLIBCSzHashEnumKey(const VLIBSzHash *pHash, VLIBSzList **ppList)
{
    if (!pHash) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    int n = 0;
    for (int i = 0; i < pHash->nSlot; ++i) {
        const char *szKey = pHash->rgSlot[i].szKey;
        if (!szKey) continue;
        if (ppList && VLIBCSzListPush(ppList, szKey) < 0) return -1;
        ++n;
    }
    return n;
}
