// The vault's machine keys and its nonce. Nothing here is ever stored: the
// keys are rebuilt from the machine's properties at every use. Fingerprints
// and hash states are wiped once used.
#include <string.h>

#include "vault_internal.h"

namespace {

using FingerprintFn = bool (*)(unsigned char *, size_t);

// BLAKE2b-256 over the serial and network fingerprints and pfnProcessorPart's.
bool MachineKey(unsigned char *pKey, FingerprintFn pfnProcessorPart)
{
    if (!pKey) return false;
    unsigned char rgSerial[VEXA_VAULT_FINGERPRINT_SIZE];
    unsigned char rgNetwork[VEXA_VAULT_FINGERPRINT_SIZE];
    unsigned char rgProcessor[VEXA_VAULT_FINGERPRINT_SIZE];
    crypto_generichash_state state;
    // The chain stops at the first failing step. The hash order (serial, network, then processor
    // part) fixes the key, so reordering it gives every machine a new key.
    bool blOk = crypto_generichash_init(&state, nullptr, 0, VEXA_VAULT_KEY_SIZE) == 0 &&
                VEXAVaultFingerprintSerial(rgSerial, sizeof(rgSerial)) &&
                crypto_generichash_update(&state, rgSerial, sizeof(rgSerial)) == 0 &&
                VEXAVaultFingerprintNetwork(rgNetwork, sizeof(rgNetwork)) &&
                crypto_generichash_update(&state, rgNetwork, sizeof(rgNetwork)) == 0 &&
                pfnProcessorPart(rgProcessor, sizeof(rgProcessor)) &&
                crypto_generichash_update(&state, rgProcessor, sizeof(rgProcessor)) == 0 &&
                crypto_generichash_final(&state, pKey, VEXA_VAULT_KEY_SIZE) == 0;
    // Wiped on both paths, since a failure can leave some fingerprints filled.
    sodium_memzero(rgSerial, sizeof(rgSerial));
    sodium_memzero(rgNetwork, sizeof(rgNetwork));
    sodium_memzero(rgProcessor, sizeof(rgProcessor));
    sodium_memzero(&state, sizeof(state));
    // On failure, pKey is wiped so a caller that ignores the result gets zeros, not part of a key.
    if (!blOk) sodium_memzero(pKey, VEXA_VAULT_KEY_SIZE);
    return blOk;
}

}  // namespace

bool VEXAIVaultCurrentKey(unsigned char *pKey)
{
    // Shares the serial and network parts with the legacy key; only the processor part (CPUID
    // rather than cpuinfo) differs.
    return MachineKey(pKey, VEXAVaultFingerprintProcessor);
}

bool VEXAIVaultLegacyKey(unsigned char *pKey)
{
    return MachineKey(pKey, VEXAVaultFingerprintCpuinfo);
}

bool VEXAIVaultNonce(unsigned char *pNonce)
{
    if (!pNonce) return false;
    char szSerial[36] = {};
    // 24 bytes is within the 16..64 range the fingerprint accepts. An empty serial fails here
    // rather than giving a nonce every machine would share.
    bool blOk = VEXAGetSerial(szSerial, sizeof(szSerial)) == 0 && szSerial[0] != '\0' &&
                VEXAVaultFingerprintText(szSerial, pNonce, VEXA_VAULT_NONCE_SIZE);
    sodium_memzero(szSerial, sizeof(szSerial));
    return blOk;
}

bool VEXAIVaultSecrets(bool blLegacy, const char *szKeyFailure, VaultSecrets *pSecrets)
{
    unsigned char *pKey = pSecrets->key.get();
    // A null guarded buffer is reported like a key that cannot be derived.
    if (!pKey || !(blLegacy ? VEXAIVaultLegacyKey(pKey) : VEXAIVaultCurrentKey(pKey))) {
        VAULT_LOG(LOG_ERR, "%s", szKeyFailure);
        return false;
    }
    // The nonce is only derived once the key succeeded, so a failure logs one message.
    if (!pSecrets->nonce.get() || !VEXAIVaultNonce(pSecrets->nonce.get())) {
        VAULT_LOG(LOG_ERR, "fail to get nonce");
        return false;
    }
    return true;
}
