// Space checks ahead of an update: whether the disk's system partition can
// hold the unpacked root archive (read from the partition table through
// "/sbin/sfdisk", or the RAID device's size), and whether an internal data
// volume can hold the packages. The pre-update checks (pre_update_checks.cpp)
// apply them; the precheck applies the data-volume test too.
#include <fcntl.h>
#include <linux/fs.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "common/version.h"
#include "update/update.h"
#include "vexasdk.h"
#include "vlib_holders.h"

namespace {

// Room the system partition must have beyond the unpacked root archive.
constexpr long long kPartitionMarginKiB = 10240LL;
// Old layouts: partition 3 starts after this sector, and partition 1 is then
// counted as this many KiB.
constexpr unsigned long long kResizableStartSector = 1333331ULL;
constexpr long long kResizedPartitionKiB = 361431LL;
const char kSfdisk[] = "/sbin/sfdisk";
const char kRaidDevice[] = "/dev/md0";

// The two sizes of partition 1 that old layouts shipped with.
const long long kResizableSectors[] = {530082, 273042};

// Reads the next word (blanks and tabs separate) at *pszPos. Null when none.
const char *NextWord(const char **pszPos, size_t *pcch)
{
    const char *p = *pszPos;
    while (*p == ' ' || *p == '\t') ++p;
    const char *start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
    *pszPos = p;
    *pcch = (size_t)(p - start);
    return *pcch ? start : nullptr;
}

}  // namespace

long long UPDTSfdiskLineParse(const char *szLine, unsigned long long *pStart,
                              unsigned long long *pType)
{
    if (!szLine) return -1;
    const char *p = szLine;
    size_t cch = 0, cchStart = 0, cchSize = 0, cchType = 0;
    // A line that starts with a blank has no device column.
    if (*p != ' ' && *p != '\t' && !NextWord(&p, &cch)) return -1;
    const char *szStart = NextWord(&p, &cchStart);
    const char *szEnd = szStart ? NextWord(&p, &cch) : nullptr;
    const char *szSize = szEnd ? NextWord(&p, &cchSize) : nullptr;
    const char *szType = szSize ? NextWord(&p, &cchType) : nullptr;
    // The type name column follows the type id; a line that ends at the id
    // was cut short.
    if (!szType || (*p != ' ' && *p != '\t')) return -1;

    // Each number is read from its own column only: strtoull would skip a
    // column of white space such as a vertical tab and read the next one.
    std::string start(szStart, cchStart), size(szSize, cchSize), type(szType, cchType);
    unsigned long long ullStart = strtoull(start.c_str(), nullptr, 10);
    long long llSize = strtoll(size.c_str(), nullptr, 10);
    unsigned long long ullType = strtoull(type.c_str(), nullptr, 16);
    if (pStart) *pStart = ullStart;
    if (pType) *pType = ullType;
    return llSize;
}

long long RCPartitionConfigs(int partNo, const char *szDisk, unsigned long long *pStart,
                             unsigned long long *pType)
{
    if (partNo <= 0 || !szDisk) return -1;
    if (strncmp(szDisk, "/dev/", 5) == 0) szDisk += 5;

    char szPartArg[64];
    char szDevArg[64];
    snprintf(szPartArg, sizeof(szPartArg), "-N%d", partNo);
    snprintf(szDevArg, sizeof(szDevArg), "/dev/%s", szDisk);

    FILE *fp = VLIBCPopen(kSfdisk, "r", "-l", "-uS", szPartArg, szDevArg, (char *)nullptr);
    if (!fp) return -1;
    char szLine[256];
    const bool blRead = VLIBCProcFgets(szLine, sizeof(szLine), fp) != nullptr;
    (void)VLIBCPclose(fp);
    if (!blRead) return -1;

    return UPDTSfdiskLineParse(szLine, pStart, pType);
}

