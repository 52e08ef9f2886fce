/*
 * Makes text content: Overlay applies overrides to a copy of base, where kAbsent deletes a key;
 * KeyValueText renders a map sorted by key; Filler gives seeded bytes.
 */
#include "appliance/content.h"

#include <random>

#include "sim_defaults.h"

namespace applsim {
namespace detail {

std::map<std::string, std::string> Overlay(std::map<std::string, std::string> base,
                                           const std::map<std::string, std::string> &over)
{
    for (const auto &kv : over) {
        if (kv.second == kAbsent)
            base.erase(kv.first);
        else
            base[kv.first] = kv.second;
    }
    return base;
}

std::string KeyValueText(const std::map<std::string, std::string> &kv)
{
    std::string text;
    for (const auto &e : kv) text += e.first + "=\"" + e.second + "\"\n";
    return text;
}

std::string Filler(size_t n, uint32_t seed)
{
    // std::mt19937 is fully specified, so a seed always yields the same bytes; only each output's
    // low byte is kept.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

}  // namespace detail
}  // namespace applsim
