// String lists: layout invariants, placeholders, sorted inserts, growth,
// removal, finding, joining, sorting, compacting and union.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vlibc.h"

namespace {

// Bytes the tests count as the list header in front of the item array. Each cbFree expectation
// below is cbSize minus this, minus 8 bytes per slot, minus the pool bytes. A fresh 512-byte list
// therefore has 480 free.
const int kHeader = 32;

// Owns a list for the length of a test.
struct ListHolder {
    // The pointer is public because calls that grow the list take &p and may store a new block in
    // it. The destructor frees whatever block p holds at the end, so a test must write any block
    // returned to it back into p.
    VLIBSzList *p;
    // The default of 512 equals the minimum size the allocation test expects, so a default holder
    // starts at the smallest block.
    explicit ListHolder(int cb = 512) : p(VLIBCSzListAlloc(cb)) {}
    ~ListHolder() { VLIBCSzListFree(p); }
    // Copying is deleted so that two holders never free the same block.
    ListHolder(const ListHolder &) = delete;
    ListHolder &operator=(const ListHolder &) = delete;
};

// The block layout every operation must keep: free space is exactly what lies
// between the item array and the pool, items are placeholders or pool strings,
// and the last byte is the NUL of the shared empty string.
void ExpectLayout(const VLIBSzList *pList)
{
    // Treats the list as raw bytes so that szEmpty, pPoolStart and the item pointers can be
    // checked as addresses inside the block of cbSize bytes.
    const char *pBlock = reinterpret_cast<const char *>(pList);
    const char *pEnd = pBlock + pList->cbSize;
    // An ASSERT, not an EXPECT: a wrong szEmpty is not read through on the next line. It returns
    // only from this helper, not from the calling test.
    ASSERT_EQ(pList->szEmpty, pEnd - 1);
    EXPECT_EQ(*pList->szEmpty, '\0');
    long long cbPool = pEnd - pList->pPoolStart;
    // Worked example: a 512-byte block with 6 slots and a 2-byte pool ("x" and its NUL) must
    // report 512 - 32 - 48 - 2 = 430 free bytes.
    EXPECT_EQ(pList->cbFree, pList->cbSize - kHeader - 8LL * pList->nItem - cbPool);
    EXPECT_GE(pList->cbFree, 0);
    for (int i = 0; i < pList->nItem; ++i) {
        const char *sz = pList->pszItem[i];
        // Placeholders are skipped because they point at szEmpty, the last byte of the block. On a
        // fresh list cbPool is 0, so pPoolStart equals the block end and the range check below
        // would reject that byte.
        if (sz == pList->szEmpty) continue;
        EXPECT_GE(sz, pList->pPoolStart) << "item " << i;
        // sz + strlen(sz) is the address of the string's NUL, so the whole string, terminator
        // included, must lie inside the block.
        EXPECT_LT(sz + strlen(sz), pEnd) << "item " << i;
    }
}

// Reads each slot through the public getter, so placeholders come out as "" and the result
// compares directly with a Strings literal.
std::vector<std::string> Items(const VLIBSzList *pList)
{
    std::vector<std::string> v;
    for (int i = 0; i < pList->nItem; ++i) v.emplace_back(VLIBCSzListGet(pList, i));
    return v;
}

// Compares addresses, not text: a stored empty string and a placeholder both read as "", but only
// a placeholder points at szEmpty.
bool IsPlaceholder(const VLIBSzList *pList, int idx)
{
    return pList->pszItem[idx] == pList->szEmpty;
}

// Only a negative return counts as a failure. An ASSERT here ends this helper alone, so a failed
// push skips the remaining strings while the calling test carries on.
void PushAll(VLIBSzList **ppList, const std::vector<std::string> &v)
{
    for (const auto &s : v) ASSERT_GE(VLIBCSzListPush(ppList, s.c_str()), 0) << s;
}

using Strings = std::vector<std::string>;

// Builds a list; "" entries become placeholders.
void Build(VLIBSzList **ppList, int mode, const Strings &items)
{
    for (const auto &s : items) {
        if (s.empty()) {
            // Inserting one slot past the end leaves a gap. For example, with 2 items "p" lands at
            // 3 and slot 2 becomes a placeholder. Removing "p" below then leaves exactly one new
            // placeholder.
            ASSERT_GE(VLIBCSzListInsert(ppList, (*ppList)->nItem + 1, "p"), 0);
            // leaves the placeholder that the insert put in front of "p"
            ASSERT_NE(VLIBCSzListRemoveLast(*ppList), nullptr);
        } else {
            // A push appends in unsorted mode. The list is still unsorted at this point because
            // the sort mode is applied only after the fill.
            ASSERT_GE(VLIBCSzListPush(ppList, s.c_str()), 0);
        }
    }
    // Applying the mode last also drops the placeholders in the sorted modes, as
    // SortsUnsortedListsAndDropsPlaceholders shows. So "" entries survive only in SZLIST_UNSORTED
    // builds.
    VLIBCSzListSort(*ppList, mode);
}

TEST(SzListAlloc, NewListIsEmptyWithMinimumSize)
{
    // Requests below 512, including 0 and negative sizes, are raised to 512. Larger requests are
    // kept exactly, even 1000, which is not a doubling of 512.
    struct Case {
        int cbAsk;
        int cbExpect;
    } cases[] = {{0, 512}, {-5, 512}, {100, 512}, {512, 512}, {1024, 1024}, {1000, 1000}};
    for (const Case &c : cases) {
        ListHolder l(c.cbAsk);
        ASSERT_NE(l.p, nullptr);
        EXPECT_EQ(l.p->cbSize, c.cbExpect) << c.cbAsk;
        EXPECT_EQ(l.p->nItem, 0);
        // A new list has no slots and an empty pool, so everything but the header is free.
        EXPECT_EQ(l.p->cbFree, c.cbExpect - kHeader);
        EXPECT_EQ(l.p->nSortMode, SZLIST_UNSORTED);
        ExpectLayout(l.p);
    }
}

TEST(SzListInsert, BeyondTheEndFillsWithPlaceholders)
{
    ListHolder l;
    // Index 5 on an empty list turns slots 0 to 4 into placeholders and puts "x" at 5. The call
    // returns that index and nItem becomes 6.
    ASSERT_EQ(VLIBCSzListInsert(&l.p, 5, "x"), 5);
    ASSERT_EQ(l.p->nItem, 6);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(IsPlaceholder(l.p, i)) << i;
        EXPECT_STREQ(VLIBCSzListGet(l.p, i), "");
    }
    EXPECT_STREQ(VLIBCSzListGet(l.p, 5), "x");
    // 2 bytes of pool and 6 slots
    EXPECT_EQ(l.p->cbFree, 512 - kHeader - 6 * 8 - 2);
    EXPECT_EQ(VLIBCSzListFind(l.p, "x"), 5);
    EXPECT_EQ(VLIBCSzListFind(l.p, ""), -1);  // placeholders are not items to find
    ExpectLayout(l.p);
}

