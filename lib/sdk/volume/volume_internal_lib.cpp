// Shared pieces of the volume enumerations: the location filter for the
// volume table and the conversion of table rows into volume information.
#include "vexasdk.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Copies szSrc into a fixed field, cut at the field's end.
void CopyCut(char *szDst, size_t cbDst, const char *szSrc)
{
    // The cut leaves one byte for the terminator, so cbDst must be at least 1; with cbDst 4,
    // "abcdef" becomes "abc".
    size_t cch = strnlen(szSrc, cbDst - 1);
    memcpy(szDst, szSrc, cch);
    szDst[cch] = '\0';
}

}  // namespace

int VolumeTableLocationFilter(const VOLTAB_ROW *pRow, void *pUserData)
{
    if (pRow == nullptr || pUserData == nullptr) {
        return VOLTAB_FILTER_ABORT;
    }
    // pUserData must point to an unsigned int mask; a row is kept when its location shares any bit
    // with it.
    unsigned int mask = *static_cast<const unsigned int *>(pUserData);
    return (pRow->location & mask) != 0 ? VOLTAB_FILTER_KEEP : VOLTAB_FILTER_DROP;
}

void VolumeInfoListFree(VOLUME_INFO *pList)
{
    // An empty list is a no-op; each node is freed after its successor is saved.
    while (pList != nullptr) {
        VOLUME_INFO *pNext = pList->pNext;
        free(pList);
        pList = pNext;
    }
}

int VolumeInfoListFromTable(VOLUME_INFO **ppResult, const VOLTAB_ROW *pRows, int blFirstOnly,
                            int blIncludeBrickVolumes)
{
    if (ppResult == nullptr) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    VOLUME_INFO *pBuilt = nullptr;
    for (const VOLTAB_ROW *pRow = pRows; pRow != nullptr; pRow = pRow->pNext) {
        auto *pInfo = static_cast<VOLUME_INFO *>(calloc(1, sizeof(VOLUME_INFO)));
        if (pInfo == nullptr) {
            VLOG(LOG_ERR, "Fail to allocate. errno=%m");
            VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
            VolumeInfoListFree(pBuilt);
            return -1;
        }
        // Internal and expansion-unit rows that hold a brick are skipped unless brick volumes are
        // wanted; an error result (-1) from the brick check does not skip the row.
        if ((pRow->location & (VOLUME_TYPE_INTERNAL | VOLUME_TYPE_EUNIT)) != 0 &&
            !blIncludeBrickVolumes && VolumeIsUsedByGlusterfs(pRow->szMountPoint) == 1) {
            free(pInfo);
            continue;
        }

        VOLUME_PATH_INFO pathInfo = {};
        // A mount point of no known form (result 0 or -1) fails the whole call: the entries built
        // so far are freed and *ppResult is left as it was.
        if (VolumePathParse(pRow->szMountPoint, &pathInfo) != 1) {
            VLOG(LOG_ERR, "Failed to parse volume path: %s", pRow->szMountPoint);
            free(pInfo);
            VolumeInfoListFree(pBuilt);
            return -1;
        }

        FS_INFO *pFs = nullptr;
        // A missing file system is not a failure; the volume is reported unmounted and unusable
        // with fsType -1.
        if (FSInfoGet(pRow->szMountPoint, &pFs) < 0) {
            VLOG(LOG_ERR, "Failed to get file system information: %s", pRow->szMountPoint);
            pFs = nullptr;
        }
        pInfo->volNumber = pathInfo.volNumber;
        pInfo->pathType = pathInfo.pathType;
        pInfo->containerType = pRow->containerType;
        CopyCut(pInfo->szMountPath, sizeof(pInfo->szMountPath), pRow->szMountPoint);
        CopyCut(pInfo->szDevPath, sizeof(pInfo->szDevPath), pRow->szDevPath);
        if (pFs != nullptr) {
            pInfo->blMounted = 1;
            // A mounted volume counts as usable only when its row is not crashed and its file
            // system is not read-only.
            pInfo->blUsable =
                (pRow->status == VOLTAB_STATUS_CRASHED || pFs->accessState == FS_ACCESS_RO) ? 0 : 1;
            pInfo->ullAvailBytes = pFs->ullAvailBytes;
            pInfo->ullTotalBytes = pFs->ullTotalBytes;
            pInfo->fsType = static_cast<int>(pFs->fsType);
            FSInfoFree(pFs);
        } else {
            pInfo->blMounted = 0;
            pInfo->blUsable = 0;
            pInfo->fsType = -1;
        }

        // The rows come newest line first; linking in front restores line order.
        pInfo->pNext = pBuilt;
        pBuilt = pInfo;
        // Skipped brick rows do not count, so this stops at the first row actually kept.
        if (blFirstOnly) {
            break;
        }
    }

    // *ppResult must be null or a valid list; the new entries are appended after its last node.
    VOLUME_INFO **ppTail = ppResult;
    while (*ppTail != nullptr) {
        ppTail = &(*ppTail)->pNext;
    }
    *ppTail = pBuilt;
    return 0;
}
