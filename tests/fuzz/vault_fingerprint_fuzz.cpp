// The key vault's network fingerprint on fuzz input (the kernel's interface
// count and MAC address values): the parser never crashes and accepts only
// what the rule allows: a count of 1 to 65535 and, for each counted line,
// exactly twelve hexadecimal digits before a newline.
//
// Input: the count text, a NUL byte, then the address text.
#include <ctype.h>
#include <sodium.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "fuzz_support.h"
#include "vexasdk.h"

namespace {

FILE *Stream(const std::string &text)
{
    return fmemopen(const_cast<char *>(text.data()), text.size(), "r");
}

// The rule, independently: is the input acceptable?
bool ModelAccepts(const std::string &count, const std::string &addresses)
{
    unsigned n = 0;
    if (sscanf(count.c_str(), "%u", &n) != 1) n = 0;
    // "%u" accepts a sign and wraps; only values in range count.
    long long check = 0;
    if (sscanf(count.c_str(), "%lld", &check) != 1 || check < 1 || check > 65535) return false;
    if (n < 1 || n > 65535) return false;
    size_t pos = 0;
    for (unsigned i = 0; i < n; ++i) {
        size_t nl = addresses.find('\n', pos);
        if (nl == std::string::npos || nl - pos != 12) return false;
        for (size_t k = pos; k < nl; ++k)
            if (!isxdigit(static_cast<unsigned char>(addresses[k]))) return false;
        pos = nl + 1;
    }
    return true;
}

}  // namespace

// The vault's callers start libsodium first (its guarded memory needs it).
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_CHECK(sodium_init() >= 0, "sodium_init");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::QuietSyslog();
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t nul = input.find('\0');
    std::string count = input.substr(0, nul);
    std::string addresses = nul == std::string::npos ? "" : input.substr(nul + 1);
    if (count.empty() || addresses.empty()) return 0;  // fmemopen wants a non-empty buffer
    FILE *pCount = Stream(count), *pAddresses = Stream(addresses);
    FUZZ_CHECK(pCount && pAddresses, "fmemopen");
    unsigned char out[32];
    bool ok = VEXAVaultFingerprintNetworkFrom(pCount, pAddresses, out, sizeof(out));
    fclose(pCount);
    fclose(pAddresses);
    if (ok) FUZZ_CHECK(ModelAccepts(count, addresses), "accepted count [%s]", count.c_str());
    return 0;
}
