// The factory partition's boot loader configuration. The firmware's boot
// loader reads "EFI/boot/VexaBootLoader.conf" from the factory partition;
// "GRUB_VER" beside it says which configuration that is. An update writes
// the patch's configuration there when the patch's version is newer, and
// always on old builds that predate the version file. A group update whose
// patch asks for it also copies the patch's kernel, ramdisk and grub.conf
// there. Each file is replaced whole, as on the boot partition (see
// UPDTBootReplaceFile): a cut while it is written leaves the boot loader
// the old file or the new one, never a torn one.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "boot/boot.h"
#include "common/shell.h"
#include "common/version.h"
#include "media/media.h"
#include "vexasdk.h"

namespace {

constexpr int kLastAlwaysRewrittenBuild = 15024;
// Installed version when it cannot be told: never older than a new one.
constexpr int kUnknownInstalledVersion = 9999;
// Installed version when the patch brings no configuration at all.
constexpr int kNoPatchConfigVersion = 15025;
constexpr int kAttempts = 5;

// Every file the tool writes on the factory partition, below its root.
const char *const kFactoryFiles[] = {UPDT_GRUB_VER_FILE, UPDT_FACTORY_EFI_DIR UPDT_BOOT_LOADER_CONF,
                                     "rd.gz", "zImage", UPDT_FACTORY_EFI_DIR "grub.conf"};

// The copies a run stopped by a power cut left beside those files, removed
// once the partition is unlocked.
void RemoveFactoryLeftovers()
{
    for (const char *szName : kFactoryFiles) UPDTBootRemoveLeftoverCopy(szName);
}

// The number a version file holds, when it is a valid version (1 to 99).
// 1..99, 0 when out of range, -1 when the key cannot be read.
int ReadGrubVersion(const char *szPath)
{
    char szValue[32] = "";
    if (VLIBCFileGetKeyValue(szPath, "GRUB_VERSION", szValue, sizeof(szValue), 0) <= 0) return -1;
    long version = strtol(szValue, nullptr, 10);
    return (version >= 1 && version <= 99) ? (int)version : 0;
}

// The factory side's version, read with the partition unlocked; the patch's
// version file is put there first when the partition has none. *pblLocked
// tells whether the partition was given back with its writes on the disk.
int InstalledGrubVersion(bool *pblLocked)
{
    *pblLocked = true;
    UPDTPartitionHold factory(UPDTPartitionHold::kFactory);
    if (factory.Unlock() != 0) {
        VLOG(LOG_ERR, "Failed to mount factory partition");
        return kUnknownInstalledVersion;
    }
    RemoveFactoryLeftovers();
    char szFactoryVer[128];
    (void)snprintf(szFactoryVer, sizeof(szFactoryVer), "%s/%s", VEXA_BOOT_MOUNT_POINT,
                   UPDT_GRUB_VER_FILE);

    int installed = kUnknownInstalledVersion;
    bool blRead = true;
    if (access(szFactoryVer, F_OK) != 0) {
        VLOG(LOG_ERR, "GRUB version file %s does not exist", szFactoryVer);
        if (access(UPDT_GRUB_VER_FILE, F_OK) != 0) {
            VLOG(LOG_ERR, "new GRUB version file does not exist");
            blRead = false;
        } else {
            // Whether it got there is what the read below finds out.
            (void)UPDTBootReplaceFile(UPDT_GRUB_VER_FILE, UPDT_GRUB_VER_FILE, nullptr, true);
        }
    }
    if (blRead) {
        int version = ReadGrubVersion(szFactoryVer);
        if (version < 0) VLOG(LOG_ERR, "Failed to get old GRUB version");
        if (version > 0) installed = version;
    }

    if (factory.Lock() != 0) {
        VLOG(LOG_ERR, "Failed to unlock factory partition");
        *pblLocked = false;
    }
    return installed;
}

// The patch's version, -1 when it has none that is valid.
int NewGrubVersion()
{
    if (access(UPDT_GRUB_VER_FILE, F_OK) != 0) {
        VLOG(LOG_ERR, "GRUB version file does not exist");
        return -1;
    }
    int version = ReadGrubVersion(UPDT_GRUB_VER_FILE);
    if (version < 0) VLOG(LOG_ERR, "Failed to get build number");
    return version > 0 ? version : -1;
}

// Copies the configuration into the unlocked factory partition, once the
// patch's checksum list is known to name it. 0 or -1.
int WriteBootLoaderConf()
{
    char szCmd[1024];
    char szListCopy[256];
    (void)snprintf(szListCopy, sizeof(szListCopy), "/tmp/%s.boot1", UPDT_PATCH_CKSUM_LIST);
    // The line's file lives in world-writable /tmp: it is made new before
    // the shell writes it, so a link planted there cannot redirect the write.
    int rc = -1;
    if (UPDTScratchListCreate(szListCopy, 0600) == 0)
        rc = UPDTScratchListAppend(szListCopy, UPDT_PATCH_CKSUM_LIST, UPDT_BOOT_LOADER_CONF, false,
                                   szCmd, sizeof(szCmd));
    if (rc != 0) {
        VLOG(LOG_ERR, "Failed to get checksum of %s, Error[%d]", UPDT_BOOT_LOADER_CONF, rc);
        return -1;
    }

    char szEfiDir[256];
    (void)snprintf(szEfiDir, sizeof(szEfiDir), "%s/%s", VEXA_BOOT_MOUNT_POINT, UPDT_FACTORY_EFI_DIR);
    if (UPDTFormatCommand(szCmd, sizeof(szCmd), "/bin/mkdir -p %s",
                          UPDTShellQuote(szEfiDir).c_str())) {
        (void)UPDTShellRun(szCmd);
    }
    rc = UPDTBootReplaceFile(UPDT_BOOT_LOADER_CONF, UPDT_FACTORY_EFI_DIR UPDT_BOOT_LOADER_CONF,
                             nullptr, true);
    if (rc != 0) {
        VLOG(LOG_ERR, "Failed to update GRUB, Error[%d]", rc);
        return -1;
    }
    return 0;
}

}  // namespace

