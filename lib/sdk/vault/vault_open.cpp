// Access to the vault's partition: the boot partition unlocked (boot lock
// held, mounted on "/tmp/bootmnt") between VEXAVaultOpen and VEXAVaultClose.
#include "vault_internal.h"

namespace {
constexpr int kAttempts = 5;
}  // namespace

bool VEXAVaultOpen(void)
{
    // A failed unlock holds nothing, so the next attempt starts clean.
    for (int i = 0; i < kAttempts; ++i)
        if (VEXABootPartitionUnlock() == 0) return true;
    return false;
}

bool VEXAVaultClose(void)
{
    for (int i = 0; i < kAttempts; ++i)
        if (VEXABootPartitionLock() == 0) return true;
    return false;
}