TEST(SzListInsert, PositionsInUnsortedList)
{
    ListHolder l;
    EXPECT_EQ(VLIBCSzListPush(&l.p, "b"), 0);
    // PushFront returns 0, its insert position. Push returns the new last index, so "d" lands at 2
    // after "a" and "b".
    EXPECT_EQ(VLIBCSzListPushFront(&l.p, "a"), 0);
    EXPECT_EQ(VLIBCSzListPush(&l.p, "d"), 2);
    // In an unsorted list the index is honoured: "c" takes slot 2 and "d" shifts to 3.
    EXPECT_EQ(VLIBCSzListInsert(&l.p, 2, "c"), 2);
    EXPECT_EQ(Items(l.p), (Strings{"a", "b", "c", "d"}));
    ExpectLayout(l.p);
}

TEST(SzListInsert, CallerMayReuseItsInputAtOnce)
{
    ListHolder l;
    char szBuf[] = "original";
    ASSERT_EQ(VLIBCSzListPush(&l.p, szBuf), 0);
    // The push copied the bytes into the list's pool, so overwriting the caller's buffer
    // afterwards leaves the stored item as it was.
    strcpy(szBuf, "changed");
    EXPECT_STREQ(VLIBCSzListGet(l.p, 0), "original");
}

TEST(SzListInsert, BadArgumentsAreRefused)
{
    ListHolder l;
    VLIBSzList *pNull = nullptr;
    struct Case {
        const char *name;
        VLIBSzList **pp;
        int idx;
        const char *sz;
    } cases[] = {
        {"null reference", nullptr, 0, "a"},
        {"null list", &pNull, 0, "a"},
        {"null string", &l.p, 0, nullptr},
        {"negative index", &l.p, -1, "a"},
    };
    for (const Case &c : cases) {
        // The error is cleared before each call, so the BAD_PARAMETER read afterwards can only
        // come from this call.
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(VLIBCSzListInsert(c.pp, c.idx, c.sz), -1) << c.name;
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER) << c.name;
    }
    // Push is refused for the same null arguments, and none of the refusals added an item, so
    // nItem is still 0.
    EXPECT_EQ(VLIBCSzListPush(nullptr, "a"), -1);
    EXPECT_EQ(VLIBCSzListPush(&pNull, "a"), -1);
    EXPECT_EQ(l.p->nItem, 0);
}

