// Testing a key of a key-value file against an expected word, ignoring ASCII
// case ("Yes" matches "yes"), with a caller-chosen answer for an absent key.
#include <string.h>
#include <syslog.h>

#include "vlibc.h"

namespace {

// Values this long or longer count as read failures.
constexpr int kValueBufSize = 512;

}  // namespace

// 1 when the value equals szWord ignoring ASCII case, 0 when it differs or on
// any failure (0x0D00 for a null argument), resultIfAbsent when the file has
// no value for the key.
int VLIBCFileCheckKeyValue(const char *szPath, const char *szKey, const char *szWord,
                           int resultIfAbsent)
{
    if (!szPath || !szKey || !szWord) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return 0;
    }
    char szValue[kValueBufSize];
    memset(szValue, 0, sizeof szValue);
    int rc = VLIBCFileGetKeyValue(szPath, szKey, szValue, sizeof szValue, 0);
    if (rc < 0) {
        VLOG(LOG_DEBUG, "VLIBCFileGetKeyValue(%s) failed " VLIB_ERR_FMT, szKey, VLIB_ERR_ARGS);
        return 0;
    }
    if (rc == 0) return resultIfAbsent;
    return VLIBCStrAsciiCaseEqual(szValue, szWord);
}
