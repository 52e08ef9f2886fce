// Distributed file system internals: whether a volume holds a brick.
#include "vexasdk.h"
#include "vlib_holders.h"

int VEXAGlusterVolumeHasBrick(const char *szVolumeRoot)
{
    if (szVolumeRoot == nullptr) {
        VLOG(LOG_ERR, "Bad Parameter.");
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    vlib::SzListHolder list(VLIBCSzListAlloc(1024));
    if (list.get() == nullptr) {
        VLOG(LOG_ERR, "Failed to alloc list.");
        return -1;
    }
    // Flags 0: directories and regular files, names containing the pattern.
    int count = VLIBCFileEnumDir(szVolumeRoot, "@brick", list.ref(), 0);
    if (count < 0) {
        return count;
    }
    return count > 0 ? 1 : 0;
}