// An empty string stored first must stay a real item: it is not a placeholder,
// so compacting, sorting and finding keep it.
TEST(SzListInsert, EmptyStringIsAnItemNotAPlaceholder)
{
    ListHolder l;
    // Pushing "" gives slot 0 a pointer other than szEmpty. That pointer difference is what
    // IsPlaceholder tests, and what keeps this item from being treated as a placeholder.
    ASSERT_EQ(VLIBCSzListPush(&l.p, ""), 0);
    ASSERT_EQ(VLIBCSzListPush(&l.p, "a"), 1);
    EXPECT_FALSE(IsPlaceholder(l.p, 0));
    EXPECT_EQ(VLIBCSzListFind(l.p, ""), 0);
    // Compact removes placeholders only, so the stored "" must survive it in place.
    VLIBCSzListCompact(l.p);
    EXPECT_EQ(Items(l.p), (Strings{"", "a"}));
    ExpectLayout(l.p);

    // The same after a repack into a bigger block.
    l.p = VLIBCSzListExpand(l.p);
    ASSERT_NE(l.p, nullptr);
    EXPECT_FALSE(IsPlaceholder(l.p, 0));
    // Sorting in a sorted mode drops placeholders, so "" surviving the sort shows the repack kept
    // it as a real item.
    VLIBCSzListSort(l.p, SZLIST_SORTED);
    EXPECT_EQ(Items(l.p), (Strings{"", "a"}));
    ExpectLayout(l.p);
}

TEST(SzListInsert, SortedListsIgnoreTheIndexAndKeepOrder)
{
    struct Case {
        int mode;
        Strings inserts;
        Strings expect;
    } cases[] = {
        {SZLIST_SORTED, {"m", "c", "x", "a", "M", "c"}, {"M", "a", "c", "c", "m", "x"}},
        {SZLIST_SORTED_CASE, {"m", "B", "x", "a", "C", "b"}, {"a", "b", "B", "C", "m", "x"}},
        // Text that is not UTF-8 goes after all UTF-8, in byte order.
        {SZLIST_SORTED_CASE,
         {"m", "\xff", "B", "\xfe", "a", "x"},
         {"a", "B", "m", "x", "\xfe", "\xff"}},
    };
    for (const Case &c : cases) {
        ListHolder l;
        // The mode is set on the empty list first, so every following insert is a sorted insert.
        VLIBCSzListSort(l.p, c.mode);
        // Out-of-order indexes, some far past the end, would create placeholders in an unsorted
        // list. In a sorted mode they are ignored, and the list holds only the inserted strings.
        int idxJunk[] = {0, 99, 3, 0, 7, 1};
        for (size_t i = 0; i < c.inserts.size(); ++i) {
            ASSERT_GE(VLIBCSzListInsert(&l.p, idxJunk[i], c.inserts[i].c_str()), 0);
        }
        // SZLIST_SORTED compares bytes, so "M" comes before "a". SZLIST_SORTED_CASE ignores case,
        // giving "a", "b", "B", "C", with the later "b" placed before the equal "B".
        EXPECT_EQ(Items(l.p), c.expect) << "mode " << c.mode;
        ExpectLayout(l.p);
    }
}

TEST(SzListInsert, EqualItemGoesBeforeTheExistingOne)
{
    struct Case {
        int mode;
        const char *szOld;
        const char *szNew;
    } cases[] = {{SZLIST_SORTED, "b", "b"}, {SZLIST_SORTED_CASE, "STRASSE", "straße"}};
    for (const Case &c : cases) {
        ListHolder l;
        VLIBCSzListSort(l.p, c.mode);
        ASSERT_GE(VLIBCSzListPush(&l.p, "a"), 0);
        ASSERT_GE(VLIBCSzListPush(&l.p, "z"), 0);
        // "a" and "z" go in first, so the equal item has a neighbour on each side and szOld lands
        // at index 1.
        ASSERT_EQ(VLIBCSzListPush(&l.p, c.szOld), 1);
        // The old item's pool address is kept to show that the equal new item goes in front of it
        // and does not replace it: that same pointer must turn up at slot 2.
        const char *pOld = VLIBCSzListGet(l.p, 1);
        EXPECT_EQ(VLIBCSzListPush(&l.p, c.szNew), 1) << c.szNew;
        EXPECT_STREQ(VLIBCSzListGet(l.p, 1), c.szNew);
        EXPECT_EQ(VLIBCSzListGet(l.p, 2), pOld);
    }
}

TEST(SzListGrowth, DoublesAsOftenAsNeededAndKeepsItems)
{
    ListHolder l;
    // Each item is 101 or 102 characters plus its NUL, with 8 slot bytes on top. 40 of them need
    // about 4430 bytes plus the header, which ends the growth at 8192.
    std::string sLong(100, 'x');
    Strings expect;
    std::vector<int> sizes;
    const VLIBSzList *pFirstBlock = l.p;
    for (int i = 0; i < 40; ++i) {
        std::string s = std::to_string(i) + sLong;
        ASSERT_EQ(VLIBCSzListPush(&l.p, s.c_str()), i);
        expect.push_back(s);
        // Records each new cbSize in the order it appears, so growth that skipped a doubling or
        // grew by another factor changes the sequence.
        if (sizes.empty() || sizes.back() != l.p->cbSize) sizes.push_back(l.p->cbSize);
        ExpectLayout(l.p);
    }
    // Growth moved the list at least once, so Push must have written the new block back through
    // &l.p.
    EXPECT_NE(l.p, pFirstBlock);
    EXPECT_EQ(sizes, (std::vector<int>{512, 1024, 2048, 4096, 8192}));
    EXPECT_EQ(Items(l.p), expect);
}

