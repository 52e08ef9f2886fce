// String list and string hash against the standard containers doing the same
// work: 100 000 pushes then reads; 10 000 key sets then lookups.
#include <stdio.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "vlibc.h"

namespace {

// Each list benchmark iteration pushes this many strings, and the item rate reported to the
// benchmark library is counted from it.
const int kListItems = 100000;
const int kHashKeys = 10000;

// Formats each index 0..n-1 through szFormat into a 64-byte buffer, where snprintf truncates
// anything longer. For example, "pkg_option_%05d" with 7 gives "pkg_option_00007".
std::vector<std::string> MakeStrings(const char *szFormat, int n)
{
    std::vector<std::string> v;
    v.reserve((size_t)n);
    char sz[64];
    for (int i = 0; i < n; ++i) {
        snprintf(sz, sizeof(sz), szFormat, i);
        v.emplace_back(sz);
    }
    return v;
}

const std::vector<std::string> &ListInput()
{
    // The static is built on the first call, which each benchmark makes before its timed loop.
    // Formatting is therefore never timed, and both list benchmarks read the same strings.
    static const std::vector<std::string> v = MakeStrings("/volume1/share/item%06d", kListItems);
    return v;
}

void BM_SzListPushGet(benchmark::State &state)
{
    const auto &input = ListInput();
    for (auto _ : state) {
        // The list pointer is passed to Push by address, so nItem and Get are read only after
        // every push is done.
        VLIBSzList *pList = VLIBCSzListAlloc(512);
        for (const auto &s : input) VLIBCSzListPush(&pList, s.c_str());
        size_t sum = 0;
        // Reading character 1 of each item keeps the reads from being dropped by the optimizer.
        // Every input is 22 characters long, so index 1 is always in bounds.
        for (int i = 0; i < pList->nItem; ++i) sum += (unsigned char)VLIBCSzListGet(pList, i)[1];
        benchmark::DoNotOptimize(sum);
        VLIBCSzListFree(pList);
    }
    state.SetItemsProcessed(state.iterations() * kListItems);
}
BENCHMARK(BM_SzListPushGet)->Unit(benchmark::kMillisecond);

void BM_VectorPushGet(benchmark::State &state)
{
    const auto &input = ListInput();
    for (auto _ : state) {
        // The vector starts empty and unreserved, so its regrowth is part of the timed work. It is
        // destroyed at the end of each iteration, just as the list is freed.
        std::vector<std::string> v;
        for (const auto &s : input) v.push_back(s);
        size_t sum = 0;
        for (size_t i = 0; i < v.size(); ++i) sum += (unsigned char)v[i][1];
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kListItems);
}
BENCHMARK(BM_VectorPushGet)->Unit(benchmark::kMillisecond);

// Keys as configuration files carry them: a common prefix and a varying tail.
const std::vector<std::string> &HashKeys()
{
    // Gives 10 000 distinct 16-character keys, "pkg_option_00000" to "pkg_option_09999".
    static const std::vector<std::string> v = MakeStrings("pkg_option_%05d", kHashKeys);
    return v;
}

const std::vector<std::string> &HashValues()
{
    static const std::vector<std::string> v = MakeStrings("value %d", kHashKeys);
    return v;
}

void BM_SzHashSetGet(benchmark::State &state)
{
    const auto &keys = HashKeys();
    const auto &values = HashValues();
    for (auto _ : state) {
        VLIBSzHash *pHash = VLIBCSzHashAlloc(512);
        for (size_t i = 0; i < keys.size(); ++i) {
            // As with the list, the hash pointer is passed by address on every set.
            VLIBCSzHashSetValue(&pHash, keys[i].c_str(), values[i].c_str());
        }
        size_t sum = 0;
        // Every looked-up key was set just above, and every value starts with "value ", so
        // character 0 exists.
        for (const auto &k : keys) sum += (unsigned char)VLIBCSzHashGetValue(pHash, k.c_str())[0];
        benchmark::DoNotOptimize(sum);
        VLIBCSzHashFree(pHash);
    }
    state.SetItemsProcessed(state.iterations() * kHashKeys);
}
BENCHMARK(BM_SzHashSetGet)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapSetGet(benchmark::State &state)
{
    const auto &keys = HashKeys();
    const auto &values = HashValues();
    for (auto _ : state) {
        std::unordered_map<std::string, std::string> map;
        for (size_t i = 0; i < keys.size(); ++i) map[keys[i]] = values[i];
        size_t sum = 0;
        // All keys were inserted by operator[] above, so find always returns an element.
        for (const auto &k : keys) sum += (unsigned char)map.find(k)->second[0];
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kHashKeys);
}
BENCHMARK(BM_UnorderedMapSetGet)->Unit(benchmark::kMillisecond);

}  // namespace