int IsSystemPartitionResizable(long long llSectors)
{
    unsigned long long ullStart = 0;
    unsigned long long ullType = 0;
    if (RCPartitionConfigs(3, "/dev/sda", &ullStart, &ullType) < 0) {
        VLOG(LOG_ERR, "RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    if (ullStart <= kResizableStartSector) {
        VLOG(LOG_ERR, "System Partition is not resizeable. (%llu)", ullStart);
        return 0;
    }
    for (long long llKnown : kResizableSectors)
        if (llSectors == llKnown) return 1;
    return 0;
}

int CheckSystemPartitionSize(long long llExtractKiB)
{
    // A patch may announce any size: one too large to add the margin to
    // stays as large as it can be rather than wrapping around to a size that
    // fits.
    const long long llRequired = UPDTSaturatedSum(llExtractKiB, kPartitionMarginKiB);

    if (VLIBCConfSupportRaid() == 1) {
        vlib::FdHolder fd(open(kRaidDevice, O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            VLOG(LOG_ERR, "Failed to open [%s]", kRaidDevice);
            return 0;
        }
        unsigned long long ullBytes = 0;
        if (ioctl(fd.get(), BLKGETSIZE64, &ullBytes) != 0) {
            VLOG(LOG_ERR, "Failed to ioctl get size [BLKGETSIZE64]");
            return 0;
        }
        const unsigned long ulAvail = (unsigned long)(ullBytes >> 10);
        if (llRequired > 0 && ulAvail < (unsigned long long)llRequired) {
            VLOG(LOG_ERR, "System Partition is not sufficient. (%lu < %lld)", ulAvail, llRequired);
            return 0;
        }
        return 1;
    }

    unsigned long long ullStart = 0;
    unsigned long long ullType = 0;
    const long long llSectors = RCPartitionConfigs(1, "/dev/sda", &ullStart, &ullType);
    if (llSectors < 0) {
        VLOG(LOG_ERR, "RCPartitionConfigs(/dev/sda1) failed");
        return 0;
    }
    const unsigned long ulAvail = IsSystemPartitionResizable(llSectors)
                                      ? (unsigned long)kResizedPartitionKiB
                                      : (unsigned long)(llSectors / 2);
    if (ulAvail < (unsigned long)llRequired) {
        VLOG(LOG_ERR, "System Partition is not sufficient. (%lu < %lld)", ulAvail, llRequired);
        return 0;
    }
    return 1;
}

int UPDTDataVolumeTest(const UPDT_PATCH_VERSION *pPatch, const char *szFunc,
                       long long *pllNeededKiB)
{
    long long size = pPatch->llPackageExtractSize;
    const long long needed = size > LLONG_MAX / 2   ? LLONG_MAX
                             : size < LLONG_MIN / 2 ? LLONG_MIN
                                                    : 2 * size;
    *pllNeededKiB = needed;
    vlib::SzListHolder paths(VLIBCSzListAlloc(1024));
    if (!paths.get()) return -1;
    FS_PATH_FILTER filter = {"/volume", FS_PATH_RW};
    if (FSPathEnum(&filter, paths.ref()) != 0) {
        VLOG(LOG_ERR, "Failed to enumerate file system path, errno=%d \n", VLIBCErrGet());
        return -1;
    }
    const int nPath = paths.get()->nItem;
    int nExternal = 0;
    for (int i = 0; i < nPath; ++i) {
        const char *szPath = VLIBCSzListGet(paths.get(), i);
        VOLUME_PATH_INFO info;
        memset(&info, 0, sizeof(info));
        (void)VolumePathParse(szPath, &info);
        if (info.pathType != VOLUME_TYPE_INTERNAL) {
            ++nExternal;
            continue;
        }
        const unsigned long long ullAvailKiB = FSGetFSAvailSize(szPath) / 1024;
        if (needed < 0 || (unsigned long long)needed < ullAvailKiB) {
            VLOG(LOG_ERR, "[%s] Find [%d] internal volume, external volume count= [%d]", szFunc,
                 nPath, nExternal);
            return 0;
        }
    }
    if (nExternal == nPath) return 0;  // no internal data volume at all
    VLOG(LOG_ERR, "[%s] Find [%d] internal volume, external volume count= [%d]", szFunc, nPath,
         nExternal);
    return 1;
}
