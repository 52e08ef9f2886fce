// Reading one value from a key-value file, and the line splitting that every
// key-value reader and writer shares.
//
// A line is split at '=': leading '=' are skipped, the key part runs to the
// next '=', the value part is the rest of the line (so a value may hold '=').
// Both parts are normalised like VLIBCStrTrimSpace. The first byte alone marks
// a comment ('#' or ';').
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "file_kv_internal.h"
#include "vlibc.h"

using vlibi_kv::FileHolder;
using vlibi_kv::LineReader;
using vlibi_kv::MallocHolder;

void VLIBITrimRange(const char **ppBegin, size_t *pcch)
{
    const char *pBegin = *ppBegin;
    const char *pEnd = pBegin + *pcch;
    while (pBegin < pEnd && VLIBIIsBlank(*pBegin)) ++pBegin;
    while (pEnd > pBegin && VLIBIIsBlank(pEnd[-1])) --pEnd;
    if (pEnd - pBegin >= 2 && pBegin[0] == '"' && pEnd[-1] == '"') {
        ++pBegin;
        --pEnd;
    }
    *ppBegin = pBegin;
    *pcch = (size_t)(pEnd - pBegin);
}

bool VLIBIKeyValueWritable(const char *szKey, const char *szValue)
{
    const size_t cchKey = strlen(szKey);
    if (cchKey == 0 || VLIBILineIsComment(szKey) || strpbrk(szKey, "=\n")) return false;
    const char *pKey = szKey;
    size_t cchNormal = cchKey;
    VLIBITrimRange(&pKey, &cchNormal);
    if (pKey != szKey || cchNormal != cchKey) return false;
    return strchr(szValue, '\n') == nullptr;
}

void VLIBILineSplit(const char *szLine, VLIBIKvLine *pOut)
{
    const char *pKeyPart = szLine;
    while (*pKeyPart == '=') ++pKeyPart;
    if (!*pKeyPart) {
        // Nothing but '=' signs: no key part at all.
        pOut->blHasKey = false;
        pOut->cchKeyText = (size_t)(pKeyPart - szLine);
        pOut->pKey = pKeyPart;
        pOut->cchKey = 0;
        pOut->pValuePart = nullptr;
        return;
    }
    const char *pEq = strchr(pKeyPart, '=');
    const char *pKeyEnd;
    if (pEq) {
        pKeyEnd = pEq;
        pOut->cchKeyText = (size_t)(pEq - szLine);
        pOut->pValuePart = pEq + 1;
    } else {
        pKeyEnd = pKeyPart + strlen(pKeyPart);
        size_t cchLine = (size_t)(pKeyEnd - szLine);
        pOut->cchKeyText = cchLine - (szLine[cchLine - 1] == '\n' ? 1 : 0);
        pOut->pValuePart = nullptr;
    }
    pOut->blHasKey = true;
    pOut->pKey = pKeyPart;
    pOut->cchKey = (size_t)(pKeyEnd - pKeyPart);
    VLIBITrimRange(&pOut->pKey, &pOut->cchKey);
}

// 1 when the (non-comment) line defines szKey, else 0; 0 with 0x0D00 for a
// null argument. A line with '=' is left cut at the '=' ending its key part.
int VLIBCFileLineKeyMatch(char *szLine, const char *szKey)
{
    if (!szLine || !szKey) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return 0;
    }
    if (VLIBILineIsComment(szLine)) return 0;
    VLIBIKvLine line;
    VLIBILineSplit(szLine, &line);
    // Leave the caller's line cut after the key part as written, so a rewrite
    // can reproduce the key exactly (blanks, quotes and leading '=' kept).
    if (line.pValuePart) szLine[line.cchKeyText] = '\0';
    return VLIBILineKeyEquals(line, szKey, strlen(szKey)) ? 1 : 0;
}

// Returns the length of the value plus one when found, 0 when absent (0x2000),
// -1 on failure: 0x0D00 bad parameter, 0x0900 open, 0x0100 buffer too small
// (buffer left untouched), 0x0200 out of memory, 0x0A00 read error.
int VLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf, int cbBuf, int flags)
{
    if (!szPath || !szKey || flags < 0 || (!szBuf && cbBuf != 0)) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    FileHolder file(fopen(szPath, "re"));
    if (!file.get()) {
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    const bool blLastWins = (flags & 1) != 0;
    const size_t cchKey = strlen(szKey);

    LineReader reader(file.get());
    // The deciding value: points into the reader's buffer when the first match
    // ends the search, into a private copy when later lines may still override it.
    const char *pValue = nullptr;
    size_t cchValue = 0;
    MallocHolder lastValue;
    ssize_t cchLine;
    while ((cchLine = reader.Next()) >= 0) {
        const char *szLine = reader.Line();
        if (VLIBILineIsComment(szLine)) continue;
        VLIBIKvLine line;
        VLIBILineSplit(szLine, &line);
        if (!VLIBILineKeyEquals(line, szKey, cchKey)) continue;
        if (!blLastWins) {
            if (VLIBILineHasValue(line)) {
                pValue = line.pValuePart;
                cchValue = strlen(pValue);
                VLIBITrimRange(&pValue, &cchValue);
            }
            break;  // the first matching line decides, even without a value
        }
        if (!VLIBILineHasValue(line)) continue;
        const char *p = line.pValuePart;
        size_t cch = strlen(p);
        VLIBITrimRange(&p, &cch);
        if (!lastValue.Reserve(cch + 1)) {
            VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        memcpy(lastValue.get(), p, cch);
        pValue = lastValue.get();
        cchValue = cch;
    }
    if (cchLine < 0 && reader.EndStatus() != 0) return -1;
    if (!pValue) {
        VLIBC_ERR_SET(VLIB_ERR_KEY_NOT_FOUND);
        return 0;
    }
    if (cchValue >= (size_t)INT_MAX) {
        VLIBC_ERR_SET(VLIB_ERR_BUF_TOO_SMALL);
        return -1;
    }
    const int cbNeeded = (int)cchValue + 1;
    if (szBuf) {
        if (cbNeeded > cbBuf) {
            VLIBC_ERR_SET(VLIB_ERR_BUF_TOO_SMALL);
            return -1;
        }
        memcpy(szBuf, pValue, cchValue);
        szBuf[cchValue] = '\0';
    }
    return cbNeeded;
}
