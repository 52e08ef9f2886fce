// The registry of service descriptions: every valid "*.cfg" file of the
// default layer's directory. An invalid description is moved aside into the
// error directory, so that it stops failing every later query and someone
// can still look at it.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "service_internal.h"
#include "vlib_holders.h"

namespace {

constexpr const char kSuffix[] = ".cfg";
constexpr size_t kCchSuffix = sizeof(kSuffix) - 1;

bool HasCfgSuffix(const char *szName)
{
    size_t cch = strlen(szName);
    return cch >= kCchSuffix && strcmp(szName + cch - kCchSuffix, kSuffix) == 0;
}

void Quarantine(const char *szPath, const char *szName)
{
    if (mkdir(VEXA_SERVICE_CFG_ERROR_DIR, 0755) != 0) {
        int err = errno;
        VLOG(LOG_ERR, "Failed to mkdir [%s] errno=%d/%m", VEXA_SERVICE_CFG_ERROR_DIR, err);
    }
    std::string target = std::string(VEXA_SERVICE_CFG_ERROR_DIR) + "/" + szName;
    if (rename(szPath, target.c_str()) != 0) {
        int err = errno;
        VLOG(LOG_ERR, "Failed to move file [%s] to [%s] errno=%d/%m", szPath, target.c_str(), err);
    }
}

}  // namespace

int VEXAServiceCfgEnum(VLIBSzList **ppList)
{
    VEXA_SERVICE_ARG_CHECK(((void *)0) != ppList && ((void *)0) != *ppList);

    vlib::SzListHolder names(VLIBCSzListAlloc(1024));
    if (!names.get()) return -1;
    if (VLIBCFileEnumDir(VEXA_SERVICE_CFG_DIR, nullptr, names.ref(), VLIB_ENUM_REG) < 0) return -1;

    for (int i = 0; i < names.get()->nItem; ++i) {
        const char *szName = VLIBCSzListGet(names.get(), i);
        if (!szName || !HasCfgSuffix(szName)) continue;
        char szPath[255];
        int cch = snprintf(szPath, sizeof(szPath), "%s/%s", VEXA_SERVICE_CFG_DIR, szName);
        // A cut path would name some other file, which could then be listed
        // or quarantined in this one's place.
        if (cch < 0 || (size_t)cch >= sizeof(szPath)) continue;
        if (VEXAServiceCfgValidate(szPath) == 0) {
            if (VLIBCSzListPush(ppList, szPath) < 0) return -1;
        } else {
            Quarantine(szPath, szName);
        }
    }
    return 0;
}