TEST(SzListGrowth, PlaceholdersFarBeyondTheEndGrowInOneCall)
{
    ListHolder l;
    // 200 slots and 2 pool bytes do not fit 1024 - 32, so two doublings.
    ASSERT_EQ(VLIBCSzListInsert(&l.p, 199, "a"), 199);
    // 200 slots take 1600 bytes, plus 2 for "a". That does not fit 992 (1024 - 32) but fits 2016
    // (2048 - 32), so one call doubles twice.
    EXPECT_EQ(l.p->cbSize, 2048);
    EXPECT_EQ(l.p->nItem, 200);
    ExpectLayout(l.p);
}

TEST(SzListGrowth, HugeIndexFailsWithoutChangingTheList)
{
    ListHolder l;
    ASSERT_EQ(VLIBCSzListPush(&l.p, "keep"), 0);
    VLIBSzList *pBefore = l.p;
    // INT_MAX as an index would need that many 8-byte slots. The call fails with out-of-memory and
    // keeps the old block, so the pointer and the item are unchanged.
    EXPECT_EQ(VLIBCSzListInsert(&l.p, 0x7fffffff, "a"), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(l.p, pBefore);
    EXPECT_EQ(Items(l.p), (Strings{"keep"}));
    ExpectLayout(l.p);
}

// The string to insert may be an item of the same list; growth frees the old
// block, so the copy must be taken before that.
TEST(SzListGrowth, InsertingAnOwnItemAcrossGrowth)
{
    ListHolder l;
    // Each copy of this 200-byte string takes 201 pool bytes and 8 slot bytes. Two copies use 418
    // of the 480 free bytes, leaving 62.
    std::string s(200, 'q');
    ASSERT_EQ(VLIBCSzListPush(&l.p, s.c_str()), 0);
    ASSERT_EQ(VLIBCSzListPush(&l.p, s.c_str()), 1);
    // A third copy needs 209 bytes, so it must grow the list.
    ASSERT_LT(l.p->cbFree, 209);  // the next copy has to grow the list
    // The argument points into the list's own pool. All three items reading as s afterwards shows
    // that the copy was taken before the old block was freed.
    ASSERT_EQ(VLIBCSzListPush(&l.p, VLIBCSzListGet(l.p, 0)), 2);
    EXPECT_EQ(l.p->cbSize, 1024);
    EXPECT_EQ(Items(l.p), (Strings{s, s, s}));
}

TEST(SzListExpand, RepacksIntoTwiceTheSizeDroppingRemovedStrings)
{
    ListHolder l;
    // Insert at 1 on an empty list makes slot 0 a placeholder.
    ASSERT_EQ(VLIBCSzListInsert(&l.p, 1, "bb"), 1);
    ASSERT_EQ(VLIBCSzListPush(&l.p, "removed"), 2);
    ASSERT_EQ(VLIBCSzListPush(&l.p, "cc"), 3);
    // Remove frees only the slot. The string's pool bytes stay until Expand repacks the list.
    ASSERT_NE(VLIBCSzListRemove(l.p, 2), nullptr);
    l.p = VLIBCSzListExpand(l.p);
    ASSERT_NE(l.p, nullptr);
    EXPECT_EQ(l.p->cbSize, 1024);
    EXPECT_EQ(l.p->nItem, 3);
    EXPECT_TRUE(IsPlaceholder(l.p, 0));
    EXPECT_EQ(Items(l.p), (Strings{"", "bb", "cc"}));
    // Only "bb" and "cc" are copied: the removed string's bytes are gone.
    EXPECT_EQ(l.p->cbFree, 1024 - kHeader - 3 * 8 - 6);
    ExpectLayout(l.p);

    // Sorting drops the placeholder at 0 before the second repack, which is why only two items
    // remain.
    VLIBCSzListSort(l.p, SZLIST_SORTED_CASE);
    l.p = VLIBCSzListExpand(l.p);
    ASSERT_NE(l.p, nullptr);
    // The sort mode is carried into the new block.
    EXPECT_EQ(l.p->nSortMode, SZLIST_SORTED_CASE);
    EXPECT_EQ(Items(l.p), (Strings{"bb", "cc"}));

    EXPECT_EQ(VLIBCSzListExpand(nullptr), nullptr);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
}

TEST(SzListGet, OutOfRangeIsRefused)
{
    ListHolder l;
    ASSERT_EQ(VLIBCSzListPush(&l.p, "a"), 0);
    struct Case {
        const VLIBSzList *p;
        int idx;
    } cases[] = {{nullptr, 0}, {l.p, -1}, {l.p, 1}, {l.p, 1000}};
    for (const Case &c : cases) {
        // The error is cleared each time, so the following check sees only the error from this
        // call.
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(VLIBCSzListGet(c.p, c.idx), nullptr) << c.idx;
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    }
}

TEST(SzListRemove, RemovedStringStaysReadableUntilClear)
{
    ListHolder l;
    PushAll(&l.p, {"a", "bb", "c", "d"});
    int cbFree = l.p->cbFree;
    const char *sz = VLIBCSzListRemove(l.p, 1);
    ASSERT_NE(sz, nullptr);
    // The slot's 8 bytes come back, but the removed string stays in the pool.
    EXPECT_EQ(l.p->cbFree, cbFree + 8);  // the slot only; the pool keeps the string
    EXPECT_EQ(Items(l.p), (Strings{"a", "c", "d"}));
    ASSERT_GE(VLIBCSzListPush(&l.p, "e"), 0);  // no growth: old pool bytes untouched
    // The pointer returned by Remove still reads "bb": a push that fits takes new pool bytes and
    // leaves the old ones alone.
    EXPECT_STREQ(sz, "bb");
    // RemoveFirst and RemoveLast return the removed string the same way Remove does.
    EXPECT_STREQ(VLIBCSzListRemoveFirst(l.p), "a");
    EXPECT_STREQ(VLIBCSzListRemoveLast(l.p), "e");
    EXPECT_EQ(Items(l.p), (Strings{"c", "d"}));
    ExpectLayout(l.p);
}

TEST(SzListRemove, OutOfRangeIsRefused)
{
    ListHolder l;
    struct Case {
        const char *name;
        const char *(*fn)(VLIBSzList *);
    } cases[] = {{"first", VLIBCSzListRemoveFirst}, {"last", VLIBCSzListRemoveLast}};
    for (const Case &c : cases) {
        VLIBCErrSet(0, "", 0);
        // Both ends are refused on an empty list, and a null list is refused as well.
        EXPECT_EQ(c.fn(l.p), nullptr) << c.name;
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER) << c.name;
        EXPECT_EQ(c.fn(nullptr), nullptr) << c.name;
    }
    ASSERT_EQ(VLIBCSzListPush(&l.p, "a"), 0);
    // Index 1 equals nItem, one past the last valid index.
    EXPECT_EQ(VLIBCSzListRemove(l.p, 1), nullptr);
    EXPECT_EQ(VLIBCSzListRemove(l.p, -1), nullptr);
    EXPECT_EQ(l.p->nItem, 1);
}

