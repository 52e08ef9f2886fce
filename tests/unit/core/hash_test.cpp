// String hashes: slots, probing past deleted slots, value reuse, growth of
// slots and pool, enumeration.
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vlibc.h"

namespace {

// Owns one hash for a test. Functions that may grow the hash take &h.p and can replace the
// pointer, so the destructor frees whatever p holds at the end. cb is passed through so tests can
// request specific pool sizes.
struct HashHolder {
    VLIBSzHash *p;
    explicit HashHolder(int cb = 512) : p(VLIBCSzHashAlloc(cb)) {}
    ~HashHolder() { VLIBCSzHashFree(p); }
    HashHolder(const HashHolder &) = delete;
    HashHolder &operator=(const HashHolder &) = delete;
};

// Owns a list that VLIBCSzHashEnumKey appends to through &l.p.
struct ListHolder {
    VLIBSzList *p = VLIBCSzListAlloc(512);
    ~ListHolder() { VLIBCSzListFree(p); }
};

const char *PoolBase(const VLIBSzHash *pHash)
{
    // The address just past the last slot is where the string pool starts in the same block,
    // judging by this arithmetic and by ExpectConsistent.
    return reinterpret_cast<const char *>(&pHash->rgSlot[pHash->nSlot]);
}

// Pool accounting and slot states that every operation must keep.
void ExpectConsistent(const VLIBSzHash *pHash)
{
    // Used pool bytes, measured from the base to pPoolNext, must equal cbPool minus cbPoolFree.
    EXPECT_EQ(pHash->pPoolNext - PoolBase(pHash), pHash->cbPool - pHash->cbPoolFree);
    EXPECT_GE(pHash->cbPoolFree, 0);
    int nLive = 0;
    for (int i = 0; i < pHash->nSlot; ++i) {
        const VLIBSzHashSlot &slot = pHash->rgSlot[i];
        // A null key marks a slot that is either empty or deleted. Neither counts as live.
        if (!slot.szKey) continue;
        ++nLive;
        ASSERT_NE(slot.szValue, nullptr);
        // Both strings of a live slot must lie in the used part of the pool.
        EXPECT_GE(slot.szKey, PoolBase(pHash));
        EXPECT_LT(slot.szValue, pHash->pPoolNext);
    }
    // nItem must equal the number of live slots found by the scan.
    EXPECT_EQ(nLive, pHash->nItem);
}

// Every new hash starts with 31 empty slots. Pool requests below 512 bytes, including 0 and
// negative values, are raised to 512, and larger ones are kept as given.
TEST(SzHashAlloc, ThirtyOneSlotsAndMinimumPool)
{
    struct Case {
        int cbAsk;
        int cbExpect;
    } cases[] = {{0, 512}, {-1, 512}, {511, 512}, {4096, 4096}};
    for (const Case &c : cases) {
        HashHolder h(c.cbAsk);
        ASSERT_NE(h.p, nullptr);
        EXPECT_EQ(h.p->nSlot, 31);
        EXPECT_EQ(h.p->nItem, 0);
        EXPECT_EQ(h.p->cbPool, c.cbExpect);
        EXPECT_EQ(h.p->cbPoolFree, c.cbExpect);
        for (int i = 0; i < 31; ++i) {
            EXPECT_EQ(h.p->rgSlot[i].szKey, nullptr);
            EXPECT_EQ(h.p->rgSlot[i].szValue, nullptr);
        }
    }
}

// Keys land on the sum of their little-endian 32-bit words modulo 31.
TEST(SzHashSet, KeysLandOnTheirHomeSlot)
{
    // SetValue returns the slot it used. "" sums to 0, and "abcde" adds the partial last word
    // 0x65. The last row adds in unsigned 32 bits, where the sum wraps to 0xfffffffe, which is
    // slot 2.
    struct Case {
        const char *szKey;
        int slot;
    } cases[] = {
        {"", 0},
        {"a", 97 % 31},
        {"abcde", (0x64636261u + 0x65u) % 31},
        {"key1", 0x3179656bu % 31},
        {"\xff\xff\xff\xff\xff\xff\xff\xff", (0xffffffffu + 0xffffffffu) % 31},  // wraps
    };
    for (const Case &c : cases) {
        HashHolder h;
        EXPECT_EQ(VLIBCSzHashSetValue(&h.p, c.szKey, "v"), c.slot) << c.szKey;
        EXPECT_STREQ(VLIBCSzHashGetValue(h.p, c.szKey), "v");
    }
}

// The caller's buffers are overwritten after the call to show that key and value were copied. Pool
// use is 5 bytes for "name" plus 6 for "value".
TEST(SzHashSet, NewKeysCopyKeyAndValueIntoThePool)
{
    HashHolder h;
    char szKey[] = "name";
    char szValue[] = "value";
    ASSERT_GE(VLIBCSzHashSetValue(&h.p, szKey, szValue), 0);
    strcpy(szKey, "xxxx");
    strcpy(szValue, "yyyyy");
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "name"), "value");
    EXPECT_EQ(h.p->nItem, 1);
    EXPECT_EQ(h.p->cbPoolFree, 512 - 5 - 6);
    // A lookup compares the whole key: neither a prefix nor a longer key finds "name".
    EXPECT_EQ(VLIBCSzHashGetValue(h.p, "nam"), nullptr);
    EXPECT_EQ(VLIBCSzHashGetValue(h.p, "names"), nullptr);
    ExpectConsistent(h.p);
}

