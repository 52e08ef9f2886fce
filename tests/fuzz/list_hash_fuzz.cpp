// String lists and hashes driven by a sequence of fuzz operations and checked
// after every step against a standard-library model: items, counts, sort
// order, placeholders, joins, unions, and the hash's keys and values.
//
// Input: a stream of operations; each takes an opcode byte and the arguments
// it needs (strings are a length byte, 0 to 15, and that many bytes).
#include <stdint.h>

#include <algorithm>
#include <map>
#include <set>

#include "fuzz_support.h"
#include "vlibc.h"

namespace {

// Cursor over the fuzz input that never fails. Reads past the end give 0 and empty strings, so an
// operation whose arguments are cut off still runs with zero or empty values.
class Bytes {
public:
    Bytes(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    bool Empty() const { return pos_ >= n_; }
    uint8_t Byte() { return pos_ < n_ ? p_[pos_++] : 0; }
    // A short string without NUL bytes (a NUL ends it early).
    std::string Str()
    {
        // The length byte is taken modulo 16. For example, 0x13 asks for 3 bytes, and 0x10 gives
        // an empty string.
        size_t len = Byte() % 16;
        std::string s;
        for (size_t i = 0; i < len && pos_ < n_; ++i) {
            char c = (char)p_[pos_++];
            // After a NUL, the rest of the declared length is not consumed. Those bytes are read
            // next, as the following opcode and arguments.
            if (c == '\0') break;
            s += c;
        }
        return s;
    }

private:
    const uint8_t *p_;
    size_t n_;
    size_t pos_ = 0;
};

// One model slot. blPlaceholder marks a gap that the list fills with its shared szEmpty. It is
// compared along with the text, so a gap and a pushed empty string stay distinct.
struct Item {
    std::string s;
    bool blPlaceholder;
    bool operator==(const Item &o) const { return s == o.s && blPlaceholder == o.blPlaceholder; }
};

// Compares pointers, not text. Only a slot that points at the list's own szEmpty counts as a gap.
bool IsPlaceholder(const VLIBSzList *pList, int i)
{
    return pList->pszItem[i] == pList->szEmpty;
}

// Reads every item through the public getter. A null item at any index stops the run, so a count
// larger than the stored items is caught here.
std::vector<Item> Snapshot(const VLIBSzList *pList)
{
    std::vector<Item> items;
    for (int i = 0; i < pList->nItem; ++i) {
        const char *sz = VLIBCSzListGet(pList, i);
        FUZZ_CHECK(sz, "item %d of %d missing", i, pList->nItem);
        items.push_back({sz, IsPlaceholder(pList, i)});
    }
    return items;
}

// Drops gaps and keeps duplicates, giving an order-free view for comparing case-ordered lists and
// unions.
std::multiset<std::string> Strings(const std::vector<Item> &items)
{
    std::multiset<std::string> s;
    for (const Item &it : items)
        if (!it.blPlaceholder) s.insert(it.s);
    return s;
}

// Reduces a mode to one of three orderings and ignores any other bits. When both sort bits are
// set, SZLIST_SORTED wins.
int Order(int mode)
{
    if (mode & SZLIST_SORTED) return SZLIST_SORTED;
    if (mode & SZLIST_SORTED_CASE) return SZLIST_SORTED_CASE;
    return SZLIST_UNSORTED;
}

// Whether the case-insensitive order is well defined for every item: text the
// Unicode mapping cannot convert compares as failure.
bool AllCaseComparable(const std::vector<Item> &items, const std::string &extra)
{
    // A string compared with itself gives 0 unless the case mapping failed on it. extra lets the
    // search key be tested along with the items.
    if (VLIBCUnicodeUtf8StrCaseCmp(extra.c_str(), extra.c_str()) != 0) return false;
    for (const Item &it : items)
        if (VLIBCUnicodeUtf8StrCaseCmp(it.s.c_str(), it.s.c_str()) != 0) return false;
    return true;
}

// Full check of a list against its model: count, mode, free space, the shared empty string, every
// item with its gap flag, and byte order. cbFree must lie between 0 and cbSize less 32 and 8 bytes
// per item. For example, a 1024-byte list with 10 items may report at most 1024 - 32 - 80 = 912.
void CheckList(const VLIBSzList *pList, const std::vector<Item> &model, int mode)
{
    FUZZ_CHECK(pList->nItem == (int)model.size(), "count %d model %zu", pList->nItem, model.size());
    FUZZ_CHECK(pList->nSortMode == mode, "mode %d model %d", pList->nSortMode, mode);
    FUZZ_CHECK(pList->cbFree >= 0 && pList->cbFree <= pList->cbSize - 32 - 8 * pList->nItem,
               "free %d of size %d with %d items", pList->cbFree, pList->cbSize, pList->nItem);
    FUZZ_CHECK(*pList->szEmpty == '\0', "shared empty string overwritten");
    FUZZ_CHECK(Snapshot(pList) == model, "items differ from the model");
    // The order is checked on the model, which by now equals the list item for item.
    if (Order(mode) == SZLIST_SORTED) {
        for (size_t i = 1; i < model.size(); ++i)
            FUZZ_CHECK(model[i - 1].s <= model[i].s, "byte order broken at %zu", i);
    }
}

// Case-ordered lists: the model is the multiset; the actual order is checked
// for being ordered (unless blTainted) and then taken over.
void SyncCaseOrdered(const VLIBSzList *pList, std::vector<Item> &model, bool blTainted)
{
    std::vector<Item> actual = Snapshot(pList);
    // Strings drops gaps, so the size comparison is what catches a changed number of gaps.
    FUZZ_CHECK(Strings(actual) == Strings(model) && actual.size() == model.size(),
               "case-ordered list lost or gained items");
    if (!blTainted) {
        for (size_t i = 1; i < actual.size(); ++i)
            FUZZ_CHECK(
                VLIBCUnicodeUtf8StrCaseCmp(actual[i - 1].s.c_str(), actual[i].s.c_str()) <= 0,
                "case order broken at %zu: [%s] [%s]", i, actual[i - 1].s.c_str(),
                actual[i].s.c_str());
    }
    // Adopting the list's own placement keeps later CheckList calls and removals by index aligned
    // with the list.
    model = actual;
}

struct ListState {
    VLIBSzList *pList = nullptr;
    std::vector<Item> model;
    // The mode last given to VLIBCSzListSort. CheckList expects the list's nSortMode to equal it
    // exactly.
    int mode = 0;
    // A string the case mapping cannot convert has been in the list since it
    // was last cleared or re-sorted: a failed comparison ends a binary search
    // at its current bound, so case-ordered inserts may have placed items out
    // of order, as documented.
    bool blCaseTainted = false;
};

void NoteInserted(ListState &st, const std::string &s)
{
    // Taint is cleared only by a clear (op 12) or by a re-sort into case order whose items all
    // compare.
    if (VLIBCUnicodeUtf8StrCaseCmp(s.c_str(), s.c_str()) != 0) st.blCaseTainted = true;
}

// Mirrors where the list should place s. Byte order uses lower_bound, and equal strings are
// interchangeable in Snapshot comparisons. Case order appends and lets SyncCaseOrdered adopt the
// real position. An unsorted list inserts at idx.
void InsertModel(ListState &st, int idx, const std::string &s)
{
    if (Order(st.mode) == SZLIST_SORTED) {
        auto it = std::lower_bound(st.model.begin(), st.model.end(), s,
                                   [](const Item &a, const std::string &b) { return a.s < b; });
        st.model.insert(it, Item{s, false});
    } else if (Order(st.mode) == SZLIST_SORTED_CASE) {
        st.model.push_back({s, false});  // position checked by SyncCaseOrdered
    } else if (idx < (int)st.model.size()) {
        st.model.insert(st.model.begin() + idx, Item{s, false});
    } else {
        while ((int)st.model.size() < idx) st.model.push_back({"", true});
        st.model.push_back({s, false});
    }
}

void DoInsert(ListState &st, int op, Bytes &in)
{
    std::string s = in.Str();
    // Push targets the end and push-front targets 0. Insert takes a byte modulo 24, which can
    // exceed the count and so exercises gap filling.
    int idx = op == 0 ? (int)st.model.size() : op == 1 ? 0 : in.Byte() % 24;
    int got = op == 0   ? VLIBCSzListPush(&st.pList, s.c_str())
              : op == 1 ? VLIBCSzListPushFront(&st.pList, s.c_str())
                        : VLIBCSzListInsert(&st.pList, idx, s.c_str());
    FUZZ_CHECK(got >= 0 && got < st.pList->nItem, "insert gave %d", got);
    // The returned index must hold the inserted text as a real item, not as the shared empty gap.
    FUZZ_CHECK(s == VLIBCSzListGet(st.pList, got) && !IsPlaceholder(st.pList, got),
               "inserted string not at the returned index");
    // Only an unsorted list must honour the requested index. Sorted lists choose their own
    // position, which InsertModel reproduces.
    if (Order(st.mode) == SZLIST_UNSORTED) FUZZ_CHECK(got == idx, "unsorted insert moved");
    InsertModel(st, idx, s);
    NoteInserted(st, s);
}

void DoRemove(ListState &st, int op, Bytes &in)
{
    // Op 3 yields -2 to 21, so negative and past-end indexes are tried. Op 5 on an empty list
    // gives -1.
    int idx = op == 3 ? in.Byte() % 24 - 2 : op == 4 ? 0 : (int)st.model.size() - 1;
    const char *sz = op == 3   ? VLIBCSzListRemove(st.pList, idx)
                     : op == 4 ? VLIBCSzListRemoveFirst(st.pList)
                               : VLIBCSzListRemoveLast(st.pList);
    // Out-of-range removal must return null with VLIB_ERR_BAD_PARAMETER, and it leaves the model
    // untouched.
    if (idx < 0 || idx >= (int)st.model.size()) {
        FUZZ_CHECK(!sz && VLIBCErrGet() == VLIB_ERR_BAD_PARAMETER, "out of range remove");
        return;
    }
    // The removed string stays readable until the list is cleared or grows.
    FUZZ_CHECK(sz && st.model[(size_t)idx].s == sz, "removed string differs");
    st.model.erase(st.model.begin() + idx);
}

// Find is byte-exact and CaseFind uses the Unicode case comparison. Each must refuse a list sorted
// in the other order.
void DoFind(ListState &st, bool blCase, Bytes &in)
{
    std::string s = in.Str();
    int got =
        blCase ? VLIBCSzListCaseFind(st.pList, s.c_str()) : VLIBCSzListFind(st.pList, s.c_str());
    const int order = Order(st.mode);
    if ((!blCase && order == SZLIST_SORTED_CASE) || (blCase && order == SZLIST_SORTED)) {
        FUZZ_CHECK(got == -1 && VLIBCErrGet() == VLIB_ERR_BAD_PARAMETER, "find in wrong order");
        return;
    }
    // Gaps never match, so searching for an empty string finds only pushed empty items.
    auto equal = [&](const Item &it) {
        if (it.blPlaceholder) return false;
        return blCase ? VLIBCUnicodeUtf8StrCaseCmp(s.c_str(), it.s.c_str()) == 0 : it.s == s;
    };
    // A sorted list may return any of several equal items. Only an unsorted scan must return the
    // first match.
    if (got >= 0) {
        FUZZ_CHECK(got < (int)st.model.size() && equal(st.model[(size_t)got]),
                   "found a wrong item");
        if (order == SZLIST_UNSORTED) {
            for (int i = 0; i < got; ++i)
                FUZZ_CHECK(!equal(st.model[(size_t)i]), "scan missed an earlier match");
        }
        return;
    }
    FUZZ_CHECK(got == -1, "find gave %d", got);
    // A tainted case-ordered list may be out of order (see ListState): its
    // binary search may miss an item that is there.
    if (blCase && (st.blCaseTainted || !AllCaseComparable(st.model, s))) return;
    // Otherwise a miss means no non-gap item may equal the key.
    for (const Item &it : st.model) FUZZ_CHECK(!equal(it), "find missed [%s]", it.s.c_str());
}

// Joins the model, gaps included as empty text, with a separator of up to 3 bytes into a buffer of
// 1 to 64 bytes. One extra byte set to 0x7f catches writes past cb.
void DoDump(ListState &st, Bytes &in)
{
    std::string sep = in.Str().substr(0, 3);
    int cb = in.Byte() % 64 + 1;
    std::string joined;
    for (size_t i = 0; i < st.model.size(); ++i) joined += (i ? sep : "") + st.model[i].s;
    std::string buf((size_t)cb + 1, '\x7f');
    int got = VLIBCSzListDump2Str(st.pList, sep.c_str(), &buf[0], cb);
    FUZZ_CHECK(buf[(size_t)cb] == '\x7f', "join wrote past the buffer");
    // The terminator needs room. With the items "a" and "b" and the separator ",", the join "a,b"
    // fits when cb is 4 or more. With cb 3 the call must fail with VLIB_ERR_OUT_OF_SPACE.
    if (joined.size() + 1 <= (size_t)cb) {
        FUZZ_CHECK(got == (int)joined.size() && joined == buf.c_str(), "join [%s] gave %d",
                   joined.c_str(), got);
    } else {
        FUZZ_CHECK(got == -1 && VLIBCErrGet() == VLIB_ERR_OUT_OF_SPACE, "oversized join gave %d",
                   got);
    }
}

void DoSort(ListState &st, Bytes &in)
{
    static const int kModes[] = {SZLIST_UNSORTED, SZLIST_SORTED, SZLIST_SORTED_CASE};
    int mode = kModes[in.Byte() % 3];
    VLIBCSzListSort(st.pList, mode);
    int orderNew = Order(mode);
    // Only a change to a different real ordering drops gaps and reorders. Re-sorting in the same
    // order, or switching to unsorted, leaves the model as it was. Byte order is reproduced with
    // stable_sort. Case order is left for SyncCaseOrdered to adopt, with taint recomputed from the
    // kept items.
    if (orderNew != SZLIST_UNSORTED && orderNew != Order(st.mode)) {
        std::vector<Item> kept;
        for (const Item &it : st.model)
            if (!it.blPlaceholder) kept.push_back(it);
        st.model = kept;
        if (orderNew == SZLIST_SORTED_CASE) st.blCaseTainted = !AllCaseComparable(kept, "");
        if (orderNew == SZLIST_SORTED)
            std::stable_sort(st.model.begin(), st.model.end(),
                             [](const Item &a, const Item &b) { return a.s < b.s; });
    }
    st.mode = mode;
}

// Union with a second list of up to three strings.
void DoOr(ListState &st, Bytes &in)
{
    // A second list of 0 to 3 pushed strings. One option byte picks its sort mode (modulo 3), and
    // bit 2 of that byte picks SZLIST_OR_NEW.
    VLIBSzList *pSecond = VLIBCSzListAlloc(512);
    FUZZ_CHECK(pSecond, "list alloc");
    int nSecond = in.Byte() % 4;
    for (int i = 0; i < nSecond; ++i)
        FUZZ_CHECK(VLIBCSzListPush(&pSecond, in.Str().c_str()) >= 0, "push");
    uint8_t opt = in.Byte();
    static const int kModes[] = {SZLIST_UNSORTED, SZLIST_SORTED, SZLIST_SORTED_CASE};
    int modeSecond = kModes[opt % 3];
    VLIBCSzListSort(pSecond, modeSecond);
    const bool blNew = (opt & 4) != 0;
    const std::vector<Item> second = Snapshot(pSecond);

    const int o1 = Order(st.mode), o2 = Order(modeSecond);
    // The set checks below are byte-exact, so they run only when neither side is case-ordered.
    const bool blCase = o1 == SZLIST_SORTED_CASE || o2 == SZLIST_SORTED_CASE;
    VLIBSzList *pFirstBefore = st.pList;
    VLIBSzList *pResult = VLIBCSzListOr(&st.pList, pSecond, blNew ? SZLIST_OR_NEW : 0);
    // A byte-sorted list united with a case-sorted one must be refused, with the first list's
    // pointer unchanged.
    if (o1 != SZLIST_UNSORTED && o2 != SZLIST_UNSORTED && o1 != o2) {
        FUZZ_CHECK(!pResult && VLIBCErrGet() == VLIB_ERR_BAD_PARAMETER, "mixed orders joined");
        FUZZ_CHECK(st.pList == pFirstBefore, "refused union moved the list");
        VLIBCSzListFree(pSecond);
        return;
    }
    FUZZ_CHECK(pResult, "union failed, err 0x%04X", VLIBCErrGet());
    std::vector<Item> result = Snapshot(pResult);
    std::vector<Item> firstStrings;
    for (const Item &it : st.model)
        if (!it.blPlaceholder) firstStrings.push_back(it);

    for (const Item &it : result) FUZZ_CHECK(!it.blPlaceholder, "placeholder in a union");
    // The result's distinct strings must equal those of both inputs. Every copy from the first
    // list must survive, while duplicates from the second may be merged.
    if (!blCase) {
        std::set<std::string> want;
        for (const Item &it : firstStrings) want.insert(it.s);
        for (const Item &it : second)
            if (!it.blPlaceholder) want.insert(it.s);
        std::multiset<std::string> got = Strings(result);
        FUZZ_CHECK(std::set<std::string>(got.begin(), got.end()) == want,
                   "union has other strings");
        for (const Item &it : firstStrings)
            FUZZ_CHECK(got.count(it.s) >= Strings(firstStrings).count(it.s),
                       "first list item lost");
        if (o1 == SZLIST_UNSORTED && o2 == SZLIST_UNSORTED) {
            // The first list's order is kept, the new strings follow.
            FUZZ_CHECK(std::equal(firstStrings.begin(), firstStrings.end(), result.begin()),
                       "first list's order changed");
        }
    }
    // With SZLIST_OR_NEW the first list must match its model unchanged. The new list is checked
    // only against its own snapshot: its free space and order, with case order going through
    // SyncCaseOrdered. The new list is freed here.
    if (blNew) {
        FUZZ_CHECK(st.pList == pFirstBefore, "new-list union moved the first list");
        CheckList(st.pList, st.model, st.mode);
        if (Order(pResult->nSortMode) == SZLIST_SORTED_CASE) {
            std::vector<Item> m = result;
            bool blTainted = st.blCaseTainted || !AllCaseComparable(second, "");
            SyncCaseOrdered(pResult, m, blTainted);
        } else {
            CheckList(pResult, result, pResult->nSortMode);
        }
        VLIBCSzListFree(pResult);
    } else {
        // In place, the result must be the first list. Its snapshot becomes the model, and the
        // second list's strings may taint case order.
        FUZZ_CHECK(pResult == st.pList, "in-place union result is not the first list");
        if (Order(st.mode) == SZLIST_SORTED) {
            FUZZ_CHECK(std::is_sorted(result.begin(), result.end(),
                                      [](const Item &a, const Item &b) { return a.s < b.s; }),
                       "sorted union out of order");
        }
        st.model = result;
        for (const Item &it : second) NoteInserted(st, it.s);
    }
    VLIBCSzListFree(pSecond);
}

// The model keeps one value per key, as SetValue replaces the value of an existing key.
struct HashState {
    VLIBSzHash *pHash = nullptr;
    std::map<std::string, std::string> model;
};

// Enumerates keys into a fresh list and requires the count to match, no key to repeat, and every
// model key to appear with its value.
void CheckHashFull(const HashState &st)
{
    FUZZ_CHECK(st.pHash->nItem == (int)st.model.size(), "hash count %d model %zu", st.pHash->nItem,
               st.model.size());
    VLIBSzList *pKeys = VLIBCSzListAlloc(512);
    FUZZ_CHECK(pKeys, "list alloc");
    int n = VLIBCSzHashEnumKey(st.pHash, &pKeys);
    FUZZ_CHECK(n == (int)st.model.size() && pKeys->nItem == n, "enumerated %d keys", n);
    std::set<std::string> keys;
    for (int i = 0; i < n; ++i) keys.insert(VLIBCSzListGet(pKeys, i));
    VLIBCSzListFree(pKeys);
    FUZZ_CHECK(keys.size() == st.model.size(), "enumerated keys repeat");
    for (const auto &kv : st.model) {
        FUZZ_CHECK(keys.count(kv.first), "key [%s] not enumerated", kv.first.c_str());
        const char *sz = VLIBCSzHashGetValue(st.pHash, kv.first.c_str());
        FUZZ_CHECK(sz && kv.second == sz, "value of [%s]", kv.first.c_str());
    }
}

// Op 0 sets, op 1 gets and op 2 removes. After each operation, the hash count must equal the model
// size.
void DoHash(HashState &st, int op, Bytes &in)
{
    std::string key = in.Str();
    if (op == 0) {
        std::string value = in.Str();
        int idx = VLIBCSzHashSetValue(&st.pHash, key.c_str(), value.c_str());
        // SetValue returns a slot index, and that slot must hold copies equal to both strings.
        FUZZ_CHECK(idx >= 0 && idx < st.pHash->nSlot, "set gave %d", idx);
        const VLIBSzHashSlot &slot = st.pHash->rgSlot[idx];
        FUZZ_CHECK(slot.szKey && key == slot.szKey && slot.szValue && value == slot.szValue,
                   "returned slot does not hold the pair");
        st.model[key] = value;
    } else if (op == 1) {
        const char *sz = VLIBCSzHashGetValue(st.pHash, key.c_str());
        auto it = st.model.find(key);
        FUZZ_CHECK(it == st.model.end() ? !sz : sz && it->second == sz, "get [%s]", key.c_str());
    } else {
        // Removal returns the old value, or null for a missing key. Afterwards, GetValue must
        // miss.
        const char *sz = VLIBCSzHashRemoveKey(st.pHash, key.c_str());
        auto it = st.model.find(key);
        FUZZ_CHECK(it == st.model.end() ? !sz : sz && it->second == sz, "remove [%s]", key.c_str());
        if (it != st.model.end()) st.model.erase(it);
        FUZZ_CHECK(!VLIBCSzHashGetValue(st.pHash, key.c_str()), "removed key still found");
    }
    FUZZ_CHECK(st.pHash->nItem == (int)st.model.size(), "hash count");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Syslog output is silenced once for the whole fuzzing process.
    fuzz::QuietSyslog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Bytes in(data, size);
    ListState list;
    // The first byte picks the list's starting size: 1024 when odd, 0 when even.
    list.pList = VLIBCSzListAlloc(in.Byte() % 2 ? 1024 : 0);
    HashState hash;
    hash.pHash = VLIBCSzHashAlloc(0);
    FUZZ_CHECK(list.pList && hash.pHash, "alloc");

    for (int steps = 0; !in.Empty() && steps < 400; ++steps) {
        // Opcodes are taken modulo 18. Opcode 17 runs the full hash check.
        int op = in.Byte() % 18;
        switch (op) {
            case 0:
            case 1:
            case 2:
                DoInsert(list, op, in);
                break;
            case 3:
            case 4:
            case 5:
                DoRemove(list, op, in);
                break;
            case 6:
            case 7:
                DoFind(list, op == 7, in);
                break;
            case 8:
                DoDump(list, in);
                break;
            case 9:
                DoSort(list, in);
                break;
            case 10:
                // Compaction must drop gaps while keeping the order of real items, as remove_if
                // does.
                VLIBCSzListCompact(list.pList);
                list.model.erase(std::remove_if(list.model.begin(), list.model.end(),
                                                [](const Item &it) { return it.blPlaceholder; }),
                                 list.model.end());
                break;
            case 11: {
                // Growth is bounded to keep the run's memory small.
                int cbOld = list.pList->cbSize;
                // Lists above 1 MiB are not grown further.
                if (cbOld > (1 << 20)) break;
                list.pList = VLIBCSzListExpand(list.pList);
                // Expansion must double the size exactly, for example from 1024 to 2048.
                FUZZ_CHECK(list.pList && list.pList->cbSize == 2 * cbOld, "expand");
                break;
            }
            case 12:
                VLIBCSzListClear(list.pList);
                list.model.clear();
                // A cleared list holds no unconvertible string, so the taint is reset.
                list.blCaseTainted = false;
                break;
            case 13:
                DoOr(list, in);
                break;
            case 14:
            case 15:
            case 16:
                DoHash(hash, op - 14, in);
                break;
            default:
                CheckHashFull(hash);
                break;
        }
        // Adopts the list's case order before the full check, because CheckList compares item by
        // item.
        if (Order(list.mode) == SZLIST_SORTED_CASE)
            SyncCaseOrdered(list.pList, list.model, list.blCaseTainted);
        CheckList(list.pList, list.model, list.mode);
    }
    // The hash gets a final full check even if no opcode 17 appeared.
    CheckHashFull(hash);
    VLIBCSzListFree(list.pList);
    VLIBCSzHashFree(hash.pHash);
    return 0;
}