TEST(SzListClear, EmptiesThePoolAndKeepsTheMode)
{
    ListHolder l;
    VLIBCSzListSort(l.p, SZLIST_SORTED);
    PushAll(&l.p, {"x", "y"});
    VLIBCSzListClear(l.p);
    EXPECT_EQ(l.p->nItem, 0);
    // Clear empties the pool as well as the slots, back to the fresh-list figure of 480 free
    // bytes.
    EXPECT_EQ(l.p->cbFree, 512 - kHeader);
    EXPECT_EQ(l.p->nSortMode, SZLIST_SORTED);
    ExpectLayout(l.p);
    VLIBCSzListClear(nullptr);  // allowed
}

TEST(SzListFind, ByModeAndRefusals)
{
    struct Case {
        int mode;
        bool blCase;
        const char *sz;
        int expect;
        int err;                          // error code recorded, 0 for none
        // The default member initializer lets most cases leave items out and use {"a", "b", "c"}.
        Strings items = {"a", "b", "c"};  // the list before sorting
    } cases[] = {
        {SZLIST_UNSORTED, false, "b", 1, 0},
        {SZLIST_UNSORTED, false, "B", -1, 0},
        {SZLIST_UNSORTED, true, "B", 1, 0},
        {SZLIST_SORTED, false, "c", 2, 0},
        {SZLIST_SORTED, false, "zz", -1, 0},
        {SZLIST_SORTED, true, "b", -1, VLIB_ERR_BAD_PARAMETER},
        {SZLIST_SORTED_CASE, true, "C", 2, 0},
        {SZLIST_SORTED_CASE, true, "zz", -1, 0},
        {SZLIST_SORTED_CASE, false, "b", -1, VLIB_ERR_BAD_PARAMETER},
        // Items that are not UTF-8 sort after the rest and are found like
        // any other, as are the items around them.
        {SZLIST_SORTED_CASE, true, "\xfe", 3, 0, {"\xff", "a", "\xfe", "C", "b"}},
        {SZLIST_SORTED_CASE, true, "\xff", 4, 0, {"\xff", "a", "\xfe", "C", "b"}},
        {SZLIST_SORTED_CASE, true, "B", 1, 0, {"\xff", "a", "\xfe", "C", "b"}},
        {SZLIST_SORTED_CASE, true, "\xfd", -1, 0, {"\xff", "a", "\xfe", "C", "b"}},
    };
    for (const Case &c : cases) {
        ListHolder l;
        PushAll(&l.p, c.items);
        VLIBCSzListSort(l.p, c.mode);
        // A nonzero marker is set first, so a find that records no error can be told from one that
        // records some code.
        VLIBCErrSet(0x1234, "", 0);
        // Find on an SZLIST_SORTED_CASE list and CaseFind on an SZLIST_SORTED list are refused
        // with BAD_PARAMETER. Unsorted lists accept both searches.
        int idx = c.blCase ? VLIBCSzListCaseFind(l.p, c.sz) : VLIBCSzListFind(l.p, c.sz);
        // In the last four cases the list sorts to "a", "b", "C" and then the two non-UTF-8 items
        // in byte order at 3 and 4. So "B" is found at 1, and a third non-UTF-8 byte is absent.
        EXPECT_EQ(idx, c.expect) << "mode " << c.mode << " " << c.sz;
        // Absence is not an error: the previous state stays.
        EXPECT_EQ(VLIBCErrGet(), c.err ? c.err : 0x1234) << "mode " << c.mode << " " << c.sz;
    }
}

