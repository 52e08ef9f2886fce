// File-system information of mount points: device and options from the
// kernel's mount table, sizes, inode counts and type from statfs.
#include "vexasdk.h"
#include "vlib_holders.h"

#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/vfs.h>

namespace {

// Type code of a mount, by its type name first, then by its magic number;
// -1 for a type this library does not report.
int ClassifyFs(const char *szTypeName, unsigned long magic)
{
    static const struct {
        const char *szName;
        int code;
    } rgByName[] = {
        {"ext4", FS_TYPE_EXT4},
        {"fuse.glusterfs", FS_TYPE_GLUSTERFS},
        {"fuse.gvfsd-fuse", FS_TYPE_GVFS},
        {"fuse.vexahbkpvfs", FS_TYPE_VEXAHBKPVFS},
        {"fuseblk.ntfs", FS_TYPE_NTFS},
        {"fuse.ntfs", FS_TYPE_NTFS},
    };
    for (const auto &byName : rgByName) {
        if (strcmp(szTypeName, byName.szName) == 0) {
            return byName.code;
        }
    }
    // Values of linux/magic.h and of the file systems that do not publish
    // theirs there.
    static const struct {
        unsigned long magic;
        int code;
    } rgByMagic[] = {
        {0x5346544EUL, FS_TYPE_NTFS},    {0x4D44UL, FS_TYPE_VFAT},
        {0xEF53UL, FS_TYPE_EXT3},        {0x01021994UL, FS_TYPE_EXT3},
        {0x9123683EUL, FS_TYPE_BTRFS},   {0xFE534D42UL, FS_TYPE_CIFS},
        {0xFF534D42UL, FS_TYPE_CIFS},    {0x482BUL, FS_TYPE_HFSPLUS},
        {0x9660UL, FS_TYPE_ISO9660},     {0x15013346UL, FS_TYPE_UDF},
        {0x24051905UL, FS_TYPE_UBIFS},   {0x61756673UL, FS_TYPE_AUFS},
        {0x6969UL, FS_TYPE_NFS},         {0x2011BAB0UL, FS_TYPE_EXFAT},
    };
    for (const auto &byMagic : rgByMagic) {
        if (magic == byMagic.magic) {
            return byMagic.code;
        }
    }
    return -1;
}

// Index of the first requested path, searching from `start` and wrapping,
// whose slot is empty and which equals szDir; -1 when none.
int FindSlot(const VLIBSzList *pPaths, FS_INFO **rgpInfo, int start, const char *szDir)
{
    int n = pPaths->nItem;
    for (int k = 0; k < n; ++k) {
        int i = (start + k) % n;
        const char *szPath = VLIBCSzListGet(pPaths, i);
        if (rgpInfo[i] == nullptr && szPath != nullptr && strcmp(szPath, szDir) == 0) {
            return i;
        }
    }
    return -1;
}

}  // namespace

void FSInfoFree(FS_INFO *pInfo) { free(pInfo); }

void FSInfoFreeAll(FS_INFO **rgpInfo, int nSlot)
{
    if (rgpInfo == nullptr) {
        return;
    }
    for (int i = 0; i < nSlot; ++i) {
        free(rgpInfo[i]);
    }
    free(rgpInfo);
}

int FSInfoGetAll(const VLIBSzList *pPaths, FS_INFO ***prgpInfo)
{
    if (pPaths == nullptr || prgpInfo == nullptr) {
        VLOG(LOG_ERR, "null input found in FSInfoGetAll()");
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    *prgpInfo = nullptr;
    vlib::MountTableHolder mounts(setmntent("/proc/mounts", "re"));
    if (mounts.get() == nullptr) {
        VLOG(LOG_ERR, "Failed to open /proc/mounts, errno=%m");
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return -1;
    }
    const int nSlot = pPaths->nItem;
    // At least one slot so that an empty request still yields an array.
    auto **rgpInfo = static_cast<FS_INFO **>(calloc(nSlot > 0 ? nSlot : 1, sizeof(FS_INFO *)));
    if (rgpInfo == nullptr) {
        VLOG(LOG_ERR, "Failed to calloc for FS_INFO pointer array");
        VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }

    int count = 0;
    int start = 0;
    struct mntent entry;
    char szLine[4096];
    while (nSlot > 0 && getmntent_r(mounts.get(), &entry, szLine, sizeof(szLine)) != nullptr) {
        if (strcmp(entry.mnt_type, "aufs") == 0) {
            continue;
        }
        int i = FindSlot(pPaths, rgpInfo, start, entry.mnt_dir);
        if (i < 0) {
            continue;
        }
        start = i;

        auto *pInfo = static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO)));
        if (pInfo == nullptr) {
            VLOG(LOG_ERR, "Failed to calloc for %s", entry.mnt_dir);
            VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
            FSInfoFreeAll(rgpInfo, nSlot);
            return -1;
        }
        const char *szPath = VLIBCSzListGet(pPaths, i);
        snprintf(pInfo->szMountPath, sizeof(pInfo->szMountPath), "%s", szPath);
        snprintf(pInfo->szDevice, sizeof(pInfo->szDevice), "%s", entry.mnt_fsname);
        pInfo->accessState = (strncmp(entry.mnt_opts, "ro", 2) == 0 ||
                              strstr(entry.mnt_opts, "corrupt") != nullptr)
                                 ? FS_ACCESS_RO
                                 : FS_ACCESS_RW;

        struct statfs st;
        if (statfs(szPath, &st) != 0) {
            VLOG(LOG_ERR, "Failed to statfs %s", szPath);
            free(pInfo);  // a later entry for the same directory may still fill the slot
            continue;
        }
        int code = ClassifyFs(entry.mnt_type, static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFUL);
        if (code < 0) {
            free(pInfo);
            continue;
        }
        pInfo->ullAvailBytes = static_cast<unsigned long long>(st.f_bsize) * st.f_bavail;
        pInfo->ullTotalBytes = static_cast<unsigned long long>(st.f_bsize) * st.f_blocks;
        pInfo->ullFreeInodes = st.f_ffree;
        pInfo->ullTotalInodes = st.f_files;
        pInfo->fsType = static_cast<unsigned int>(code);
        rgpInfo[i] = pInfo;
        ++count;
    }
    *prgpInfo = rgpInfo;
    return count;
}

int FSInfoGet(const char *szPath, FS_INFO **ppInfo)
{
    if (szPath == nullptr || ppInfo == nullptr) {
        VLOG(LOG_ERR, "bad parameter");
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    *ppInfo = nullptr;
    vlib::SzListHolder paths(VLIBCSzListAlloc(512));
    if (paths.get() == nullptr || VLIBCSzListPush(paths.ref(), szPath) < 0) {
        return -1;
    }
    FS_INFO **rgpInfo = nullptr;
    int count = FSInfoGetAll(paths.get(), &rgpInfo);
    // A failed query leaves no array: that is what the log line names.
    if (rgpInfo == nullptr) {
        VLOG(LOG_ERR, "FSInfoGetAll(): rgpFSInfo is NULL");
        return -1;
    }
    if (count < 0) {
        FSInfoFreeAll(rgpInfo, 1);
        return -1;
    }
    *ppInfo = rgpInfo[0];
    free(rgpInfo);
    return *ppInfo != nullptr ? 1 : 0;
}
