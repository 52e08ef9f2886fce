// Helpers shared by the string list sources (list_*.cpp). Not part of the
// library's public interface.
#ifndef VLIBC_LIST_INTERNAL_H
#define VLIBC_LIST_INTERNAL_H

#include <stddef.h>

#include "vlibc.h"

// Bytes of the header in front of the item array.
#define VLIBI_LIST_HEADER ((int)sizeof(VLIBSzList))
// Bytes of one item slot.
#define VLIBI_LIST_SLOT ((int)sizeof(char *))

// The ordering a sort mode asks for: SZLIST_SORTED when bit 1 is set,
// SZLIST_SORTED_CASE when bit 16 is set without bit 1, else SZLIST_UNSORTED.
int VLIBISzListOrder(int mode);

// True when the item is the block's shared empty string (a placeholder).
static inline bool VLIBISzListIsPlaceholder(const VLIBSzList *pList, const char *sz)
{
    return sz == pList->szEmpty;
}

// Pool bytes a copy of a string of cch characters may take: cch + 1, plus one
// when the string is empty. An empty string copied into an empty pool would
// land exactly on the block's last byte, where it could not be told apart
// from a placeholder, so it is stored one byte lower.
static inline size_t VLIBISzListPoolCost(size_t cch) { return cch + 1 + (cch == 0 ? 1 : 0); }

// Copies cch bytes of sz and a NUL just below the pool start and moves the pool
// start down. The caller has made sure the bytes are free; cbFree is not
// touched. Returns the copy.
char *VLIBISzListPoolCopy(VLIBSzList *pList, const char *sz, size_t cch);

// A new block of cbNew bytes holding the items of pList in order (placeholders
// stay placeholders, removed strings are dropped), with its count and sort
// mode. pList is left as it is. Null with 0x0200 when the block cannot be
// allocated or does not fit the items.
[[nodiscard]] VLIBSzList *VLIBISzListRepack(const VLIBSzList *pList, long long cbNew);

// Pool bytes a repack of pList would use for its strings.
long long VLIBISzListLiveBytes(const VLIBSzList *pList);

// Binary search of a sorted list in byte order (blCase false) or by
// VLIBCUnicodeUtf8StrCaseCmp. Returns true when an equal item was found, with
// its index in *pIdx; otherwise false with the insertion point in *pIdx.
bool VLIBISzListSearch(const VLIBSzList *pList, const char *sz, bool blCase, int *pIdx);

// Whether sz is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool VLIBIIsUtf8(const char *sz);

// Byte order (blCase false), or the case-insensitive order: well-formed UTF-8
// by the case rules, every other text after it in byte order. One total
// order, used alike by sort, search and insert.
int VLIBISzListCompare(const char *szA, const char *szB, bool blCase);

// Removes placeholder items, keeping the order of the others.
void VLIBISzListDropPlaceholders(VLIBSzList *pList);

#endif  // VLIBC_LIST_INTERNAL_H
