// Shared by the key vault's sources: the machine keys and the nonce, the
// reading of the sealed vault, and the vault's log lines (which carry no
// source-location prefix).
#ifndef VEXASDK_VAULT_INTERNAL_H
#define VEXASDK_VAULT_INTERNAL_H

#include <sodium.h>

#include "vexasdk.h"
#include "vlib_holders.h"

#define VEXA_VAULT_KEY_SIZE crypto_secretbox_KEYBYTES
#define VEXA_VAULT_NONCE_SIZE crypto_secretbox_NONCEBYTES

static_assert(crypto_secretbox_KEYBYTES == 32, "machine keys are 32 bytes");
static_assert(crypto_secretbox_NONCEBYTES == 24, "the vault nonce is 24 bytes");
static_assert(crypto_secretbox_MACBYTES + VEXA_VAULT_DATA_SIZE == VEXA_VAULT_FILE_SIZE,
              "the vault file is the tag followed by the ciphertext");

// The vault's messages are read by people and tools that know them without a
// file and line, unlike the rest of the library's lines.
#define VAULT_LOG(prio, ...) syslog((prio), __VA_ARGS__)

// Fills pKey (VEXA_VAULT_KEY_SIZE bytes) with the current machine key:
// BLAKE2b-256 over the serial, network and processor fingerprints. false
// (pKey wiped) when a fingerprint is unavailable.
bool VEXAIVaultCurrentKey(unsigned char *pKey);
// The legacy machine key: serial, network and cpuinfo fingerprints.
bool VEXAIVaultLegacyKey(unsigned char *pKey);
// Fills pNonce (VEXA_VAULT_NONCE_SIZE bytes) with the vault nonce: BLAKE2b
// over the serial number text. It is the same for every write of the vault:
// the vault format fixes it, and other programs read the vault with it.
bool VEXAIVaultNonce(unsigned char *pNonce);
// The machine key (current or legacy) and the nonce, each in a guarded
// buffer. false after logging szKeyFailure or "fail to get nonce" (each
// caller names the key its own way).
struct VaultSecrets {
    vlib::SodiumBufferHolder key{VEXA_VAULT_KEY_SIZE};
    vlib::SodiumBufferHolder nonce{VEXA_VAULT_NONCE_SIZE};
};
bool VEXAIVaultSecrets(bool blLegacy, const char *szKeyFailure, VaultSecrets *pSecrets);
// Reads the sealed vault (VEXA_VAULT_FILE_SIZE bytes) into pSealed. blLoud
// reports a missing or malformed vault (loading does, the currency test does
// not); a short read and a failing close are always reported.
bool VEXAIVaultReadSealed(unsigned char *pSealed, bool blLoud);

#endif  // VEXASDK_VAULT_INTERNAL_H
