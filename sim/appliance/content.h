// Content the simulator makes: key-value maps laid over defaults, their
// text, and filler bytes for files that only need to be distinct.
#ifndef APPLSIM_APPLIANCE_CONTENT_H
#define APPLSIM_APPLIANCE_CONTENT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace applsim {
namespace detail {

// `over` laid over `base`: a value of kAbsent removes the key.
std::map<std::string, std::string> Overlay(std::map<std::string, std::string> base,
                                           const std::map<std::string, std::string> &over);
// The appliance's key-value text: one key="value" line a key, in key order.
std::string KeyValueText(const std::map<std::string, std::string> &kv);
// `n` deterministic pseudo-random bytes, distinct for distinct seeds.
std::string Filler(size_t n, uint32_t seed);

}  // namespace detail
}  // namespace applsim

#endif  // APPLSIM_APPLIANCE_CONTENT_H
