// The pre-update hooks: the virtual-machine cluster's preparation, the
// high-availability partner's message handler, and the key vault's rewrap
// from the legacy to the current machine key.
#include <sodium.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/exit_status.h"
#include "hooks/hooks.h"
#include "vexasdk.h"
#include "vlib_holders.h"
#include "vlibc_name.h"

namespace {

// Whether root's own directory (blDir) or root's own regular file with no
// other name stands at szPath itself; anything else is logged as found.
bool IsRootsOwn(const char *szPath, bool blDir)
{
    struct stat st;
    if (lstat(szPath, &st) != 0) {
        VLOG(LOG_ERR, "Failed to look at %s [%m]", szPath);
        return false;
    }
    const bool blKind = blDir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode) && st.st_nlink == 1;
    if (blKind && st.st_uid == 0) return true;
    VLOG(LOG_ERR, "found %s at %s (owner %u): not edited", VLIBCFileKind(&st), szPath,
         (unsigned)st.st_uid);
    return false;
}

bool HaHandlerScriptIsRoots()
{
    std::string dir(UPDT_HA_HANDLER_SCRIPT);
    dir.resize(dir.rfind('/'));
    return IsRootsOwn(dir.c_str(), true) && IsRootsOwn(UPDT_HA_HANDLER_SCRIPT, false);
}

// The "UPDT_PRE" branch of the handler script's message dispatch. On the
// node that runs it: wait until an update patch is there and this node is
// standby, then keep removing the remote-busy marker until the node is
// Online again.
const char *const kHandlerBranch[] = {
    R"L("UPDT_PRE"))L",
    R"L(log "[UPDT_PRE]")L",
    R"L({)L",
    R"L(while [ 1 ]; do)L",
    R"L(if ([ -f /user@example.com ] || [ -f /upd@te_passv.pat ]) && [ "" != "$(/bin/crm status|grep standby|grep "\<$($HA_PREFIX/sbin/vexaha --local-name)\>")" ]; then)L",
    R"L(break)L",
    R"L(fi)L",
    R"L(sleep 1)L",
    R"L(done)L",
    R"L(count=0)L",
    R"L(while [ 1 ]; do)L",
    R"L(if [ -f /tmp/ha/ha_remote_busy ]; then)L",
    R"L(/bin/rm /tmp/ha/ha_remote_busy)L",
    R"L(fi)L",
    R"L(if [ $count -ge 10 ]; then)L",
    R"L(if [ "" != "$(/bin/crm status|grep Online|grep "\<$($HA_PREFIX/sbin/vexaha --local-name)\>")" ]; then)L",
    R"L(break)L",
    R"L(fi)L",
    R"L(count=0)L",
    R"L(else)L",
    R"L(count=$(( count + 1 )))L",
    R"L(sleep 1)L",
    R"L(fi)L",
    R"L(done)L",
    R"L(}&)L",
    R"L(;;)L",
};
static_assert(sizeof(kHandlerBranch) / sizeof(kHandlerBranch[0]) == 26, "the branch has 26 lines");

// The packages' private copies of the PKI library, which read the vault with
// the legacy key; removed once the vault is rewrapped.
const char *const kPkiLibraryCopies[] = {
    "/var/packages/BoxRunner/target/lib/libvexapki.so",
    "/var/packages/BoxRunner/target/lib/libvexapki.so.6",
    "/var/packages/GuestHost/target/lib/libvexapki.so",
    "/var/packages/GuestHost/target/lib/libvexapki.so.6",
    "/var/packages/PostHaven-Server/target/lib/libvexapki.so",
    "/var/packages/PostHaven-Server/target/lib/libvexapki.so.6",
    "/var/packages/SwiftLane/target/lib/libvexapki.so",
    "/var/packages/SwiftLane/target/lib/libvexapki.so.6",
};

enum class ControlRead { kFirstWord, kFirstLine };

// Runs the control program with szOption (no shell) and keeps the first word
// or the first line (without its line feed) of its output in szBuf. The
// reader is closed before returning. false when it cannot run or prints
// nothing to keep.
bool ReadControlOutput(const char *szOption, ControlRead what, char *szBuf, int cbBuf)
{
    szBuf[0] = '\0';
    FILE *fp = VLIBCPopen(UPDT_HA_CONTROL, "r", szOption, (char *)nullptr);
    if (!fp) return false;
    char szText[1024] = {};
    bool blRead;
    if (what == ControlRead::kFirstWord) {
        // The first word wherever it starts, blank lines before it included.
        blRead = fscanf(fp, "%1023s", szText) == 1;
    } else {
        blRead = VLIBCProcFgets(szText, sizeof(szText), fp) != nullptr;
        // The line feed ends the line; kept, it would be part of the host
        // name in the copy's target.
        szText[strcspn(szText, "\n")] = '\0';
    }
    (void)VLIBCPclose(fp);
    if (!blRead) return false;
    snprintf(szBuf, (size_t)cbBuf, "%s", szText);
    return szBuf[0] != '\0';
}

