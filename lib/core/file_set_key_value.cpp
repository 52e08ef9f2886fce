// Setting one key of a key-value file. The first line that defines the key is
// replaced in place (its key text kept exactly as written), later lines that
// define it are dropped, a missing key is appended, and the file is replaced
// atomically.
#include <string.h>

#include "file_kv_internal.h"
#include "file_rewrite_internal.h"
#include "vlibc.h"

namespace {

const char kDefaultFormat[] = "%s=%s\n";

class SetKeyValueSink final : public VLIBIRewriteSink {
 public:
    SetKeyValueSink(const char *szKey, const char *szValue, const char *szFormat)
        : szKey_(szKey), cchKey_(strlen(szKey)), szValue_(szValue), szFormat_(szFormat)
    {
    }

    int OnLine(char *szLine, size_t cchLine, VLIBIRewriteOut &out) override
    {
        if (VLIBILineIsComment(szLine)) return out.Write(szLine, cchLine);
        VLIBIKvLine line;
        VLIBILineSplit(szLine, &line);
        if (!VLIBILineKeyEquals(line, szKey_, cchKey_)) return out.Write(szLine, cchLine);
        if (blFound_) return 0;  // a later definition would contradict the new value
        blFound_ = true;
        szLine[line.cchKeyText] = '\0';  // the key text as written in the file
        return out.WriteFormatted(szFormat_, szLine, szValue_);
    }

    int OnEnd(VLIBIRewriteOut &out) override
    {
        if (blFound_) return 0;
        if (out.EndOpenLine() != 0) return -1;
        return out.WriteFormatted(szFormat_, szKey_, szValue_);
    }

 private:
    const char *szKey_;
    size_t cchKey_;
    const char *szValue_;
    const char *szFormat_;
    bool blFound_ = false;
};

}  // namespace

// 1 on success, -1 on failure: 0x0D00 bad parameter (also a key the reader
// could not find again, or a value with a line feed), 0x0900 open/create or
// the target is a directory, 0x2700 stat, 0x0B00 write/flush/fsync/owner/
// mode/close or read error, 0x0200 out of memory, 0x2800 rename. The file is
// untouched on failure and no temporary file is left behind.
int VLIBCFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue,
                         const char *szFormat)
{
    if (!szPath || !szKey || !szValue) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    // An empty key would rewrite blank lines; a line feed would inject one.
    if (!VLIBIKeyValueWritable(szKey, szValue)) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    SetKeyValueSink sink(szKey, szValue, szFormat ? szFormat : kDefaultFormat);
    return VLIBIFileRewrite(szPath, sink, VLIBINewFile::kUmask) == 0 ? 1 : -1;
}
