// Internal and expansion-unit data volumes, in volume number order.
#include "vexasdk.h"

namespace {

// Stable insertion sort by volume number, ascending: the lists are a handful
// of volumes long.
VOLUME_INFO *SortByVolumeNumber(VOLUME_INFO *pList)
{
    VOLUME_INFO *pSorted = nullptr;
    while (pList != nullptr) {
        VOLUME_INFO *pItem = pList;
        pList = pList->pNext;
        VOLUME_INFO **ppAt = &pSorted;
        while (*ppAt != nullptr && (*ppAt)->volNumber <= pItem->volNumber) {
            ppAt = &(*ppAt)->pNext;
        }
        pItem->pNext = *ppAt;
        *ppAt = pItem;
    }
    return pSorted;
}

}  // namespace

VOLUME_INFO *VolumeMountVolInfoEnum(int blFirstOnly, int blIncludeBrickVolumes)
{
    VOLTAB_ROW *pRows = nullptr;
    unsigned int mask = VOLUME_TYPE_INTERNAL | VOLUME_TYPE_EUNIT;
    if (VolumeTableEnum(&pRows, VolumeTableLocationFilter, &mask) < 0) {
        VLOG(LOG_ERR, "Fail to enum volume table");
        VLIBC_ERR_SET(VEXA_ERR_VOLUME_TABLE);
        return nullptr;
    }

    VOLUME_INFO *pList = nullptr;
    int ret = VolumeInfoListFromTable(&pList, pRows, blFirstOnly, blIncludeBrickVolumes);
    VolumeTableFree(pRows);
    if (ret < 0) {
        VLOG(LOG_ERR, "Fail to get vol info list by vol tab list");
        VLIBC_ERR_SET(VEXA_ERR_VOLUME_INFO);
        return pList;
    }
    pList = SortByVolumeNumber(pList);
    // Trouble met on the way (a volume that is not mounted) is not a failure.
    VLIBCErrSet(0, nullptr, 0);
    return pList;
}