TEST(SzListFind, CaseFindUsesFullCaseMapping)
{
    ListHolder l;
    PushAll(&l.p, {"x", "Straße"});
    // "Straße" and "STRASSE" have different lengths, so the match shows the comparison maps whole
    // characters to possibly longer case forms, not byte to byte.
    EXPECT_EQ(VLIBCSzListCaseFind(l.p, "STRASSE"), 1);
    EXPECT_EQ(VLIBCSzListFind(l.p, "STRASSE"), -1);
}

TEST(SzListDump2Str, JoinsOrFailsWhenTheTextAndNulDoNotFit)
{
    struct Case {
        Strings items;  // "" is a placeholder
        const char *szSep;
        int cbBuf;
        int expect;
        const char *szBuf;
        int err;
    } cases[] = {
        {{"ab", "cd"}, ",", 6, 5, "ab,cd", 0},
        {{"ab", "cd"}, ",", 5, -1, "ab", VLIB_ERR_OUT_OF_SPACE},
        {{"ab", "cd"}, ",", 3, -1, "ab", VLIB_ERR_OUT_OF_SPACE},
        {{"ab", "cd"}, ",", 2, -1, "", VLIB_ERR_OUT_OF_SPACE},
        {{"ab", "cd"}, "", 5, 4, "abcd", 0},
        {{"ab", "cd"}, ", ", 7, 6, "ab, cd", 0},
        {{"ab", "", "cd"}, "|", 16, 6, "ab||cd", 0},
        {{}, ",", 1, 0, "", 0},
    };
    for (const Case &c : cases) {
        ListHolder l;
        Build(&l.p, SZLIST_UNSORTED, c.items);
        char szBuf[32];
        // Filling with 'Z' makes any byte written at or past cbBuf visible afterwards.
        memset(szBuf, 'Z', sizeof(szBuf));
        VLIBCErrSet(0, "", 0);
        // "ab,cd" needs 5 characters plus the NUL, so cbBuf 6 returns 5 and cbBuf 5 fails. On
        // failure the buffer keeps only whole items that fit with their NUL: "ab" at 5 or 3, "" at
        // 2. A placeholder joins as an empty item, giving "ab||cd".
        EXPECT_EQ(VLIBCSzListDump2Str(l.p, c.szSep, szBuf, c.cbBuf), c.expect)
            << c.szSep << " " << c.cbBuf;
        EXPECT_STREQ(szBuf, c.szBuf) << c.cbBuf;
        EXPECT_EQ(VLIBCErrGet(), c.err) << c.cbBuf;
        // Nothing is written past the buffer.
        EXPECT_EQ(szBuf[c.cbBuf], 'Z') << c.cbBuf;
    }
}

TEST(SzListDump2Str, BadParameters)
{
    ListHolder l;
    char szBuf[8];
    struct Case {
        const VLIBSzList *p;
        const char *szSep;
        char *szBuf;
        int cbBuf;
    } cases[] = {{nullptr, ",", szBuf, 8},
                 {l.p, nullptr, szBuf, 8},
                 {l.p, ",", nullptr, 8},
                 {l.p, ",", szBuf, 0}};
    // cbBuf 0 is refused along with the null arguments, since not even the NUL would fit.
    for (const Case &c : cases) {
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(VLIBCSzListDump2Str(c.p, c.szSep, c.szBuf, c.cbBuf), -1);
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    }
}

TEST(SzListSort, SortsUnsortedListsAndDropsPlaceholders)
{
    struct Case {
        int mode;
        Strings expect;
    } cases[] = {
        {SZLIST_SORTED, {"B", "a", "c", "ä"}},
        {SZLIST_SORTED_CASE, {"a", "ä", "B", "c"}},
        {SZLIST_SORTED | SZLIST_SORTED_CASE, {"B", "a", "c", "ä"}},  // bit 1 wins
        {SZLIST_UNSORTED, {"c", "", "a", "B", "ä"}},
    };
    for (const Case &c : cases) {
        ListHolder l;
        ASSERT_GE(VLIBCSzListPush(&l.p, "c"), 0);
        // Insert at 2 with one item puts "a" at 2 and leaves slot 1 as a placeholder.
        ASSERT_GE(VLIBCSzListInsert(&l.p, 2, "a"), 0);  // placeholder at 1
        PushAll(&l.p, {"B", "ä"});
        VLIBCSzListSort(l.p, c.mode);
        // The sorted modes drop the placeholder. Byte order puts "ä" last, while case-blind order
        // puts it right after "a". Unsorted keeps both the order and the placeholder.
        EXPECT_EQ(Items(l.p), c.expect) << "mode " << c.mode;
        // nSortMode stores the mode as passed, including the value with both bits set.
        EXPECT_EQ(l.p->nSortMode, c.mode);
        ExpectLayout(l.p);
    }
}

