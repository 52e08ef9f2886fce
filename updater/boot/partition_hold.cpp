// The boot or factory partition held for a scope (see boot.h).
#include <unistd.h>

#include "boot/boot.h"
#include "vexasdk.h"

int UPDTPartitionHold::Unlock()
{
    if (held_) return 0;
    const int ret =
        which_ == kBoot ? VEXABootPartitionUnlock() : VEXAFactoryPartitionUnlock();
    held_ = ret == 0;
    return ret;
}

int UPDTPartitionHold::Lock()
{
    if (!held_) return 0;
    held_ = false;
    return which_ == kBoot ? VEXABootPartitionLock() : VEXAFactoryPartitionLock();
}

int UPDTPartitionHold::Relock(unsigned int pauseSec)
{
    // A lock whose write-back failed leaves the partition marked for a
    // check, not holding what was written: no fresh mount can vouch for it.
    if (Lock() != 0) return -1;
    sleep(pauseSec);
    return Unlock();
}