TEST(SzHashSet, ShorterValueReusesTheBytesLongerOneIsCopied)
{
    HashHolder h;
    // "long value" takes 11 bytes. Each step below is compared with the length of the value stored
    // just before it.
    int slot = VLIBCSzHashSetValue(&h.p, "k", "long value");
    ASSERT_GE(slot, 0);
    const char *pOld = VLIBCSzHashGetValue(h.p, "k");
    int cbFree = h.p->cbPoolFree;

    // Only the current value's length counts: bytes left spare by an earlier
    // shorter value are not used again.
    struct Step {
        const char *szValue;
        bool blSameBytes;  // stored over the previous value
        int cbUsed;        // pool bytes this step takes
    } steps[] = {
        {"long valu", true, 0}, {"short", true, 0}, {"SHORT", true, 0},
        {"longer", false, 7},   {"", true, 0},      {"x", false, 2},
    };
    // Traced: 9 ≤ 10, 5 ≤ 9 and 5 ≤ 5 reuse the bytes. "longer" (6 > 5) takes 7 new bytes, ""
    // reuses them, and "x" (1 > 0) takes 2 more.
    for (const Step &s : steps) {
        EXPECT_EQ(VLIBCSzHashSetValue(&h.p, "k", s.szValue), slot) << s.szValue;
        const char *pNow = VLIBCSzHashGetValue(h.p, "k");
        EXPECT_STREQ(pNow, s.szValue);
        EXPECT_EQ(pNow == pOld, s.blSameBytes) << s.szValue;
        cbFree -= s.cbUsed;
        EXPECT_EQ(h.p->cbPoolFree, cbFree) << s.szValue;
        EXPECT_EQ(h.p->nItem, 1);
        // The next step compares against this step's storage, not against the first value.
        pOld = pNow;
    }
    ExpectConsistent(h.p);
}

