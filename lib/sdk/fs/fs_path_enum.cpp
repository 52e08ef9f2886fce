// Mount directories of the kernel's mount table, filtered by prefix and by
// read-write / read-only state.
#include "vexasdk.h"
#include "vlib_holders.h"

#include <mntent.h>
#include <stdio.h>
#include <string.h>

namespace {

// A null filter accepts every entry. With flags set, the entry passes when any requested state
// matches, and the state is read from the first two characters of the mount options: "rw,relatime"
// passes FS_PATH_RW but not FS_PATH_RO alone. The prefix is a plain byte prefix, so "/vol" also
// matches "/volume1".
bool PassesFilter(const FS_PATH_FILTER *pFilter, const struct mntent &entry)
{
    if (pFilter == nullptr) {
        return true;
    }
    if (pFilter->flags != 0) {
        bool blRw = strncmp(entry.mnt_opts, "rw", 2) == 0;
        bool blRo = strncmp(entry.mnt_opts, "ro", 2) == 0;
        if (!((pFilter->flags & FS_PATH_RW) && blRw) && !((pFilter->flags & FS_PATH_RO) && blRo)) {
            return false;
        }
    }
    if (pFilter->szPrefix != nullptr &&
        strncmp(entry.mnt_dir, pFilter->szPrefix, strlen(pFilter->szPrefix)) != 0) {
        return false;
    }
    return true;
}

}  // namespace

// Appends to the caller's existing list. A failed push returns -1, and this function does not take
// back the entries it already pushed.
int FSPathEnum(const FS_PATH_FILTER *pFilter, VLIBSzList **ppList)
{
    if (ppList == nullptr || *ppList == nullptr) {
        VLOG(LOG_ERR, "bad parameter");
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    // The "e" mode flag opens the table close-on-exec.
    vlib::MountTableHolder mounts(setmntent("/proc/mounts", "re"));
    if (mounts.get() == nullptr) {
        VLOG(LOG_ERR, "Failed to open /proc/mounts, errno=%m");
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    struct mntent entry;
    char szLine[4096];
    while (getmntent_r(mounts.get(), &entry, szLine, sizeof(szLine)) != nullptr) {
        // aufs mounts are skipped even when there is no filter.
        if (strcmp(entry.mnt_type, "aufs") == 0 || !PassesFilter(pFilter, entry)) {
            continue;
        }
        if (VLIBCSzListPush(ppList, entry.mnt_dir) < 0) {
            VLOG(LOG_ERR, "Failed to append %s", entry.mnt_dir);
            return -1;
        }
    }
    return 0;
}