TEST(SzListSort, LargeListMatchesStandardSort)
{
    ListHolder l;
    Strings expect;
    // A fixed seed makes the sequence repeatable. 1000 draws modulo 5000 give some duplicates for
    // the sort to keep.
    unsigned x = 12345;
    for (int i = 0; i < 1000; ++i) {
        x = x * 1103515245u + 12345u;
        std::string s = std::to_string(x % 5000);  // with duplicates
        expect.push_back(s);
        ASSERT_GE(VLIBCSzListPush(&l.p, s.c_str()), 0);
    }
    // The strings are digits only, so std::string order and the list's byte order agree.
    std::sort(expect.begin(), expect.end());
    VLIBCSzListSort(l.p, SZLIST_SORTED);
    EXPECT_EQ(Items(l.p), expect);
}

// A list switched from one sorted order to the other is sorted again, so the
// binary searches of the new order find every item.
TEST(SzListSort, SwitchingBetweenSortedOrdersSortsAgain)
{
    ListHolder l;
    PushAll(&l.p, {"b", "C", "a"});
    VLIBCSzListSort(l.p, SZLIST_SORTED);
    EXPECT_EQ(Items(l.p), (Strings{"C", "a", "b"}));
    VLIBCSzListSort(l.p, SZLIST_SORTED_CASE);
    EXPECT_EQ(Items(l.p), (Strings{"a", "b", "C"}));
    // After the switch, CaseFind finds every item in any case, which needs the list re-sorted in
    // case-blind order.
    for (const char *sz : {"a", "B", "c"}) EXPECT_GE(VLIBCSzListCaseFind(l.p, sz), 0) << sz;
    VLIBCSzListSort(l.p, SZLIST_SORTED);
    EXPECT_EQ(Items(l.p), (Strings{"C", "a", "b"}));
    for (const char *sz : {"a", "b", "C"}) EXPECT_GE(VLIBCSzListFind(l.p, sz), 0) << sz;
    // Dropping back to unsorted keeps the order.
    VLIBCSzListSort(l.p, SZLIST_UNSORTED);
    EXPECT_EQ(Items(l.p), (Strings{"C", "a", "b"}));
}

TEST(SzListCompact, RemovesPlaceholdersKeepingOrder)
{
    ListHolder l;
    // Insert at 1 leaves a placeholder at 0. Insert at 4 with 2 items adds placeholders at 2 and
    // 3, so nItem is 5.
    ASSERT_GE(VLIBCSzListInsert(&l.p, 1, "b"), 0);
    ASSERT_GE(VLIBCSzListInsert(&l.p, 4, "a"), 0);
    ASSERT_EQ(l.p->nItem, 5);
    int cbFree = l.p->cbFree;
    VLIBCSzListCompact(l.p);
    EXPECT_EQ(Items(l.p), (Strings{"b", "a"}));
    // Three placeholders go, giving back 8 slot bytes each. The pool is unchanged.
    EXPECT_EQ(l.p->cbFree, cbFree + 3 * 8);
    ExpectLayout(l.p);
}

// One union case. Both inputs are built with Build, so "" becomes a placeholder that survives only
// in unsorted lists. option is 0 for in place or SZLIST_OR_NEW, and the result must hold expect in
// mode modeExpect.
struct OrCase {
    const char *name;
    int modeFirst;
    Strings first;  // "" means a placeholder
    int modeSecond;
    Strings second;
    int option;
    Strings expect;
    int modeExpect;
};

