// Reading a file as raw lines into a string list. Lines are read through a
// fixed 1024-byte buffer: each piece of up to 1023 bytes becomes one item,
// unchanged (line feed included), so a longer line arrives as several items.
#include <stdio.h>

#include "file_kv_internal.h"
#include "vlibc.h"

using vlibi_kv::FileHolder;

namespace {
constexpr int kLineBufSize = 1024;
}  // namespace

// 0 after appending every line; -1 on failure: 0x0D00 bad parameter, 0x0900
// open, 0x0A00 read error, or the append's own code. Items appended before a
// failure stay in the list.
int VLIBCFileReadLines(const char *szPath, VLIBSzList **ppList)
{
    if (!szPath || !ppList || !*ppList) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    FileHolder file(fopen(szPath, "re"));
    if (!file.get()) {
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    char szPiece[kLineBufSize];
    while (fgets(szPiece, sizeof szPiece, file.get())) {
        if (VLIBCSzListPush(ppList, szPiece) < 0) return -1;
    }
    if (ferror(file.get())) {
        VLIBC_ERR_SET(VLIB_ERR_READ);
        return -1;
    }
    return 0;
}
