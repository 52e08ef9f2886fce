// Data volumes of the chosen kinds: internal and expansion-unit volumes in
// volume number order, then USB and eSATA storage in volume table order.
#include "vexasdk.h"

VOLUME_INFO *VolumeMountVolAllEnum(int blFirstOnly, int typeMask, int blIncludeBrickVolumes)
{
    if (typeMask == 0) {
        typeMask = VOLUME_TYPE_INTERNAL;
    }
    VOLUME_INFO *pList = nullptr;
    if ((typeMask & (VOLUME_TYPE_INTERNAL | VOLUME_TYPE_EUNIT)) != 0) {
        pList = VolumeMountVolInfoEnum(blFirstOnly, blIncludeBrickVolumes);
    }

    unsigned int externalMask =
        static_cast<unsigned int>(typeMask) & (VOLUME_TYPE_USB | VOLUME_TYPE_SATA);
    if (externalMask == 0) {
        return pList;
    }
    VOLTAB_ROW *pRows = nullptr;
    if (VolumeTableEnum(&pRows, VolumeTableLocationFilter, &externalMask) < 0) {
        VLOG(LOG_ERR, "Fail to enum volume table");
        VLIBC_ERR_SET(VEXA_ERR_VOLUME_TABLE);
        VLOG(LOG_ERR, "Fail to enum external volume");
        return pList;
    }
    if (VolumeInfoListFromTable(&pList, pRows, blFirstOnly, blIncludeBrickVolumes) < 0) {
        VLOG(LOG_ERR, "Fail to get vol info list by vol tab list");
        VLIBC_ERR_SET(VEXA_ERR_VOLUME_INFO);
        VLOG(LOG_ERR, "Fail to enum external volume");
    }
    VolumeTableFree(pRows);
    return pList;
}