// "a", "B" and "#" all have home slot 4 of 31, so they form one probe chain.
TEST(SzHashRemove, DeletedSlotsKeepProbeChainsIntact)
{
    HashHolder h;
    // 'a' (97), 'B' (66) and '#' (35) all give 4 mod 31, so probing puts them in consecutive slots
    // 4, 5 and 6.
    EXPECT_EQ(VLIBCSzHashSetValue(&h.p, "a", "1"), 4);
    EXPECT_EQ(VLIBCSzHashSetValue(&h.p, "B", "2"), 5);
    EXPECT_EQ(VLIBCSzHashSetValue(&h.p, "#", "3"), 6);

    EXPECT_STREQ(VLIBCSzHashRemoveKey(h.p, "B"), "2");
    EXPECT_EQ(h.p->nItem, 2);
    // A deleted slot keeps its value pointer and a null key. That pair tells it apart from an
    // empty slot, where both are null, so lookups keep probing past it.
    EXPECT_EQ(h.p->rgSlot[5].szKey, nullptr);
    EXPECT_NE(h.p->rgSlot[5].szValue, nullptr);  // deleted, not empty
    EXPECT_EQ(VLIBCSzHashGetValue(h.p, "B"), nullptr);
    EXPECT_EQ(VLIBCSzHashRemoveKey(h.p, "B"), nullptr);
    // Found past the deleted slot, and updated where it is, not duplicated.
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "#"), "3");
    // Setting "#" again finds it in slot 6 and does not reuse deleted slot 5.
    EXPECT_EQ(VLIBCSzHashSetValue(&h.p, "#", "4"), 6);

    // A removed key set again takes the first free slot on its path.
    EXPECT_STREQ(VLIBCSzHashRemoveKey(h.p, "a"), "1");
    // Slot 4, freed by removing "a", is the first free slot on B's path.
    EXPECT_EQ(VLIBCSzHashSetValue(&h.p, "B", "5"), 4);
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "B"), "5");
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "#"), "4");
    EXPECT_EQ(VLIBCSzHashGetValue(h.p, "a"), nullptr);
    // "a" comes back into the deleted slot 5, the first free one on its path.
    EXPECT_EQ(VLIBCSzHashSetValue(&h.p, "a", "6"), 5);
    // Three keys are live again: "B", "#" and "a".
    EXPECT_EQ(h.p->nItem, 3);
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "a"), "6");
    ExpectConsistent(h.p);
}

// With 31 slots, the 25th new key sees 7 free slots, fewer than 31/4, and triggers growth. The
// counts recorded over 120 keys must run exactly 31, 119, 471.
TEST(SzHashGrowth, SlotsGrowWhenFewerThanAQuarterAreFree)
{
    HashHolder h;
    std::map<std::string, std::string> expect;
    std::vector<int> slotCounts;
    for (int i = 0; i < 120; ++i) {
        std::string k = "key" + std::to_string(i);
        std::string v = "value" + std::to_string(i);
        int nItemBefore = h.p->nItem;
        int nSlotBefore = h.p->nSlot;
        ASSERT_GE(VLIBCSzHashSetValue(&h.p, k.c_str(), v.c_str()), 0);
        expect[k] = v;
        // Before the 25th insert, 24 items occupy the 31 slots.
        if (nSlotBefore == 31 && nItemBefore == 24) {
            EXPECT_EQ(h.p->nSlot, 119) << "25th key";
        }
        if (nItemBefore < 24) {
            EXPECT_EQ(h.p->nSlot, 31) << i;
        }
        // A slot count is recorded only when it differs from the last one recorded, so each growth
        // appears once, in order.
        if (slotCounts.empty() || slotCounts.back() != h.p->nSlot) slotCounts.push_back(h.p->nSlot);
    }
    EXPECT_EQ(slotCounts, (std::vector<int>{31, 119, 471}));
    EXPECT_EQ(h.p->nItem, 120);
    for (const auto &kv : expect) {
        EXPECT_STREQ(VLIBCSzHashGetValue(h.p, kv.first.c_str()), kv.second.c_str()) << kv.first;
    }
    ExpectConsistent(h.p);
}

