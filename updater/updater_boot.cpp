// Boot and system partition steps of the tool: mounting the disk's root
// partition and the check of the system on disk (-d).
#include "updater.h"

// Not built yet: the check needs the boot partition access and the version
// checks. Refuse rather than report a result that was never computed.
int UPDTCheckSystemOnDisk(const char *szVolume)
{
    (void)szVolume;
    VLOG(LOG_ERR, "mode not available in this build");
    return 1;
}
