// Room left for ordinary files on the file system holding a path.
#include "vexasdk.h"

#include <sys/vfs.h>

unsigned long long FSGetFSAvailSize(const char *szPath)
{
    if (szPath == nullptr) {
        VLOG(LOG_ERR, "%s(%d)bad parameter", __func__, __LINE__);
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return 0;
    }
    struct statfs st;
    if (statfs(szPath, &st) != 0) {
        VLOG(LOG_ERR, "Failed to statfs %s, errno=%m", szPath);
        VLIBC_ERR_SET(VLIB_ERR_STAT);
        return 0;
    }
    // Blocks free to unprivileged users: the update does not run into the
    // reserve kept for root.
    return static_cast<unsigned long long>(st.f_bsize) * st.f_bavail;
}
