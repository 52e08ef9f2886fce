// The patch's boot loader script: a patch for a model whose boot loader
// needs updating carries it, and the update runs it before the boot images
// are written.
#include <unistd.h>

#include "boot/boot.h"
#include "common/settings.h"
#include "common/shell.h"
#include "vexasdk.h"

namespace {

const char kUbootScript[] = "uboot_do_upd.sh";

}  // namespace

int VEXARedBootUpdCheckAndApply(void)
{
    if (access(kUbootScript, F_OK) != 0) {
        VLOG(LOG_ERR, "%s(%d): Skip bootloader update, no %s exists", __func__, __LINE__,
             kUbootScript);
        return 0;
    }
    char szCmd[1024];
    bool blFits = UPDTFormatCommand(szCmd, sizeof(szCmd),
                                    blGroupUpdate ? "/bin/sh %s -g" : "/bin/sh %s",
                                    UPDTShellQuote(kUbootScript).c_str());
    // The script's own exit code says nothing: only a shell that cannot run
    // stops the update.
    if (!blFits || UPDTShellRun(szCmd) < 0) {
        VLOG(LOG_ERR, "%s(%d):Execute %s Error", __func__, __LINE__, szCmd);
        return -1;
    }
    return 0;
}
