// Shared pieces of the service configuration units: the layer files, the
// configuration-info kinds, the invalid-argument message and a holder for
// json-c objects.
//
// Not part of the public API; include only from lib/sdk/service/*.cpp (and
// the fuzz target of the layer readers).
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

// The readers of the service's layer files, apart from the fixed paths of
// the layers (the public operations compute the paths and call these).
//
// VEXAServiceCfgLayerGet for the layer file at szPath (szService names the
// service in the log lines only).
json_object *LayerFromPath(const char *szPath, int layer, const char *szService);
// VEXAServiceCfgRootObjectGet for the three layer files at rgszPaths
// (indexed by layer number).
json_object *RootObjectFromPaths(const char *const rgszPaths[3], const char *szService);
// VEXAServiceCfgStringValueGet on the merged view pRoot (arguments checked by
// the caller).
int StringValueFrom(json_object *pRoot, const char *szKey, char *szBuf, int cbBuf);
// VEXAServiceCfgConfigInfoGet on the merged view pRoot for the kind's row
// (arguments checked by the caller).
int ConfigInfoFrom(json_object *pRoot, const ConfigInfoKind *pKind, VLIBSzList **ppList);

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
