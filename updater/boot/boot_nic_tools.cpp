// The archives of NIC tools that older releases kept on the boot partition:
// nothing reads them any more, and a tight boot partition needs the room.
#include "boot/boot.h"

namespace {

const char *const kOldNicTools[] = {"i211Tools.tgz", "i211-tools.txz",
                                    "realtek-r8168-pg-tools.txz"};

}  // namespace

int UPDTRemoveOldNicTools(void)
{
    for (const char *szName : kOldNicTools) {
        int ret = UPDTBootRemoveFile(szName);
        if (ret < 0) return ret;
    }
    return 0;
}
