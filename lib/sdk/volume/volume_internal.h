// Shared pieces of the volume units: the row parser of the storage service's
// volume table, apart from the file it is read from.
//
// Not part of the public API; include only from lib/sdk/volume/*.cpp (and the
// fuzz target of the row parser).
#ifndef VEXA_VOLUME_INTERNAL_H
#define VEXA_VOLUME_INTERNAL_H

#include "vexasdk.h"

namespace vexa_volume {

// One line of the volume table: exactly six blank-separated columns (space,
// tab, newline separate; empty columns do not count) with a known location
// in the fifth. true with *pRow filled (pNext null; device and mount point
// cut at 127 characters); false for another column count or an unknown
// location (logged at debug level; 0xF100 recorded for the location).
// *ppCols is scratch space for the columns, cleared first.
bool ParseTableRow(const char *szLine, VLIBSzList **ppCols, VOLTAB_ROW *pRow);

}  // namespace vexa_volume

#endif  // VEXA_VOLUME_INTERNAL_H
