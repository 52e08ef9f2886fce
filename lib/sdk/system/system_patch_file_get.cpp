// The names of the patch's own files that the system-migration backup keeps:
// the regular files of the patch directory, without the root archive, the
// extras and the list and signature files, in fixed 64-byte slots.
#include <dirent.h>
#include <string.h>

#include "vexasdk.h"
#include "vlib_holders.h"

namespace {

const char kExcluded[][VEXA_PATCH_FILE_SLOT] = {
    "hda1.tgz", "indexdb.txz", "vexahdpack_img.txz", "checksum.vexa", "Kerrowin.sig", "RedBoot.msys",
};

bool IsExcluded(const char *szName)
{
    for (const char *szExcluded : kExcluded)
        if (strcmp(szName, szExcluded) == 0) return true;
    return false;
}

}  // namespace

int VEXASystemPatchFileGet(const char *szDir, char (*rgszPathInfo)[VEXA_PATCH_FILE_SLOT],
                           size_t cbPathInfo, int *pCount)
{
    if (!szDir || !rgszPathInfo || !pCount || cbPathInfo == 0) {
        VLOG(LOG_ERR, "parameter cannot be NULL");
        return -1;
    }
    vlib::DirHolder dir(opendir(szDir));
    if (!dir.get()) {
        VLOG(LOG_ERR, "failed to open %s directory", szDir);
        return -5;
    }

    int count = 0;
    while (const struct dirent *pEntry = readdir(dir.get())) {
        if (pEntry->d_type != DT_REG || IsExcluded(pEntry->d_name)) continue;
        const size_t cchName = strlen(pEntry->d_name);
        if (cchName >= VEXA_PATCH_FILE_SLOT) {
            VLOG(LOG_DEBUG, "skip %s: name too long for a patch file", pEntry->d_name);
            continue;
        }
        // The whole slot must fit, also when the area is not a whole number of
        // slots.
        if ((size_t)(count + 1) * VEXA_PATCH_FILE_SLOT > cbPathInfo) {
            VLOG(LOG_ERR, "not enough space for rgszPathInfo[][]");
            *pCount = count;
            return -7;
        }
        memcpy(rgszPathInfo[count], pEntry->d_name, cchName + 1);  // fits: checked above
        ++count;
    }
    *pCount = count;
    return 0;
}