int UPDTFactoryGrubUpdate(void)
{
    bool blInstalledKnown = false;
    int installed = kUnknownInstalledVersion;
    if (access(UPDT_BOOT_LOADER_CONF, F_OK) != 0) {
        VLOG(LOG_ERR, "GRUB upgrade needed file %s does not exist", UPDT_BOOT_LOADER_CONF);
        installed = kNoPatchConfigVersion;
        blInstalledKnown = true;
    }

    // Only whether the model can be read matters here: without it this is
    // no appliance the factory partition could be written on.
    char szModel[32];
    if (VEXAHwVersionGet(szModel, sizeof(szModel)) != 0) {
        VLOG(LOG_ERR, "Failed to get HW version");
        return 0;
    }

    char szBuild[1024] = "";
    if (VLIBCFileGetKeyValue(UPDT_VERSION_FILE, "buildnumber", szBuild, sizeof(szBuild), 0) <= 0) {
        VLOG(LOG_ERR, "Failed to get build number");
        return 0;
    }
    const long build = strtol(szBuild, nullptr, 10);

    if (!blInstalledKnown) {
        // The version file it may have put there may not be on the disk:
        // this attempt fails, and the next one starts from a checked
        // partition.
        bool blLocked = true;
        installed = InstalledGrubVersion(&blLocked);
        if (!blLocked) return -1;
    }
    const int newVersion = NewGrubVersion();

    UPDTPartitionHold factory(UPDTPartitionHold::kFactory);
    if (factory.Unlock() != 0) {
        VLOG(LOG_ERR, "Failed to mount factory partition");
        return -1;
    }
    RemoveFactoryLeftovers();
    int result = 0;
    if (build <= kLastAlwaysRewrittenBuild || installed < newVersion) result = WriteBootLoaderConf();
    if (factory.Lock() != 0) {
        VLOG(LOG_ERR, "Failed to unlock boot partition");
        result = -1;
    }
    return result;
}

int UPDTFactoryUpdate(void)
{
    int result = -1;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        result = UPDTFactoryGrubUpdate();
        if (result == 0) return 0;
        VLOG(LOG_INFO, "failed to update factory partition, retry %d", attempt);
    }
    return result;
}

int UPDTSpecialFactoryUpdate(void)
{
    static const struct {
        const char *szName;    // in the patch
        const char *szTarget;  // below the mount point
    } kCopies[] = {
        {"rd.gz", "rd.gz"}, {"zImage", "zImage"}, {"grub.conf", UPDT_FACTORY_EFI_DIR "grub.conf"}};

    for (int attempt = 0; attempt < 5; ++attempt) {
        UPDTPartitionHold factory(UPDTPartitionHold::kFactory);
        if (factory.Unlock() != 0) {
            VLOG(LOG_ERR, "Failed to mount factory partition");
        } else {
            RemoveFactoryLeftovers();
            bool blCopied = true;
            for (const auto &copy : kCopies) {
                if (UPDTBootReplaceFile(copy.szName, copy.szTarget, nullptr, true) != 0) {
                    VLOG(LOG_ERR, "Failed to update %s on vexaboot1", copy.szName);
                    blCopied = false;
                    break;
                }
            }
            // A failed lock: the copies may not all be on the disk.
            if (factory.Lock() != 0) {
                VLOG(LOG_ERR, "Failed to unlock factory partition");
                blCopied = false;
            }
            if (blCopied) return 0;
        }
        VLOG(LOG_INFO, "failed to specially update factory partition, retry %d", attempt);
    }
    return -1;
}