std::string BuildSedExpression()
{
    std::string expr = "/\"STRUCT  \")/ i ";
    bool blFirst = true;
    for (const char *szLine : kHandlerBranch) {
        if (!blFirst) expr += "\\n";
        blFirst = false;
        for (const char *p = szLine; *p; ++p) {
            if (*p == '\\') expr += '\\';
            expr += *p;
        }
    }
    return expr;
}

}  // namespace

int UPDTPreHookClusterPrepare(void)
{
    if (!CCCIsRunning()) return 0;
    return UPDTClusterPrepareExitCode(CCCHostUpgradePrepare());
}

const char *UPDTHaHandlerSedExpression(void)
{
    static const std::string expr = BuildSedExpression();
    return expr.c_str();
}

int UPDTPreHookHaUpdateHandler(void)
{
    if (!HAIsRunning() || !VEXAHAIsActive() || access(UPDT_HA_TWINNODE_MARKER, F_OK) == 0) return 0;

    char szStatus[1024];
    if (!ReadControlOutput("--status", ControlRead::kFirstWord, szStatus, sizeof(szStatus))) {
        VLOG(LOG_ERR, "Failed to get HA status");
        return -1;
    }
    if (strcmp(szStatus, "healthy") != 0) {
        VLOG(LOG_ERR, "HA is not healthy(%s), skip run pre hook", szStatus);
        return 0;
    }
    char szRemoteName[1024];
    if (!ReadControlOutput("--remote-name", ControlRead::kFirstWord, szRemoteName,
                           sizeof(szRemoteName))) {
        VLOG(LOG_ERR, "Failed to get remote host name");
        return -1;
    }
    char szRemoteIp[1024];
    if (!ReadControlOutput("--remote-drbdip", ControlRead::kFirstLine, szRemoteIp,
                           sizeof(szRemoteIp))) {
        VLOG(LOG_ERR, "Failed to get remote drbd ip");
        return -1;
    }

    // The script lies in /tmp: sed would read through a link planted there
    // and rsync would send what it names to the partner. Only root's own
    // regular file in root's own directory is edited and sent.
    if (!HaHandlerScriptIsRoots()) {
        VLOG(LOG_ERR, "Refusing to edit %s: not a regular file of root in a directory of root",
             UPDT_HA_HANDLER_SCRIPT);
        return -1;
    }
    if (VLIBCExec("/bin/sed", "-i", UPDTHaHandlerSedExpression(), UPDT_HA_HANDLER_SCRIPT, nullptr) <
        0) {
        VLOG(LOG_ERR, "Failed to sed file: %s", UPDT_HA_HANDLER_SCRIPT);
        return -1;
    }

    // A target cut at the buffer's end would name another module or a local
    // path: it is never used.
    char szTarget[1024];
    int cch = snprintf(szTarget, sizeof(szTarget), "root@%s::vexaha_root", szRemoteIp);
    if (cch < 0 || (size_t)cch >= sizeof(szTarget) ||
        VLIBCExecl("/usr/bin/rsync", VLIB_EXEC_FLAGS_STD, "--port=874", "-ltsRcp",
                   "--password-file=" UPDT_HA_RSYNC_PASSWORD_FILE, UPDT_HA_HANDLER_SCRIPT, szTarget,
                   (char *)nullptr) != 0) {
        VLOG(LOG_ERR, "Failed to sync the updated handle ais file to remote");
        return -1;
    }

    char szNode[1024];
    char szMesg[1024];
    // A node name cut short would send the message to another node.
    int cchNode = snprintf(szNode, sizeof(szNode), "--node=%s", szRemoteName);
    snprintf(szMesg, sizeof(szMesg), "--mesg=%s", UPDT_HA_MESSAGE);
    if (cchNode < 0 || (size_t)cchNode >= sizeof(szNode) ||
        VLIBCExec("/bin/crm_node", szNode, szMesg, nullptr, nullptr) < 0) {
        VLOG(LOG_ERR, "Failed to send ais to remote");
        return -1;
    }
    return 0;
}

int UpdateVexaPKIVaultKey(void)
{
    if (sodium_init() < 0) return -1;
    if (!VEXAVaultOpen()) {
        VLOG(LOG_ERR, "UpdateVexaPKIVaultKey fail (open)");
        return -1;
    }

    int result = -1;
    if (VEXAVaultIsCurrent()) {
        VLOG(LOG_ERR, "new vault, skip update");
        result = 0;
    } else {
        // The key material in the clear: guarded memory, wiped when freed.
        vlib::SodiumBufferHolder plain(VEXA_VAULT_DATA_SIZE);
        if (!plain.get() || !VEXAVaultLoadLegacy(plain.get(), plain.size())) {
            VLOG(LOG_ERR, "UpdateVexaPKIVaultKey fail (load)");
        } else if (!VEXAVaultFlush(plain.get(), plain.size())) {
            VLOG(LOG_ERR, "UpdateVexaPKIVaultKey fail (flush)");
        } else {
            for (const char *szPath : kPkiLibraryCopies) (void)unlink(szPath);
            result = 0;
        }
    }

    if (!VEXAVaultClose()) VLOG(LOG_ERR, "UpdateVexaPKIVaultKey fail (close)");
    return result;
}
