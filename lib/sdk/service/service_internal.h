// Shared pieces of the service configuration units: the layer files, the
// configuration-info kinds, the invalid-argument message and a holder for
// json-c objects.
//
// Not part of the public API; include only from lib/sdk/service/*.cpp.
#ifndef VEXA_SERVICE_INTERNAL_H
#define VEXA_SERVICE_INTERNAL_H

#include <errno.h>
#include <json-c/json.h>

#include "vexasdk.h"

// Logs a failed argument check the way every service operation does and
// records 0x0D00. `cond` is the check as written in the code.
#define VEXA_SERVICE_ARG_CHECK(cond)                                              \
    do {                                                                          \
        if (!(cond)) {                                                            \
            VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", #cond, 0);              \
            VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);                                \
            return -1;                                                            \
        }                                                                         \
    } while (0)

// Same check for operations that answer with a pointer.
#define VEXA_SERVICE_ARG_CHECK_NULL(cond)                                         \
    do {                                                                          \
        if (!(cond)) {                                                            \
            VLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", #cond, 0);              \
            VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);                                \
            return nullptr;                                                       \
        }                                                                         \
    } while (0)

namespace vexa_service {

// Where a configuration-info kind lives and which layer is rewritten when it
// changes.
struct ConfigInfoKind {
    int kind;                // one VEXA_SERVICE_INFO_* bit
    const char *szKey;       // the array's key
    const char *szParent;    // the object holding it, null for the top level
    int layer;               // VEXA_SERVICE_LAYER_OVERRIDE or _RUNTIME
};

// The kind's row, or null for a value that is not exactly one known kind.
const ConfigInfoKind *FindConfigInfoKind(int kind);

// Reads a whole file as one JSON value. 0 with *ppObj set (null for the JSON
// text "null"); -1 when the file cannot be read (0x0700 missing, 0x8100
// otherwise, 0x0200 memory); -2 when it is not JSON (nothing recorded).
int ReadJsonFile(const char *szPath, json_object **ppObj);

// Owns one json-c reference; put on every return path. release() hands the
// reference to the caller.
class JsonHolder {
public:
    explicit JsonHolder(json_object *pObj = nullptr) : pObj_(pObj) {}
    ~JsonHolder()
    {
        if (pObj_) {
            int savedErrno = errno;
            (void)json_object_put(pObj_);
            errno = savedErrno;
        }
    }
    JsonHolder(const JsonHolder &) = delete;
    JsonHolder &operator=(const JsonHolder &) = delete;
    json_object *get() const { return pObj_; }
    json_object *release()
    {
        json_object *pObj = pObj_;
        pObj_ = nullptr;
        return pObj;
    }
    void reset(json_object *pObj)
    {
        if (pObj_) (void)json_object_put(pObj_);
        pObj_ = pObj;
    }

private:
    json_object *pObj_;
};

}  // namespace vexa_service

#endif  // VEXA_SERVICE_INTERNAL_H
