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
    (void)Lock();
    sleep(pauseSec);
    return Unlock();
}
