// Trimming of blanks (and one pair of enclosing double quotes) or of a chosen
// character set. Every key and value of a key-value file goes through
// VLIBCStrTrimSpace, so its rules are the file format's rules.
#include <string.h>

#include "vlibc.h"

namespace {

const char kBlanks[] = " \t\r\n";

// Shared body of both trims. blQuotes drops one pair of enclosing '"'.
int TrimImpl(char *szSrc, char *szDst, const char *szSet, bool blQuotes)
{
    if (!szSrc) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    size_t cchSrc = strlen(szSrc);
    // A destination inside the source's tail would be overwritten while the
    // source is still being read.
    if (szDst && szDst > szSrc && szDst < szSrc + cchSrc) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    char *pOut = szDst ? szDst : szSrc;

    const char *pBegin = szSrc;
    while (*pBegin && strchr(szSet, *pBegin)) ++pBegin;
    if (!*pBegin) {
        pOut[0] = '\0';
        return 0;
    }
    const char *pEnd = szSrc + cchSrc;  // one past the last kept character
    while (pEnd > pBegin && strchr(szSet, pEnd[-1])) --pEnd;

    if (blQuotes && pEnd - pBegin >= 2 && pBegin[0] == '"' && pEnd[-1] == '"') {
        ++pBegin;
        --pEnd;
    }
    size_t cch = (size_t)(pEnd - pBegin);
    memmove(pOut, pBegin, cch);
    pOut[cch] = '\0';
    return (int)cch;
}

}  // namespace

int VLIBCStrTrimSpace(char *szSrc, char *szDst) { return TrimImpl(szSrc, szDst, kBlanks, true); }

int VLIBCStrTrim(char *szSrc, char *szDst, const char *szSet)
{
    return TrimImpl(szSrc, szDst, szSet ? szSet : kBlanks, false);
}