TEST(SzHashGrowth, TwentyFourKeysInThirtyOneSlotsGrowOnTheNextNewKeyOnly)
{
    HashHolder h(65536);  // pool large enough that only the slot rule applies
    for (int i = 0; i < 24; ++i) {
        ASSERT_GE(VLIBCSzHashSetValue(&h.p, std::to_string(i).c_str(), "v"), 0);
    }
    ASSERT_EQ(h.p->nSlot, 31);
    // An update of an existing key keeps the same block even at 24 items. Only a new key applies
    // the quarter-free rule.
    VLIBSzHash *pBefore = h.p;
    // Updating an existing key with a value that fits does not grow.
    ASSERT_GE(VLIBCSzHashSetValue(&h.p, "3", "w"), 0);
    EXPECT_EQ(h.p, pBefore);
    EXPECT_EQ(h.p->nSlot, 31);
    // The slot table grows while cbPool stays 65536, because the pool already has enough room.
    ASSERT_GE(VLIBCSzHashSetValue(&h.p, "new", "v"), 0);
    EXPECT_EQ(h.p->nSlot, 119);
    EXPECT_EQ(h.p->cbPool, 65536);
    EXPECT_EQ(h.p->nItem, 25);
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "3"), "w");
    ExpectConsistent(h.p);
}

TEST(SzHashGrowth, PoolGrowsForLargeValues)
{
    HashHolder h;
    std::string big(700, 'b');
    ASSERT_GE(VLIBCSzHashSetValue(&h.p, "k", big.c_str()), 0);
    // Empty hash: 512 + n + n * (31 - 0) with n = 1 + 1 + 700 + 1.
    EXPECT_EQ(h.p->cbPool, 512 + 703 + 703 * 31);
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "k"), big.c_str());
    ExpectConsistent(h.p);

    std::string bigger(30000, 'c');
    // The exact size of this second pool growth is not fixed. Only the stored value and consistent
    // accounting are checked.
    ASSERT_GE(VLIBCSzHashSetValue(&h.p, "k", bigger.c_str()), 0);
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "k"), bigger.c_str());
    EXPECT_GE(h.p->cbPoolFree, 0);
    ExpectConsistent(h.p);
}

// Arguments may point into the hash itself; growth must not free them before
// they are copied.
TEST(SzHashGrowth, ValueTakenFromTheSameHashAcrossGrowth)
{
    HashHolder h;
    // 24 keys leave the next new key due to grow the table while its value still points into the
    // old pool.
    for (int i = 0; i < 24; ++i) {
        ASSERT_GE(VLIBCSzHashSetValue(&h.p, ("k" + std::to_string(i)).c_str(),
                                      ("v" + std::to_string(i)).c_str()),
                  0);
    }
    ASSERT_EQ(h.p->nSlot, 31);
    // This value pointer points into h.p's own pool, which the growth replaces.
    ASSERT_GE(VLIBCSzHashSetValue(&h.p, "copy", VLIBCSzHashGetValue(h.p, "k7")), 0);
    EXPECT_EQ(h.p->nSlot, 119);
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "copy"), "v7");
    EXPECT_STREQ(VLIBCSzHashGetValue(h.p, "k7"), "v7");
}

