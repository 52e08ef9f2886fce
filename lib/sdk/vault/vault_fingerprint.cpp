// Machine fingerprints for the key vault: unkeyed BLAKE2b digests of the
// serial number, the internal interfaces' MAC addresses, the processor's
// identification and "/proc/cpuinfo". Each reader feeds a derivation that
// takes its input as given, so the derivations can be checked on their own.
#include <cpuid.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vault_internal.h"

namespace {

constexpr unsigned kMaxInterfaces = 65535;
constexpr size_t kMacBytes = 6;
// Twelve hexadecimal digits and the newline.
constexpr size_t kMacLineLength = 13;

bool OutputLengthOk(const unsigned char *pOut, size_t cbOut)
{
    return pOut && cbOut >= crypto_generichash_BYTES_MIN && cbOut <= crypto_generichash_BYTES_MAX;
}

// A line without which the clock would change the fingerprint.
bool IsClockLine(const char *szLine)
{
    return strstr(szLine, "cpu MHz\t\t:") != nullptr || strstr(szLine, "bogomips\t:") != nullptr;
}

}  // namespace

bool VEXAVaultFingerprintText(const char *szText, unsigned char *pOut, size_t cbOut)
{
    if (!szText || !OutputLengthOk(pOut, cbOut)) return false;
    return crypto_generichash(pOut, cbOut, reinterpret_cast<const unsigned char *>(szText),
                              strlen(szText), nullptr, 0) == 0;
}

bool VEXAVaultFingerprintSerial(unsigned char *pOut, size_t cbOut)
{
    if (!OutputLengthOk(pOut, cbOut)) return false;
    char szSerial[36] = {};
    // An empty buffer is how the serial reader reports a missing serial.
    bool blOk = VEXAGetSerial(szSerial, sizeof(szSerial)) == 0 && szSerial[0] != '\0' &&
                VEXAVaultFingerprintText(szSerial, pOut, cbOut);
    sodium_memzero(szSerial, sizeof(szSerial));
    return blOk;
}

bool VEXAVaultFingerprintNetworkFrom(FILE *pCount, FILE *pAddresses, unsigned char *pOut,
                                     size_t cbOut)
{
    if (!pCount || !pAddresses || !OutputLengthOk(pOut, cbOut)) return false;
    unsigned count = 0;
    if (fscanf(pCount, "%u", &count) != 1) count = 0;
    if (count < 1 || count > kMaxInterfaces) return false;

    vlib::SodiumBufferHolder bytes(kMacBytes * count);
    if (!bytes.get()) return false;
    for (unsigned i = 0; i < count; ++i) {
        // Room for a longer line than allowed, so that one is seen as such.
        char szLine[64];
        if (!fgets(szLine, sizeof(szLine), pAddresses)) return false;
        if (strlen(szLine) != kMacLineLength || szLine[kMacLineLength - 1] != '\n') return false;
        // sscanf alone would take blanks and signs: every character must be a digit.
        for (size_t k = 0; k + 1 < kMacLineLength; ++k)
            if (!isxdigit((unsigned char)szLine[k])) return false;
        unsigned rgByte[kMacBytes];
        if (sscanf(szLine, "%02x%02x%02x%02x%02x%02x", &rgByte[0], &rgByte[1], &rgByte[2],
                   &rgByte[3], &rgByte[4], &rgByte[5]) != (int)kMacBytes)
            return false;
        for (size_t b = 0; b < kMacBytes; ++b)
            bytes.get()[i * kMacBytes + b] = (unsigned char)rgByte[b];
    }
    return crypto_generichash(pOut, cbOut, bytes.get(), kMacBytes * count, nullptr, 0) == 0;
}

bool VEXAVaultFingerprintNetwork(unsigned char *pOut, size_t cbOut)
{
    if (!OutputLengthOk(pOut, cbOut)) return false;
    vlib::FileHolder count(fopen(VEXA_NETIF_NUM_PATH, "re"));
    if (!count.get()) return false;
    vlib::FileHolder addresses(fopen(VEXA_MAC_ADDRESSES_PATH, "re"));
    if (!addresses.get()) return false;
    return VEXAVaultFingerprintNetworkFrom(count.get(), addresses.get(), pOut, cbOut);
}

bool VEXAVaultFingerprintProcessorFrom(uint32_t signature, const char *szBrand,
                                       unsigned char *pOut, size_t cbOut)
{
    if (!OutputLengthOk(pOut, cbOut)) return false;
    crypto_generichash_state state;
    bool blOk = crypto_generichash_init(&state, nullptr, 0, cbOut) == 0 &&
                crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(&signature),
                                          sizeof(signature)) == 0 &&
                crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(szBrand ? szBrand : ""),
                                          szBrand ? strlen(szBrand) : 0) == 0 &&
                crypto_generichash_final(&state, pOut, cbOut) == 0;
    sodium_memzero(&state, sizeof(state));
    return blOk;
}

bool VEXAVaultFingerprintProcessor(unsigned char *pOut, size_t cbOut)
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    uint32_t signature = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) signature = eax;

    // Leaves 0x80000002..4 give 48 bytes of brand text; a processor without
    // them has an empty brand.
    unsigned rgBrand[12] = {};
    char szBrand[sizeof(rgBrand) + 1] = {};
    if (__get_cpuid_max(0x80000000u, nullptr) >= 0x80000004u) {
        for (unsigned leaf = 0; leaf < 3; ++leaf)
            __cpuid(0x80000002u + leaf, rgBrand[leaf * 4], rgBrand[leaf * 4 + 1], rgBrand[leaf * 4 + 2],
                    rgBrand[leaf * 4 + 3]);
        memcpy(szBrand, rgBrand, sizeof(rgBrand));
    }
    bool blOk = VEXAVaultFingerprintProcessorFrom(signature, szBrand, pOut, cbOut);
    sodium_memzero(rgBrand, sizeof(rgBrand));
    sodium_memzero(szBrand, sizeof(szBrand));
    return blOk;
}

bool VEXAVaultFingerprintCpuinfoFrom(FILE *pCpuinfo, unsigned char *pOut, size_t cbOut)
{
    if (!pCpuinfo || !OutputLengthOk(pOut, cbOut)) return false;
    crypto_generichash_state state;
    if (crypto_generichash_init(&state, nullptr, 0, cbOut) != 0) return false;
    char *szLine = nullptr;
    size_t cbLine = 0;
    ssize_t cch;
    bool blOk = true;
    while ((cch = getline(&szLine, &cbLine, pCpuinfo)) > 0) {
        if (IsClockLine(szLine)) continue;
        if (crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(szLine),
                                      (size_t)cch) != 0) {
            blOk = false;
            break;
        }
    }
    if (ferror(pCpuinfo)) blOk = false;
    free(szLine);
    if (blOk) blOk = crypto_generichash_final(&state, pOut, cbOut) == 0;
    sodium_memzero(&state, sizeof(state));
    return blOk;
}

bool VEXAVaultFingerprintCpuinfo(unsigned char *pOut, size_t cbOut)
{
    if (!OutputLengthOk(pOut, cbOut)) return false;
    vlib::FileHolder cpuinfo(fopen(VEXA_CPUINFO_PATH, "re"));
    if (!cpuinfo.get()) return false;
    return VEXAVaultFingerprintCpuinfoFrom(cpuinfo.get(), pOut, cbOut);
}
