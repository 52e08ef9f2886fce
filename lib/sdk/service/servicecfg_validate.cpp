// Schema check of a default-layer service description. The rows are checked
// in table order and the first violation ends the check, so the log names
// exactly one cause.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "service_internal.h"
#include "vlib_holders.h"

using vexa_service::JsonHolder;

namespace {

// blRequired applies both to the parent object and to the key inside it.
struct SchemaRow {
    const char *szKey;
    const char *szParent;  // null: top level
    json_type type;
    bool blRequired;
};

// Each parent's own row comes before its children. A missing "init_job_map" is therefore reported
// as a missing required key before the "upstart" row runs.
const SchemaRow kSchema[] = {
    {"service_name", nullptr, json_type_string, false},
    {"user_controllable", nullptr, json_type_string, false},
    {"support_one_click_enable", nullptr, json_type_string, false},
    {"auto_start", nullptr, json_type_string, true},
    {"volume", "required_resource", json_type_array, false},
    {"share", "required_resource", json_type_array, false},
    {"custom", "required_resource", json_type_array, false},
    {"init_job_map", nullptr, json_type_object, true},
    {"upstart", "init_job_map", json_type_array, true},
    {"sysv", "init_job_map", json_type_array, false},
    {"required_vexaservice", nullptr, json_type_array, false},
    {"conflict_vexaservice", nullptr, json_type_array, false},
    {"firewall_section_map", nullptr, json_type_array, false},
    {"status_hook", nullptr, json_type_string, false},
    {"start_hook", nullptr, json_type_string, false},
    {"stop_hook", nullptr, json_type_string, false},
    {"restart_hook", nullptr, json_type_string, false},
    {"reload_hook", nullptr, json_type_string, false},
    {"display_name", nullptr, json_type_string, false},
    {"skip_bootup_check", nullptr, json_type_string, false},
    {"request_service", nullptr, json_type_array, false},
    {"set_start_on_bootup", nullptr, json_type_string, false},
    {"set_stop_on_bootup", nullptr, json_type_string, false},
};

// The whole file into text. 0, or -1 with 0x0700 (missing) or 0x8100.
int ReadWholeFile(const char *szPath, std::string *pText)
{
    // errno is read right after open, before anything can change it.
    vlib::FdHolder fd(open(szPath, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        VLIBC_ERR_SET(errno == ENOENT ? VLIB_ERR_NO_SUCH_FILE : VLIB_ERR_SYSCALL);
        return -1;
    }
    char rgb[4096];
    for (;;) {
        ssize_t cb = read(fd.get(), rgb, sizeof(rgb));
        // An interrupted read is retried, not treated as a failure.
        if (cb < 0 && errno == EINTR) continue;
        if (cb < 0) {
            VLIBC_ERR_SET(VLIB_ERR_SYSCALL);
            return -1;
        }
        // End of file ends the loop, and an empty file gives empty text.
        if (cb == 0) return 0;
        pText->append(rgb, (size_t)cb);
    }
}

// true when the row holds; logs the violation otherwise.
bool CheckRow(json_object *pRoot, const SchemaRow &row)
{
    // An optional row whose parent is absent passes. A parent that is present but not an object
    // fails even for an optional row.
    json_object *pHolder = pRoot;
    if (row.szParent) {
        json_object *pParent = nullptr;
        if (!json_object_object_get_ex(pRoot, row.szParent, &pParent)) {
            if (!row.blRequired) return true;
            VLOG(LOG_ERR, "required object [%s] is not exist", row.szParent);
            return false;
        }
        if (!json_object_is_type(pParent, json_type_object)) {
            VLOG(LOG_ERR, "[%s] is not a json type object", row.szParent);
            return false;
        }
        pHolder = pParent;
    }
    json_object *pValue = nullptr;
    if (!json_object_object_get_ex(pHolder, row.szKey, &pValue)) {
        if (!row.blRequired) return true;
        VLOG(LOG_ERR, "required key [%s] not exist", row.szKey);
        return false;
    }
    if (!json_object_is_type(pValue, row.type)) {
        VLOG(LOG_ERR, "[%s] json type is not correct", row.szKey);
        return false;
    }
    // A present array must not be empty, even for an optional key: "sysv": [] fails the check.
    if (row.type == json_type_array && json_object_array_length(pValue) == 0) {
        VLOG(LOG_ERR, "[%s] json array is empty", row.szKey);
        return false;
    }
    return true;
}

}  // namespace

// -1 keeps the error code set by the read or by the allocation. -2 records nothing, so each caller
// chooses its own code.
int vexa_service::ReadJsonFile(const char *szPath, json_object **ppObj)
{
    *ppObj = nullptr;
    std::string text;
    if (ReadWholeFile(szPath, &text) != 0) return -1;
    json_tokener *pTok = json_tokener_new();
    if (!pTok) {
        VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // The terminating NUL is passed too, so a value at the very end of the
    // text (a bare number) is complete.
    json_object *pObj = json_tokener_parse_ex(pTok, text.c_str(), (int)text.size() + 1);
    // Success is judged by the tokener, not by pObj, because the text "null" parses without error
    // to a null object.
    bool blOk = json_tokener_get_error(pTok) == json_tokener_success;
    json_tokener_free(pTok);
    if (!blOk) {
        // A value the tokener built before the error is released.
        if (pObj) (void)json_object_put(pObj);
        return -2;
    }
    *ppObj = pObj;
    return 0;
}

// Returns 0 or -1. The file is read again even when the caller has already parsed it. A top-level
// value that is not an object has no members, so it fails at the first required row, "auto_start".
int VEXAServiceCfgValidate(const char *szPath)
{
    if (!szPath) {
        VLOG(LOG_ERR, "Bad Parameters.");
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    json_object *pRoot = nullptr;
    int rc = vexa_service::ReadJsonFile(szPath, &pRoot);
    // A read failure returns at once, so the missing-file code recorded by the read is not
    // overwritten.
    if (rc == -1) return -1;
    JsonHolder root(pRoot);
    if (rc != 0) {
        VLOG(LOG_ERR, "[%s] is not a json format file.", szPath);
        VLIBC_ERR_SET(VLIB_ERR_BAD_FORMAT);
        return -1;
    }
    // The first failing row ends the check, so the log names exactly one cause.
    for (const SchemaRow &row : kSchema) {
        if (!CheckRow(root.get(), row)) {
            VLOG(LOG_ERR, "[%s] CheckFromat failed", szPath);
            VLIBC_ERR_SET(VLIB_ERR_BAD_FORMAT);
            return -1;
        }
    }
    return 0;
}
