// Splitting text at delimiter characters into string lists, and the in-place
// tokenizer they are built on.
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "vlib_holders.h"
#include "vlibc.h"

namespace {

using CharBuf = vlib::MallocPtr<char>;

// A private copy of sz, so callers' text is never cut. Null with 0x0200.
CharBuf CopyOf(const char *sz)
{
    CharBuf copy(strdup(sz));
    if (!copy) VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
    return copy;
}

bool BadArgs(const char *szStr, const char *szDelim, VLIBSzList **ppList)
{
    // *ppList must already point to a list; a null one is refused like the other arguments.
    if (!szStr || !szDelim || !ppList || !*ppList) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return true;
    }
    return false;
}

}  // namespace

char *VLIBCStrSepNonEmpty(char **pszPos, const char *szDelim)
{
    if (!pszPos || !*pszPos || !szDelim) return nullptr;
    char *szPiece;
    do {
        szPiece = strsep(pszPos, szDelim);
    } while (szPiece && !*szPiece);
    return szPiece;
}

int VLIBCStrTok(const char *szStr, const char *szDelim, VLIBSzList **ppList)
{
    if (BadArgs(szStr, szDelim, ppList)) return -1;
    CharBuf copy = CopyOf(szStr);
    if (!copy) return -1;
    int n = 0;
    char *szPos = copy.get();
    while (char *szToken = VLIBCStrSepNonEmpty(&szPos, szDelim)) {
        // Stops at the first failed push with -1, so the count of tokens already pushed is lost.
        if (VLIBCSzListPush(ppList, szToken) < 0) return -1;
        ++n;
    }
    return n;
}

int VLIBCStrSep(const char *szStr, const char *szDelim, VLIBSzList **ppList)
{
    if (BadArgs(szStr, szDelim, ppList)) return -1;
    CharBuf copy = CopyOf(szStr);
    if (!copy) return -1;
    int n = 0;
    char *szPos = copy.get();
    // Unlike VLIBCStrTok, empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty input
    // gives one empty item.
    while (char *szPiece = strsep(&szPos, szDelim)) {
        if (VLIBCSzListPush(ppList, szPiece) < 0) return -1;
        ++n;
    }
    return n;
}

int VLIBCStrSepPair(const char *szStr, VLIBSzList **ppList)
{
    if (BadArgs(szStr, "=", ppList)) return -1;
    CharBuf copy = CopyOf(szStr);
    if (!copy) return -1;
    char *szKey = copy.get();
    // Split at the first '=' only, so " k = a=b " gives key "k" and value "a=b".
    char *szEq = strchr(szKey, '=');
    if (!szEq) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    *szEq = '\0';
    char *szValue = szEq + 1;
    // The key must be non-empty after trimming; an empty value is allowed, so "k=" pushes "k" and
    // "".
    if (VLIBCStrTrimSpace(szKey, nullptr) <= 0 || VLIBCStrTrimSpace(szValue, nullptr) < 0) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (VLIBCSzListPush(ppList, szKey) < 0 || VLIBCSzListPush(ppList, szValue) < 0) return -1;
    return 0;
}
