// The boot image table and its first operation: what of the eight boot files
// the patch in the working directory holds, and how much room each takes.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/boot.h"
#include "vexasdk.h"

// The boot partition calls the vendor file "vendor"; patches have always
// shipped it as "vender".
const VEXA_BOOT_IMAGE gBootImageTemplate[UPDT_BOOT_IMAGE_COUNT] = {
    {"zImage", "zImage", 0, 0, 1},
    {"rd.gz", "rd.gz", 0, 0, 1},
    {"vendor", "vender", 0, 0, 0},
    {"grub_cksum.vexa", "grub_cksum.vexa", 0, 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0, 0},
    {"updater", "updater", 0, 0, 0},
    {"VERSION", "VERSION", 0, 0, 0},
    {"checksum.vexa", "checksum.vexa", 0, 0, 0},
};

int VEXABootInitPatch(VEXA_BOOT_IMAGE *pTable, int count)
{
    if (!pTable || count < 0) return -1;

    for (int i = 0; i < count; ++i) {
        VEXA_BOOT_IMAGE &entry = pTable[i];
        struct stat st;

        if (access(entry.szPatchFile, F_OK) != 0) {
            entry.blInPatch = 0;
            if (entry.blRequired) {
                VLOG(LOG_ERR, "Lake of %s for upgrade", entry.szPatchFile);
                return -1;
            }
            char szPath[4096];
            snprintf(szPath, sizeof(szPath), "%s/%s", VEXA_BOOT_MOUNT_POINT, entry.szPatchFile);
            if (stat(szPath, &st) == 0) {
                entry.ullSize = (unsigned long long)st.st_blocks * 512;
            } else if (errno == ENOENT) {
                entry.ullSize = 0;
            } else {
                VLOG(LOG_ERR, "Failed to stat file %s", szPath);
                return -1;
            }
            continue;
        }

        if (stat(entry.szPatchFile, &st) != 0) {
            VLOG(LOG_ERR, "%s(%d): failed to stat file %s", "VEXABootInitPatch", __LINE__,
                 entry.szPatchFile);
            return -1;
        }
        entry.blInPatch = 1;
        entry.ullSize = (unsigned long long)st.st_blocks * 512;
    }
    return 0;
}
