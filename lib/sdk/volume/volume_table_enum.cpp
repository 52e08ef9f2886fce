// The storage service's volume table: one volume a line, six blank-separated
// columns (device, mount point, status, task, location, container type).
#include "volume_internal.h"
#include "vexasdk.h"
#include "vlib_holders.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Returns the VOLUME_TYPE_* value for the exact texts listed. Any other text gives 0, and FillRow
// takes 0 to mean an unknown location.
unsigned int LocationFromText(const char *sz)
{
    if (strcmp(sz, "loc-internal") == 0) return VOLUME_TYPE_INTERNAL;
    if (strcmp(sz, "loc-eunit") == 0) return VOLUME_TYPE_EUNIT;
    if (strcmp(sz, "loc-usb") == 0) return VOLUME_TYPE_USB;
    if (strcmp(sz, "loc-esata") == 0) return VOLUME_TYPE_SATA;
    return 0;
}

// Unlike the location, an unknown container text is not an error: it falls back to
// VOLTAB_CNR_OTHER.
unsigned int ContainerFromText(const char *sz)
{
    if (strcmp(sz, "cnr-cross") == 0) return VOLTAB_CNR_CROSS;
    if (strcmp(sz, "cnr-internal") == 0) return VOLTAB_CNR_INTERNAL;
    if (strcmp(sz, "cnr-eunit") == 0) return VOLTAB_CNR_EUNIT;
    return VOLTAB_CNR_OTHER;
}

// Fills pRow from the six columns. False for an unknown location.
bool FillRow(VOLTAB_ROW *pRow, const VLIBSzList *pCols)
{
    // The location is checked before anything is copied. A row with an unknown location is
    // rejected while pRow still holds only ParseTableRow's zeroing.
    const char *szLocation = VLIBCSzListGet(pCols, 4);
    unsigned int location = LocationFromText(szLocation);
    if (location == 0) {
        VLOG(LOG_DEBUG, "Invalid location [%s] in volumetab column", szLocation);
        VLIBC_ERR_SET(VEXA_ERR_VOLUME_TABLE);
        return false;
    }
    // snprintf with "%s" cuts an over-long path to the field's size and still ends it with a NUL.
    snprintf(pRow->szDevPath, sizeof(pRow->szDevPath), "%s", VLIBCSzListGet(pCols, 0));
    snprintf(pRow->szMountPoint, sizeof(pRow->szMountPoint), "%s", VLIBCSzListGet(pCols, 1));
    // Only the exact text "crashed" marks a crashed volume; any other status reads as normal. The
    // task column below works the same way with "building".
    pRow->status = strcmp(VLIBCSzListGet(pCols, 2), "crashed") == 0 ? VOLTAB_STATUS_CRASHED
                                                                      : VOLTAB_STATUS_NORMAL;
    pRow->task = strcmp(VLIBCSzListGet(pCols, 3), "building") == 0 ? VOLTAB_TASK_BUILDING
                                                                     : VOLTAB_TASK_NONE;
    pRow->location = location;
    pRow->containerType = ContainerFromText(VLIBCSzListGet(pCols, 5));
    return true;
}

}  // namespace

// The column list in *ppCols is reused for every line and cleared first. pRow is written only once
// the line has the right column count.
bool vexa_volume::ParseTableRow(const char *szLine, VLIBSzList **ppCols, VOLTAB_ROW *pRow)
{
    VLIBCSzListClear(*ppCols);
    // Tokens are split on space, tab and newline. A blank line gives 0 tokens and a line with an
    // extra column gives 7, so both are rejected.
    if (VLIBCStrTok(szLine, " \t\n", ppCols) != 6) {
        VLOG(LOG_DEBUG, "Wrong volume table row format [%s]", szLine);
        return false;
    }
    // Zeroing clears pNext and anything FillRow does not set, so a row copied into the list starts
    // unlinked.
    memset(pRow, 0, sizeof(*pRow));
    if (!FillRow(pRow, *ppCols)) {
        VLOG(LOG_DEBUG, "Fail to parse volume table column from [%s]", szLine);
        return false;
    }
    return true;
}

// Walks the pNext chain freeing each row. It reads pNext before free, and a null list does
// nothing.
void VolumeTableFree(VOLTAB_ROW *pRows)
{
    while (pRows != nullptr) {
        VOLTAB_ROW *pNext = pRows->pNext;
        free(pRows);
        pRows = pNext;
    }
}

// Returns 0 on success, with *ppRows possibly null when nothing was kept. Returns -1 for a null
// ppRows, an unreadable table or a filter abort. Lines that fail to parse or to allocate are
// skipped, not fatal. The caller frees the list with VolumeTableFree.
int VolumeTableEnum(VOLTAB_ROW **ppRows, VOLTAB_FILTER_FN pfnFilter, void *pUserData)
{
    if (ppRows == nullptr) {
        VLOG(LOG_ERR, "Bad parameters");
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    *ppRows = nullptr;
    // No table yet (storage service not started, no volumes): nothing to list.
    if (!VLIBCFileIsRegular(VOLUME_TABLE_PATH)) {
        return 0;
    }

    vlib::SzListHolder lines(VLIBCSzListAlloc(512));
    vlib::SzListHolder cols(VLIBCSzListAlloc(512));
    if (lines.get() == nullptr || cols.get() == nullptr ||
        VLIBCFileReadLines(VOLUME_TABLE_PATH, lines.ref()) < 0) {
        VLOG(LOG_ERR, "Fail to open [%s]", VOLUME_TABLE_PATH);
        return -1;
    }

    VOLTAB_ROW *pKept = nullptr;
    for (int i = 0; i < lines.get()->nItem; ++i) {
        const char *szLine = VLIBCSzListGet(lines.get(), i);
        VOLTAB_ROW row;
        // A malformed line costs only that line; the scan goes on with the next one.
        if (!vexa_volume::ParseTableRow(szLine, cols.ref(), &row)) continue;
        auto *pRow = static_cast<VOLTAB_ROW *>(calloc(1, sizeof(VOLTAB_ROW)));
        if (pRow == nullptr) {
            VLOG(LOG_ERR, "calloc failed. %m");
            continue;
        }
        *pRow = row;

        // With no filter every parsed row is kept. The filter sees the heap copy, not the stack
        // row.
        int verdict = pfnFilter != nullptr ? pfnFilter(pRow, pUserData) : VOLTAB_FILTER_KEEP;
        if (verdict == VOLTAB_FILTER_DROP) {
            free(pRow);
            continue;
        }
        // An abort frees everything kept so far. *ppRows was already set to null, so the caller
        // gets no partial list.
        if (verdict == VOLTAB_FILTER_ABORT) {
            free(pRow);
            VolumeTableFree(pKept);
            return -1;
        }
        // Prepending reverses the table's order: lines A, B, C give the list C → B → A.
        pRow->pNext = pKept;  // newest first
        pKept = pRow;
        // KEEP_STOP keeps this row and then ends the scan.
        if (verdict == VOLTAB_FILTER_KEEP_STOP) {
            break;
        }
    }
    *ppRows = pKept;
    return 0;
}
