// Reading several pairs of a key-value file into a string hash: either the
// wanted keys only (first occurrence each) or every pair (last one wins).
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "file_kv_internal.h"
#include "vlibc.h"

using vlibi_kv::FileHolder;
using vlibi_kv::LineReader;

namespace {

using vlib::SzListHolder;

// Splits szLine in place at the first of the delimiter characters (leading
// delimiters skipped) into a normalised key and value. False when the line
// has no delimiter after its key or its key is blank.
bool SplitAtDelimiter(char *szLine, const char *szDelim, char **pszKey, char **pszValue)
{
    char *pKeyPart = szLine + strspn(szLine, szDelim);
    if (!*pKeyPart) return false;
    char *pDelim = strpbrk(pKeyPart, szDelim);
    if (!pDelim) return false;

    const char *pKey = pKeyPart;
    size_t cchKey = (size_t)(pDelim - pKeyPart);
    VLIBITrimRange(&pKey, &cchKey);
    if (cchKey == 0) return false;
    const char *pValue = pDelim + 1;
    size_t cchValue = strlen(pValue);
    VLIBITrimRange(&pValue, &cchValue);

    // Both ranges lie inside the line and end at or before the delimiter or
    // the line end, so they can be terminated in place.
    char *szKey = szLine + (pKey - szLine);
    char *szValue = szLine + (pValue - szLine);
    szKey[cchKey] = '\0';
    szValue[cchValue] = '\0';
    *pszKey = szKey;
    *pszValue = szValue;
    return true;
}

}  // namespace

// The hash's item count, -1 on failure: 0x0D00 bad parameter, 0x0900 open,
// 0x0200 out of memory, 0x0A00 read error, or the list/hash operation's code.
int VLIBCFileGetKeys(const char *szPath, const VLIBSzList *pKeys, VLIBSzHash **ppHash,
                     const char *szDelim)
{
    if (!szPath || !ppHash || !*ppHash || !szDelim) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    FileHolder file(fopen(szPath, "re"));
    if (!file.get()) {
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    // Keys still wanted; found ones are removed so the read can stop early.
    SzListHolder wanted;
    if (pKeys) {
        *wanted.ref() = VLIBCSzListAlloc(512);
        if (!wanted.get()) {
            VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (!VLIBCSzListOr(wanted.ref(), pKeys, 0)) {
            VLOG(LOG_ERR, "VLIBCSzListOr() failed!! vexaerr=[0x%04X]", VLIBCErrGet());
            return -1;
        }
        if (wanted.get()->nItem == 0) return (*ppHash)->nItem;
    }

    LineReader reader(file.get());
    while (reader.Next() >= 0) {
        char *szLine = reader.Line();
        if (VLIBILineIsComment(szLine)) continue;
        char *szKey;
        char *szValue;
        if (!SplitAtDelimiter(szLine, szDelim, &szKey, &szValue)) continue;
        int idxWanted = -1;
        if (wanted.get()) {
            idxWanted = VLIBCSzListFind(wanted.get(), szKey);
            if (idxWanted < 0) continue;
        }
        if (VLIBCSzHashSetValue(ppHash, szKey, szValue) < 0) return -1;
        if (wanted.get()) {
            // Every copy of the key leaves the list: a caller's list may name
            // a key twice, and a later line must not overwrite the first one.
            do {
                (void)VLIBCSzListRemove(wanted.get(), idxWanted);
            } while ((idxWanted = VLIBCSzListFind(wanted.get(), szKey)) >= 0);
            if (wanted.get()->nItem == 0) return (*ppHash)->nItem;
        }
    }
    if (reader.EndStatus() != 0) return -1;
    return (*ppHash)->nItem;
}

// The hash's item count, -1 on failure: 0x0D00 bad parameter, 0x0900 open,
// 0x0200 out of memory, 0x0A00 read error, or the hash store's code. Lines
// that do not split into key "=" value are skipped; a later pair overwrites
// an earlier one.
int VLIBCFileGetPair(const char *szPath, VLIBSzHash **ppHash)
{
    if (!szPath || !ppHash || !*ppHash) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    FileHolder file(fopen(szPath, "re"));
    if (!file.get()) {
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    SzListHolder pair(VLIBCSzListAlloc(512));
    if (!pair.get()) {
        VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    LineReader reader(file.get());
    while (reader.Next() >= 0) {
        const char *szLine = reader.Line();
        if (VLIBILineIsComment(szLine)) continue;
        VLIBCSzListClear(pair.get());
        if (VLIBCStrSepPair(szLine, pair.ref()) != 0) continue;
        if (VLIBCSzHashSetValue(ppHash, VLIBCSzListGet(pair.get(), 0),
                                VLIBCSzListGet(pair.get(), 1)) < 0) {
            return -1;
        }
    }
    if (reader.EndStatus() != 0) return -1;
    return (*ppHash)->nItem;
}
