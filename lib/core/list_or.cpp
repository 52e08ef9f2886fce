// Union of two string lists, in place on the first list or into a new list.
//
// The result holds every string of the first list and every string of the
// second that the first list (as it was before the call) does not contain;
// placeholders of either list are ignored. Strings are compared by bytes, or
// case-insensitively when either list is kept in case-insensitive order.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "list_internal.h"
#include "vlibc.h"

namespace {

int CompareBytes(const void *pA, const void *pB)
{
    return strcmp(*static_cast<const char *const *>(pA), *static_cast<const char *const *>(pB));
}

// Answers "does the first list contain this string?" with a binary search
// where the list's own order allows one, a sorted copy of its item pointers
// for byte comparison, and a scan otherwise.
class Membership {
public:
    Membership(const VLIBSzList *pList, bool blCase) : m_pList(pList), m_blCase(blCase) {}
    ~Membership() { free(m_rgsz); }
    Membership(const Membership &) = delete;
    Membership &operator=(const Membership &) = delete;

    // False with 0x0200 when the index cannot be allocated.
    bool Init()
    {
        int order = VLIBISzListOrder(m_pList->nSortMode);
        m_blListOrdered = order == (m_blCase ? SZLIST_SORTED_CASE : SZLIST_SORTED);
        if (m_blListOrdered || m_blCase) return true;
        m_rgsz = static_cast<const char **>(malloc(sizeof(char *) * (size_t)(m_pList->nItem + 1)));
        if (!m_rgsz) {
            VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
            return false;
        }
        for (int i = 0; i < m_pList->nItem; ++i) {
            if (!VLIBISzListIsPlaceholder(m_pList, m_pList->pszItem[i])) {
                m_rgsz[m_n++] = m_pList->pszItem[i];
            }
        }
        qsort(m_rgsz, (size_t)m_n, sizeof(char *), CompareBytes);
        return true;
    }

    bool Contains(const char *sz) const
    {
        if (m_blListOrdered) {
            int idx;
            return VLIBISzListSearch(m_pList, sz, m_blCase, &idx);
        }
        if (m_rgsz) return bsearch(&sz, m_rgsz, (size_t)m_n, sizeof(char *), CompareBytes);
        for (int i = 0; i < m_pList->nItem; ++i) {
            const char *szItem = m_pList->pszItem[i];
            if (VLIBISzListIsPlaceholder(m_pList, szItem)) continue;
            if (VLIBISzListCompare(sz, szItem, true) == 0) return true;
        }
        return false;
    }

private:
    const VLIBSzList *m_pList;
    bool m_blCase;
    bool m_blListOrdered = false;
    const char **m_rgsz = nullptr;
    int m_n = 0;
};

// The strings of pSecond (placeholders skipped) that pFirst does not contain,
// in pSecond's order. Returns the count, -1 with 0x0200 on allocation failure;
// *prgsz is set to a malloc'd array (free it) that points into pSecond.
int CollectMissing(const VLIBSzList *pFirst, const VLIBSzList *pSecond, bool blCase,
                   const char ***prgsz)
{
    Membership member(pFirst, blCase);
    if (!member.Init()) return -1;
    const char **rgsz =
        static_cast<const char **>(malloc(sizeof(char *) * (size_t)(pSecond->nItem + 1)));
    if (!rgsz) {
        VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    int n = 0;
    for (int i = 0; i < pSecond->nItem; ++i) {
        const char *sz = pSecond->pszItem[i];
        if (VLIBISzListIsPlaceholder(pSecond, sz)) continue;
        if (!member.Contains(sz)) rgsz[n++] = sz;
    }
    *prgsz = rgsz;
    return n;
}

// Appends the strings to *ppList; a sorted list places each by its order.
bool AppendAll(VLIBSzList **ppList, const char *const *rgsz, int n)
{
    for (int i = 0; i < n; ++i) {
        if (VLIBCSzListPush(ppList, rgsz[i]) < 0) return false;
    }
    return true;
}

}  // namespace

VLIBSzList *VLIBCSzListOr(VLIBSzList **ppFirst, const VLIBSzList *pSecond, int option)
{
    if (!ppFirst || !*ppFirst || !pSecond) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    VLIBSzList *pFirst = *ppFirst;
    int orderFirst = VLIBISzListOrder(pFirst->nSortMode);
    int orderSecond = VLIBISzListOrder(pSecond->nSortMode);
    if (orderFirst != SZLIST_UNSORTED && orderSecond != SZLIST_UNSORTED &&
        orderFirst != orderSecond) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    bool blCase = orderFirst == SZLIST_SORTED_CASE || orderSecond == SZLIST_SORTED_CASE;
    bool blBothSorted = orderFirst != SZLIST_UNSORTED && orderSecond != SZLIST_UNSORTED;

    if (!(option & SZLIST_OR_NEW)) {
        VLIBISzListDropPlaceholders(pFirst);
        // A list joined with itself is already the union; collecting from it
        // while inserting into it would read a block the growth frees.
        if (pSecond == pFirst) return pFirst;
    }

    const char **rgszMissing = nullptr;
    int nMissing = CollectMissing(pFirst, pSecond, blCase, &rgszMissing);
    if (nMissing < 0) return nullptr;

    VLIBSzList *pResult;
    if (option & SZLIST_OR_NEW) {
        long long cbUsed = (long long)(pFirst->cbSize - pFirst->cbFree) +
                           (pSecond->cbSize - pSecond->cbFree);
        pResult = VLIBCSzListAlloc(cbUsed > INT_MAX ? INT_MAX : (int)cbUsed);
        if (!pResult) {
            free(rgszMissing);
            return nullptr;
        }
        // The first list's strings arrive in its own order, so they are pushed
        // unsorted and the order is set once they are in.
        bool blOk = true;
        for (int i = 0; blOk && i < pFirst->nItem; ++i) {
            const char *sz = pFirst->pszItem[i];
            if (VLIBISzListIsPlaceholder(pFirst, sz)) continue;
            blOk = VLIBCSzListPush(&pResult, sz) >= 0;
        }
        if (blOk && blBothSorted) pResult->nSortMode = pFirst->nSortMode;
        if (!blOk || !AppendAll(&pResult, rgszMissing, nMissing)) {
            VLIBCSzListFree(pResult);
            free(rgszMissing);
            return nullptr;
        }
    } else {
        // A sorted first list keeps its order: each insert finds its place.
        bool blOk = AppendAll(ppFirst, rgszMissing, nMissing);
        pResult = blOk ? *ppFirst : nullptr;
    }
    free(rgszMissing);
    return pResult;
}
