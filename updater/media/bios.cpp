// Flashing the BIOS from the patch. The flash utility shipped in the patch
// needs physical memory access, which the tool provides with the phy_alloc
// driver and two device nodes; the driver is unloaded again on every path.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "common/shell.h"
#include "media/media.h"
#include "vexasdk.h"
#include "vlib_holders.h"

namespace {

constexpr const char kModelPrebuiltDriver[] = "KX410+";
constexpr const char kModelVersionCheck[] = "KX210+";
constexpr const char kPrebuiltKernel[] = "3.10.35";
// KX210+ BIOS versions up to this one need no flash.
constexpr int kLastCurrentBiosVersion = 15;

struct DeviceNode {
    const char *szPath;
    unsigned int major;
    unsigned int minor;
};
const DeviceNode kMemNode = {"/dev/mem", 1, 1};
const DeviceNode kPhyAllocNode = {"/dev/phy_alloc", 231, 0};

// A character device node with mode 0640; one that exists is accepted.
bool MakeNode(const DeviceNode &node)
{
    if (mknod(node.szPath, S_IFCHR | 0640, makedev(node.major, node.minor)) == 0) return true;
    return errno == EEXIST;
}

// Steps of the update between the image check and the unload; the caller
// unloads the driver whatever this returns.
int FlashSteps(const char *szRelease)
{
    if (access(UPDT_BIOS_IMAGE, F_OK) != 0) {
        VLOG(LOG_ERR, "No image provided, skip BIOS updating. System updating sequence continue...\n");
        return 0;
    }

    char szModel[32];
    if (VEXAHwVersionGet(szModel, sizeof(szModel)) != 0) {
        VLOG(LOG_ERR, "Failed to get model");
        return -1;
    }
    if (!szRelease) {
        VLOG(LOG_ERR, "fail to get architecture type");
        return -1;
    }

    char szCwd[4096];
    if (!getcwd(szCwd, sizeof(szCwd))) {
        VLOG(LOG_ERR, "fail to get current directory, errno = %d", errno);
        return -1;
    }
    char szModule[4096];
    (void)snprintf(szModule, sizeof(szModule), "/lib/modules/%s", UPDT_BIOS_DRIVER);

    if (access(szModule, F_OK) != 0 && strstr(szRelease, kPrebuiltKernel) &&
        strcmp(szModel, kModelPrebuiltDriver) == 0) {
        VLOG(LOG_ERR, "Can't find correct driver, insert prebuilt phy_alloc");
        char szPrebuilt[4096];
        int cch = snprintf(szPrebuilt, sizeof(szPrebuilt), "%s/%s", szCwd, UPDT_BIOS_PREBUILT_DRIVER);
        if (cch < 0 || (size_t)cch >= sizeof(szPrebuilt) ||
            VLIBCExec("/bin/cp", szPrebuilt, szModule, nullptr, nullptr) != 0) {
            VLOG(LOG_ERR, "driver \"%s\" module copy fail", szPrebuilt);
            return -1;
        }
    }

    if (strcmp(szModel, kModelVersionCheck) == 0 && UPDTBiosVersionGet() > 0) {
        // Read once more right before deciding; an unreadable version means
        // flashing, as when the first read failed.
        int version = UPDTBiosVersionGet();
        if (version > 0 && version <= kLastCurrentBiosVersion) {
            VLOG(LOG_ERR, "bios upgrade not require\n");
            return 0;
        }
    }

    if (access(UPDT_BIOS_FLASH_CONF, F_OK) != 0 || access(UPDT_BIOS_FLASH_TOOL, F_OK) != 0 ||
        access(szModule, F_OK) != 0) {
        VLOG(LOG_ERR, "Bios upgrade needed file not exist, skip BIOS updating");
        return -1;
    }

    if (!MakeNode(kMemNode)) {
        VLOG(LOG_ERR, "fail to mknod /dev/mem, errno=%d", errno);
        return -1;
    }
    if (!MakeNode(kPhyAllocNode)) {
        VLOG(LOG_ERR, "fail to mknod /dev/phy_alloc, errno=%d", errno);
        return -1;
    }

    if (VLIBCExec("/sbin/insmod", szModule, nullptr, nullptr, nullptr) != 0) {
        VLOG(LOG_ERR, "insert module failed!");
        return -1;
    }

    char szCmd[4096];
    std::string tool = std::string("./") + UPDT_BIOS_FLASH_TOOL;
    int rc = -1;
    if (UPDTFormatCommand(szCmd, sizeof(szCmd), "%s %s -BIOS -ALL -N",
                          UPDTShellQuote(tool.c_str()).c_str(),
                          UPDTShellQuote(UPDT_BIOS_IMAGE).c_str())) {
        rc = UPDTShellRun(szCmd);
    }
    // 4 is the utility's "flashed, reboot needed": also a success.
    if (rc != 0 && rc != 4) {
        VLIBC_ERR_SET(VLIB_ERR_CHILD);
        VLOG(LOG_ERR, "%s failed! %d", szCmd, rc);
        return -1;
    }
    return 0;
}

}  // namespace

int UPDTBiosVersionGet(void)
{
    vlib::FileHolder file(fopen(UPDT_BIOS_VERSION_FILE, "re"));
    if (!file.get()) {
        VLOG(LOG_ERR, "no BIOS version file\n");
        return -1;
    }
    // Zeroed, so a line shorter than four characters reads as 0.
    char szLine[16] = {};
    if (!VLIBCProcFgets(szLine, sizeof(szLine), file.get())) {
        VLOG(LOG_ERR, "can't read BIOS version\n");
        return -1;
    }
    long version = strtol(szLine + 3, nullptr, 10);
    if (version > 100 || version < 0) {
        VLOG(LOG_ERR, "BIOS version wrong\n");
        return -1;
    }
    return (int)version;
}

int UPDTBiosUpdateOnRelease(const char *szRelease)
{
    int result = FlashSteps(szRelease);
    (void)VLIBCExec("/sbin/rmmod", UPDT_BIOS_DRIVER_NAME, nullptr, nullptr, nullptr);
    return result;
}

int UPDTBiosUpdate(void)
{
    struct utsname name;
    return UPDTBiosUpdateOnRelease(uname(&name) == 0 ? name.release : nullptr);
}
