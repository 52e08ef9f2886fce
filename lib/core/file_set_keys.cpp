// Setting and deleting several keys of a key-value file in one atomic
// rewrite, driven by two string hashes.
#include <errno.h>
#include <string.h>
#include <syslog.h>

#include "file_kv_internal.h"
#include "file_rewrite_internal.h"
#include "vlibc.h"

using vlibi_kv::MallocHolder;

namespace {

const char kDefaultFormat[] = "%s=%s\n";

class SetKeysSink final : public VLIBIRewriteSink {
 public:
    SetKeysSink(VLIBSzHash *pSet, VLIBSzHash *pDelete, const char *szFormat)
        : pSet_(pSet), pDelete_(pDelete), szFormat_(szFormat)
    {
    }
    ~SetKeysSink()
    {
        VLIBCSzHashFree(pDone_);
        VLIBCSzHashFree(pSetDone_);
        VLIBCSzHashFree(pDeleteDone_);
    }
    SetKeysSink(const SetKeysSink &) = delete;
    SetKeysSink &operator=(const SetKeysSink &) = delete;

    // False when out of memory.
    [[nodiscard]] bool Init()
    {
        pDone_ = VLIBCSzHashAlloc(512);
        pSetDone_ = VLIBCSzHashAlloc(512);
        pDeleteDone_ = VLIBCSzHashAlloc(512);
        return pDone_ && pSetDone_ && pDeleteDone_;
    }
    int Count() const { return nCount_; }

