// Listing the entries of a directory (directories and/or regular files, links
// followed), optionally filtered by a name pattern, and the pattern match
// itself (prefix, suffix or substring, optionally case-insensitive by Unicode
// upper-casing).
#include <dirent.h>
#include <fcntl.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "file_kv_internal.h"
#include "vlibc.h"

using vlibi_kv::DirHolder;
using vlibi_kv::MallocHolder;

namespace {

// Upper-cased copy of szSrc in holder; false on failure (error state recorded
// by the conversion, or 0x0200).
bool UpperCopy(const char *szSrc, MallocHolder &holder)
{
    int cch = VLIBCUnicodeUtf8StrUpper(szSrc, nullptr, 0);
    if (cch < 0) return false;
    if (!holder.Reserve((size_t)cch + 1)) {
        VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return false;
    }
    return VLIBCUnicodeUtf8StrUpper(szSrc, holder.get(), cch + 1) == cch;
}

}  // namespace

// 1 when szLine matches szPattern: at its start with 0x02, at its end (before
// its last line feed) with 0x04, anywhere otherwise; 0x400 compares the
// Unicode upper-cased texts. Comment lines ('#' or ';' first) never match.
// 0 otherwise, also on failure (0x0D00 bad parameter, 0x0200 out of memory).
int VLIBCFileLineMatch(const char *szLine, const char *szPattern, int flags)
{
    if (!szLine || !szPattern || flags < 0) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return 0;
    }
    if (VLIBILineIsComment(szLine)) return 0;

    MallocHolder upperLine, upperPattern;
    if (flags & VLIB_MATCH_CASE_INSENSITIVE) {
        if (!UpperCopy(szLine, upperLine) || !UpperCopy(szPattern, upperPattern)) return 0;
        szLine = upperLine.get();
        szPattern = upperPattern.get();
    }
    const size_t cchPattern = strlen(szPattern);
    if (flags & VLIB_MATCH_PREFIX) return strncmp(szLine, szPattern, cchPattern) == 0 ? 1 : 0;
    if (flags & VLIB_MATCH_SUFFIX) {
        const char *pLastLf = strrchr(szLine, '\n');
        size_t cchLine = pLastLf ? (size_t)(pLastLf - szLine) : strlen(szLine);
        return cchPattern <= cchLine &&
                       memcmp(szLine + cchLine - cchPattern, szPattern, cchPattern) == 0
                   ? 1
                   : 0;
    }
    return strstr(szLine, szPattern) ? 1 : 0;
}

// The list's item count (earlier items included) after appending the names of
// the qualifying entries in directory-read order; -1 on failure: 0x0D00 bad
// parameter, 0x0900 the directory cannot be opened, 0x0A00 reading the
// directory failed (errno kept), or the append's own code. Entries that
// cannot be examined are skipped; a read or append failure is never a
// shorter list, which the caller would take for the whole directory.
int VLIBCFileEnumDir(const char *szDir, const char *szPattern, VLIBSzList **ppList, int flags)
{
    if (!szDir || !ppList || !*ppList || flags < 0) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    DirHolder dir(opendir(szDir));
    if (!dir.get()) {
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    const bool blNoKind = (flags & (VLIB_ENUM_DIR | VLIB_ENUM_REG)) == 0;
    const bool blWantDir = blNoKind || (flags & VLIB_ENUM_DIR);
    const bool blWantReg = blNoKind || (flags & VLIB_ENUM_REG);
    const int fdDir = dirfd(dir.get());

    struct dirent *pEntry;
    for (;;) {
        errno = 0;
        pEntry = readdir(dir.get());
        if (!pEntry) {
            if (errno == 0) break;
            int err = errno;
            VLIBC_ERR_SET(VLIB_ERR_READ);
            errno = err;
            return -1;
        }
        const char *szName = pEntry->d_name;
        if (strcmp(szName, ".") == 0 || strcmp(szName, "..") == 0) continue;
        // Relative to the open directory: no joined path that could be cut
        // at a buffer's end and name some other file.
        struct stat st;
        if (fstatat(fdDir, szName, &st, 0) != 0) continue;
        const bool blQualifies =
            (S_ISDIR(st.st_mode) && blWantDir) || (S_ISREG(st.st_mode) && blWantReg);
        if (!blQualifies) continue;
        if (szPattern && !VLIBCFileLineMatch(szName, szPattern, flags)) continue;
        if (VLIBCSzListPush(ppList, szName) < 0) return -1;
    }
    return (*ppList)->nItem;
}
