// Whether a data volume carries a brick of the distributed file system, so
// that the update does not count it as free room.
#include "vexasdk.h"

int VolumeIsUsedByGlusterfs(const char *szPath)
{
    if (szPath == nullptr) {
        VLOG(LOG_ERR, "Bad Parameter.");
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    // Only a storage member of the cluster keeps bricks on its volumes.
    int isStorageNode = VEXAGlusterHasRoleBit1();
    if (isStorageNode < 0) {
        VLOG(LOG_ERR, "Failed to check storage node of glusterservice.");
        return isStorageNode;
    }
    if (isStorageNode == 0) {
        return 0;
    }

    VOLUME_PATH_INFO_FULL volume = {};
    if (VolumePathParseFull(szPath, &volume) < 0) {
        return -1;
    }
    bool blExamine = volume.pathType == VOLUME_TYPE_INTERNAL ||
                     (volume.pathType == VOLUME_TYPE_EUNIT && VLIBCConfSupportDualHead() == 1);
    if (!blExamine) {
        return 0;
    }
    return VEXAGlusterVolumeHasBrick(volume.szVolumePath);
}