    int OnLine(char *szLine, size_t cchLine, VLIBIRewriteOut &out) override
    {
        if (VLIBILineIsComment(szLine)) return out.Write(szLine, cchLine);
        VLIBIKvLine line;
        VLIBILineSplit(szLine, &line);
        if (!line.blHasKey || line.cchKey == 0) return out.Write(szLine, cchLine);
        if (!key_.Reserve(line.cchKey + 1)) {
            VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        memcpy(key_.get(), line.pKey, line.cchKey);
        key_.get()[line.cchKey] = '\0';
        if (LineKeyMoveHash2File(key_.get(), szLine, cchLine, out) != 0) {
            // The key only: the line itself may carry a secret value.
            VLOG(LOG_ERR, "VLIBILineKeyMoveHash2File() failed! szBuf=%s, szFormat=%s", key_.get(),
                 szFormat_);
            return -1;
        }
        return 0;
    }

    int OnEnd(VLIBIRewriteOut &out) override
    {
        VLIBSzList *pKeys = VLIBCSzListAlloc(512);
        if (!pKeys) {
            VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        int rc = AppendRemaining(&pKeys, out);
        VLIBCSzListFree(pKeys);
        return rc;
    }

    // Once the new file is in place: the keys written or deleted leave the
    // caller's hashes. Until then the hashes stay as the caller gave them,
    // so a failed call can be repeated as it was.
    [[nodiscard]] bool TakeDoneKeys()
    {
        return RemoveAll(pSet_, pSetDone_) && (!pDelete_ || RemoveAll(pDelete_, pDeleteDone_));
    }

private:
    // Decides what becomes of one line whose normalised key is szKey. A key
    // counts as gone from a hash once this call has written or dropped it.
    int LineKeyMoveHash2File(const char *szKey, const char *szLine, size_t cchLine,
                             VLIBIRewriteOut &out)
    {
        if (pDelete_ && VLIBCSzHashGetValue(pDelete_, szKey) &&
            !VLIBCSzHashGetValue(pDeleteDone_, szKey)) {
            if (!Mark(&pDeleteDone_, szKey) || !Mark(&pDone_, szKey)) return -1;
            ++nCount_;
            return 0;  // dropped
        }
        const char *szValue = VLIBCSzHashGetValue(pSet_, szKey);
        if (szValue && !VLIBCSzHashGetValue(pSetDone_, szKey)) {
            if (out.WriteFormatted(szFormat_, szKey, szValue) != 0) return -1;
            if (!Mark(&pSetDone_, szKey) || !Mark(&pDone_, szKey)) return -1;
            ++nCount_;
            return 0;
        }
        // A key already set or deleted by this call is defined by no later
        // line: a leftover duplicate would bring the old value back for any
        // reader that takes the last definition, and a deleted key would
        // still be there.
        if (VLIBCSzHashGetValue(pDone_, szKey)) {
            ++nCount_;
            return 0;
        }
        return out.Write(szLine, cchLine);
    }

    static bool RemoveAll(VLIBSzHash *pHash, const VLIBSzHash *pKeysDone)
    {
        VLIBSzList *pKeys = VLIBCSzListAlloc(512);
        if (!pKeys || VLIBCSzHashEnumKey(pKeysDone, &pKeys) < 0) {
            VLIBCSzListFree(pKeys);
            VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
            return false;
        }
        bool blOk = true;
        for (int i = 0; i < pKeys->nItem; ++i) {
            if (!VLIBCSzHashRemoveKey(pHash, pKeys->pszItem[i])) {
                VLOG(LOG_ERR, "VLIBCSzHashRemoveKey() szKey=%s", pKeys->pszItem[i]);
                blOk = false;
            }
        }
        VLIBCSzListFree(pKeys);
        return blOk;
    }

    bool Mark(VLIBSzHash **ppHash, const char *szKey)
    {
        if (VLIBCSzHashSetValue(ppHash, szKey, "") >= 0) return true;
        VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return false;
    }

    int AppendRemaining(VLIBSzList **ppKeys, VLIBIRewriteOut &out)
    {
        bool blAppended = false;
        if (VLIBCSzHashEnumKey(pSet_, ppKeys) < 0) {
            VLOG(LOG_ERR, "VLIBCSzHashEnumKey() failed!");
            return -1;
        }
        for (int i = 0; i < (*ppKeys)->nItem; ++i) {
            const char *szKey = (*ppKeys)->pszItem[i];
            if (VLIBCSzHashGetValue(pSetDone_, szKey)) continue;
            if (!blAppended && out.EndOpenLine() != 0) return -1;
            blAppended = true;
            if (out.WriteFormatted(szFormat_, szKey, VLIBCSzHashGetValue(pSet_, szKey)) != 0) {
                return -1;
            }
            ++nCount_;
        }
        return 0;
    }

    VLIBSzHash *pSet_;
    VLIBSzHash *pDelete_;
    const char *szFormat_;
    VLIBSzHash *pDone_ = nullptr;        // keys set or deleted so far (values unused)
    VLIBSzHash *pSetDone_ = nullptr;     // keys of pSet_ written so far
    VLIBSzHash *pDeleteDone_ = nullptr;  // keys of pDelete_ dropped so far
    MallocHolder key_;                   // the current line's normalised key
    int nCount_ = 0;                     // lines replaced, deleted and appended
};

// Every key to set comes back from the reader as it is, and every value
// stays on its line (see VLIBIKeyValueWritable).
bool SetKeysWritable(const VLIBSzHash *pSet)
{
    VLIBSzList *pKeys = VLIBCSzListAlloc(512);
    if (!pKeys || VLIBCSzHashEnumKey(pSet, &pKeys) < 0) {
        VLIBCSzListFree(pKeys);
        return false;
    }
    bool blOk = true;
    for (int i = 0; blOk && i < pKeys->nItem; ++i)
        blOk =
            VLIBIKeyValueWritable(pKeys->pszItem[i], VLIBCSzHashGetValue(pSet, pKeys->pszItem[i]));
    VLIBCSzListFree(pKeys);
    return blOk;
}

}  // namespace

// Number of lines replaced, deleted (every definition of a deleted key, and
// later duplicates of a set key) and appended; -1 on failure with the codes of
// VLIBCFileSetKeyValue (0x0D00 also for a key or value VLIBCFileSetKeyValue
// refuses). Once the new file is in place, keys of replaced lines are removed
// from pSet and keys of deleted lines from pDelete; a failed call leaves both
// hashes as they were. A missing file is created with mode 0644 for
// the caller's real user and group.
int VLIBCFileSetKeys(const char *szPath, VLIBSzHash *pSet, VLIBSzHash *pDelete,
                     const char *szFormat)
{
    if (!szPath || !pSet) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!SetKeysWritable(pSet)) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    SetKeysSink sink(pSet, pDelete, szFormat ? szFormat : kDefaultFormat);
    if (!sink.Init()) {
        VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (VLIBIFileRewrite(szPath, sink, VLIBINewFile::kMode0644RealIds) != 0) {
        int savedErrno = errno;
        if (VLIBCErrGet() == VLIB_ERR_RENAME) {
            errno = savedErrno;
            VLOG(LOG_ERR, "file set keys rename fail %d [%m]", savedErrno);
        }
        return -1;
    }
    if (!sink.TakeDoneKeys()) return -1;
    return sink.Count();
}