TEST(SzListOr, UnionInPlaceAndIntoNewList)
{
    const int U = SZLIST_UNSORTED, S = SZLIST_SORTED, C = SZLIST_SORTED_CASE, NEW = SZLIST_OR_NEW;
    // Items of the second list already in the first are not added again, and placeholders are
    // dropped. In place, a sorted first list stays sorted; with NEW it gives an unsorted result of
    // the first list's items followed by the second's new ones. "Straße" matches "STRASSE" only
    // when a case-sorted list takes part.
    OrCase cases[] = {
        {"unsorted in place",
         U,
         {"d", "", "a"},
         U,
         {"a", "c", "", "b", "d"},
         0,
         {"d", "a", "c", "b"},
         U},
        {"unsorted new",
         U,
         {"d", "", "a"},
         U,
         {"a", "c", "", "b", "d"},
         NEW,
         {"d", "a", "c", "b"},
         U},
        {"both sorted in place",
         S,
         {"a", "c", "e"},
         S,
         {"b", "c", "f"},
         0,
         {"a", "b", "c", "e", "f"},
         S},
        {"both sorted new",
         S,
         {"a", "c", "e"},
         S,
         {"b", "c", "f"},
         NEW,
         {"a", "b", "c", "e", "f"},
         S},
        {"first sorted in place", S, {"b", "d"}, U, {"e", "a", "d"}, 0, {"a", "b", "d", "e"}, S},
        {"first sorted new", S, {"b", "d"}, U, {"e", "a", "d"}, NEW, {"b", "d", "e", "a"}, U},
        {"second sorted in place", U, {"d", "b"}, S, {"a", "b", "e"}, 0, {"d", "b", "a", "e"}, U},
        {"case lists",
         C,
         {"Apple", "banana"},
         C,
         {"APPLE", "Cherry"},
         0,
         {"Apple", "banana", "Cherry"},
         C},
        {"case second", U, {"Straße"}, C, {"STRASSE", "x"}, NEW, {"Straße", "x"}, U},
        {"byte lists", U, {"Straße"}, U, {"STRASSE"}, 0, {"Straße", "STRASSE"}, U},
        {"empty first", U, {}, U, {"a", "b"}, 0, {"a", "b"}, U},
        {"empty second", S, {"a"}, S, {}, NEW, {"a"}, S},
    };
    for (const OrCase &c : cases) {
        ListHolder first, second;
        Build(&first.p, c.modeFirst, c.first);
        Build(&second.p, c.modeSecond, c.second);
        // A snapshot of the first list, so the NEW cases can show it was left untouched.
        std::vector<std::string> firstBefore = Items(first.p);
        VLIBSzList *pResult = VLIBCSzListOr(&first.p, second.p, c.option);
        ASSERT_NE(pResult, nullptr) << c.name;
        EXPECT_EQ(Items(pResult), c.expect) << c.name;
        EXPECT_EQ(pResult->nSortMode, c.modeExpect) << c.name;
        ExpectLayout(pResult);
        // With NEW the result is a separate block that the test itself must free. In place the
        // result is the first list's block, which its holder frees.
        if (c.option == SZLIST_OR_NEW) {
            EXPECT_NE(pResult, first.p) << c.name;
            EXPECT_EQ(Items(first.p), firstBefore) << c.name;
            VLIBCSzListFree(pResult);
        } else {
            EXPECT_EQ(pResult, first.p) << c.name;
        }
    }
}

TEST(SzListOr, InPlaceGrowthMovesTheFirstList)
{
    ListHolder first, second;
    ASSERT_GE(VLIBCSzListPush(&first.p, "a"), 0);
    Strings expect{"a"};
    for (int i = 0; i < 20; ++i) {
        // 20 items of about 62 bytes plus their slots need about 1400 bytes, far more than the
        // first list's free space, so the union in place must grow it.
        std::string s = std::to_string(i) + std::string(60, 'y');
        ASSERT_GE(VLIBCSzListPush(&second.p, s.c_str()), 0);
        expect.push_back(s);
    }
    VLIBSzList *pBefore = first.p;
    VLIBSzList *pResult = VLIBCSzListOr(&first.p, second.p, 0);
    ASSERT_NE(pResult, nullptr);
    // The union writes the moved block back into first.p and returns the same pointer.
    EXPECT_EQ(pResult, first.p);
    EXPECT_NE(first.p, pBefore);
    EXPECT_EQ(Items(first.p), expect);
    ExpectLayout(first.p);
}

TEST(SzListOr, WithItselfAndRefusals)
{
    ListHolder l, sorted, caseSorted;
    Build(&l.p, SZLIST_UNSORTED, {"a", "", "b"});
    // The union of a list with itself adds nothing and only drops the placeholder.
    EXPECT_EQ(VLIBCSzListOr(&l.p, l.p, 0), l.p);
    EXPECT_EQ(Items(l.p), (Strings{"a", "b"}));

    Build(&sorted.p, SZLIST_SORTED, {"a"});
    Build(&caseSorted.p, SZLIST_SORTED_CASE, {"a"});
    VLIBSzList *pNull = nullptr;
    struct Case {
        const char *name;
        VLIBSzList **pp;
        const VLIBSzList *pSecond;
    } cases[] = {
        {"null reference", nullptr, l.p},
        {"null first", &pNull, l.p},
        {"null second", &l.p, nullptr},
        {"different sorted modes", &sorted.p, caseSorted.p},
    };
    for (const Case &c : cases) {
        // Each refusal must hold both in place and with NEW, including two lists sorted in
        // different orders.
        for (int option : {0, SZLIST_OR_NEW}) {
            VLIBCErrSet(0, "", 0);
            EXPECT_EQ(VLIBCSzListOr(c.pp, c.pSecond, option), nullptr) << c.name;
            EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER) << c.name;
        }
    }
}

}  // namespace
