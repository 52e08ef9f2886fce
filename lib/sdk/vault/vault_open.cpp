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
    // The lock is given back even when it fails (what was written may not
    // be on the disk): trying again would give it back a second time.
    return VEXABootPartitionLock() == 0;
}
