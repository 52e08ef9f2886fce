// Listing the section names ("[name]" header lines) of a key-value file. Only
// this operation looks at sections; every key lookup treats the file as flat.
#include <stdio.h>
#include <errno.h>
#include <string.h>

#include "file_kv_internal.h"
#include "vlibc.h"

using vlibi_kv::FileHolder;
using vlibi_kv::LineReader;

namespace {

// Header lines are handled in a buffer of this size; a longer header is an
// error rather than a silently cut name.
constexpr size_t kHeaderBufSize = 1024;

// A header starts with '[' and its last non-blank character is ']'.
bool IsSectionHeader(const char *szLine, size_t cchLine)
{
    if (szLine[0] != '[') return false;
    const char *pEnd = szLine + cchLine;
    while (pEnd > szLine && VLIBIIsBlank(pEnd[-1])) --pEnd;
    return pEnd > szLine && pEnd[-1] == ']';
}

}  // namespace

// The list's item count (earlier items included) after appending every section
// name in file order, duplicates kept; -1 on failure: 0x0D00 bad parameter,
// 0x0900 open, 0x0100 a header line of 1024 bytes or more, 0x0200 out of
// memory, 0x0A00 a read error (errno kept), or the append's own code. A read
// error is never a shorter list: the caller would take it for the whole file.
int VLIBCFileEnumSection(const char *szPath, VLIBSzList **ppList)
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
    LineReader reader(file.get());
    ssize_t cchLine;
    while ((cchLine = reader.Next()) >= 0) {
        const char *szLine = reader.Line();
        const size_t cchText = strlen(szLine);  // a stray NUL byte ends the line's text
        if (!IsSectionHeader(szLine, cchText)) continue;
        if (cchText >= kHeaderBufSize) {
            VLIBC_ERR_SET(VLIB_ERR_BUF_TOO_SMALL);
            return -1;
        }
        char szHeader[kHeaderBufSize];
        memset(szHeader, 0, sizeof szHeader);
        memcpy(szHeader, szLine, cchText);
        if (VLIBCStrTrimSpace(szHeader, szHeader) < 0) return -1;
        char *pOpen = strchr(szHeader, '[');
        char *pClose = strrchr(szHeader, ']');
        if (!pOpen || !pClose || pClose < pOpen) continue;
        *pClose = '\0';
        if (VLIBCSzListPush(ppList, pOpen + 1) < 0) return -1;
    }
    if (reader.OutOfMemory()) {
        VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // A directory opens and reads nothing, as for every reader here.
    if (reader.ReadErrorNotDir()) {
        errno = reader.ErrnoAtEnd();
        VLIBC_ERR_SET(VLIB_ERR_READ);
        return -1;
    }
    return (*ppList)->nItem;
}
