// The device of the system partition: the RAID device on models that support
// RAID, the first partition of the first disk otherwise.
#include <stdio.h>

#include "vexasdk.h"

int VEXADiskSysDevicePathGet(char *szDevPath, int cbDevPath)
{
    // A negative length would turn into a huge size for snprintf and let it
    // write past the caller's buffer: refuse it like a zero length.
    if (!szDevPath || cbDevPath <= 0) {
        VLOG(LOG_ERR, "out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }

    // The model's RAID answer is read once per process by the system facts.
    if (VLIBCConfSupportRaid() == 1)
        snprintf(szDevPath, (size_t)cbDevPath, "%s", "/dev/md0");
    else
        snprintf(szDevPath, (size_t)cbDevPath, "%s/%sa1", "/dev", "sd");
    return 0;
}
