// The names of the services that have a valid description.
#include <string.h>

#include <string>

#include "service_internal.h"
#include "vlib_holders.h"

int VEXAServiceEnum(VLIBSzList **ppList)
{
    VEXA_SERVICE_ARG_CHECK(((void *)0) != ppList && ((void *)0) != *ppList);

    vlib::SzListHolder paths(VLIBCSzListAlloc(512));
    if (!paths.get()) return -1;
    if (VEXAServiceCfgEnum(paths.ref()) != 0) return -1;

    for (int i = 0; i < paths.get()->nItem; ++i) {
        const char *szPath = VLIBCSzListGet(paths.get(), i);
        if (!szPath) continue;
        const char *szBase = strrchr(szPath, '/');
        szBase = szBase ? szBase + 1 : szPath;
        // The registry lists only "*.cfg" files: drop the suffix, and keep
        // at most 254 bytes of what is left.
        size_t cch = strlen(szBase);
        cch = cch >= 4 ? cch - 4 : 0;
        if (cch > 254) cch = 254;
        std::string name(szBase, cch);
        if (VLIBCSzListPush(ppList, name.c_str()) < 0) return -1;
    }
    return 0;
}