TEST(SzHashEnumKey, AppendsLiveKeysInSlotOrder)
{
    HashHolder h;
    ListHolder l;
    // An empty hash appends nothing and returns 0.
    EXPECT_EQ(VLIBCSzHashEnumKey(h.p, &l.p), 0);
    // "" lands in slot 0 and "B" in slot 4, and "a" probes on to slot 5. Listing by slot order
    // therefore gives "", "B", "a".
    ASSERT_EQ(VLIBCSzHashSetValue(&h.p, "B", "1"), 4);
    ASSERT_EQ(VLIBCSzHashSetValue(&h.p, "", "2"), 0);
    ASSERT_EQ(VLIBCSzHashSetValue(&h.p, "a", "3"), 5);
    ASSERT_GE(VLIBCSzHashSetValue(&h.p, "gone", "4"), 0);
    ASSERT_NE(VLIBCSzHashRemoveKey(h.p, "gone"), nullptr);
    ASSERT_GE(VLIBCSzListPush(&l.p, "existing"), 0);
    // The return counts only the 3 live keys. "gone" is removed and is left out, and "existing"
    // stays first.
    EXPECT_EQ(VLIBCSzHashEnumKey(h.p, &l.p), 3);
    ASSERT_EQ(l.p->nItem, 4);
    EXPECT_STREQ(VLIBCSzListGet(l.p, 0), "existing");
    EXPECT_STREQ(VLIBCSzListGet(l.p, 1), "");
    EXPECT_STREQ(VLIBCSzListGet(l.p, 2), "B");
    EXPECT_STREQ(VLIBCSzListGet(l.p, 3), "a");
    // A null list pointer only counts the keys.
    EXPECT_EQ(VLIBCSzHashEnumKey(h.p, nullptr), 3);  // count only
    EXPECT_EQ(VLIBCSzHashEnumKey(nullptr, &l.p), -1);
    VLIBSzList *pNull = nullptr;
    // A null list behind a valid pointer cannot be appended to, so the call reports -1.
    EXPECT_EQ(VLIBCSzHashEnumKey(h.p, &pNull), -1);  // append failure
}

TEST(SzHash, NullArgumentsFail)
{
    HashHolder h;
    VLIBSzHash *pNull = nullptr;
    // Each null argument fails with no effect on the hash, which is confirmed below by nItem
    // staying 0.
    EXPECT_EQ(VLIBCSzHashSetValue(nullptr, "k", "v"), -1);
    EXPECT_EQ(VLIBCSzHashSetValue(&pNull, "k", "v"), -1);
    EXPECT_EQ(VLIBCSzHashSetValue(&h.p, nullptr, "v"), -1);
    EXPECT_EQ(VLIBCSzHashSetValue(&h.p, "k", nullptr), -1);
    EXPECT_EQ(VLIBCSzHashGetValue(nullptr, "k"), nullptr);
    EXPECT_EQ(VLIBCSzHashGetValue(h.p, nullptr), nullptr);
    EXPECT_EQ(VLIBCSzHashRemoveKey(nullptr, "k"), nullptr);
    EXPECT_EQ(VLIBCSzHashRemoveKey(h.p, nullptr), nullptr);
    EXPECT_EQ(h.p->nItem, 0);
    // Freeing a null hash must be accepted.
    VLIBCSzHashFree(nullptr);
}

// Many removals and re-insertions leave no empty slot on some chains; lookups
// of absent keys must still end after one round.
TEST(SzHashRemove, ChurnWithoutEmptySlots)
{
    HashHolder h;
    std::map<std::string, std::string> expect;
    // Each round inserts 20 keys and removes 15 of them. Every removal leaves a deleted slot
    // behind, and the 200 kept keys force several growths along the way.
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 20; ++i) {
            std::string k = "r" + std::to_string(round) + "k" + std::to_string(i);
            ASSERT_GE(VLIBCSzHashSetValue(&h.p, k.c_str(), k.c_str()), 0);
            expect[k] = k;
        }
        for (int i = 0; i < 20; ++i) {
            // i = 0, 4, 8, 12 and 16 are kept, 5 keys per round.
            if (i % 4 == 0) continue;
            std::string k = "r" + std::to_string(round) + "k" + std::to_string(i);
            ASSERT_NE(VLIBCSzHashRemoveKey(h.p, k.c_str()), nullptr);
            expect.erase(k);
        }
    }
    EXPECT_EQ(h.p->nItem, (int)expect.size());
    for (const auto &kv : expect) {
        EXPECT_STREQ(VLIBCSzHashGetValue(h.p, kv.first.c_str()), kv.second.c_str());
    }
    // The lookup of a key never inserted must end and return null even on chains full of deleted
    // slots.
    EXPECT_EQ(VLIBCSzHashGetValue(h.p, "absent"), nullptr);
    ExpectConsistent(h.p);
}

}  // namespace
