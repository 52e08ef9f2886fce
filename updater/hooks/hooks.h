// Update hooks: the pre-update and post-update hook tables, their dispatcher
// (the -k modes) and the hook actions (the cluster, the high-availability
// handler, the key vault). Each hook runs in a child process of its own; its
// action's return value is the child's exit code.
#ifndef UPDATER_HOOKS_HOOKS_H
#define UPDATER_HOOKS_HOOKS_H

// The cluster outcomes share their exit codes (UPDT_ERR_CCC_*) with the
// update sequence.
#include "common/exit_status.h"

// ---- dispatcher ----

#define UPDT_HOOK_SOFT 1  // a failure is logged and the run goes on
#define UPDT_HOOK_HARD 2  // a failing pre-hook stops the update with its exit code

#define UPDT_HOOK_KIND_POST 0  // UPDTHookRun: the post-hook table
#define UPDT_HOOK_KIND_PRE 1   // UPDTHookRun: the pre-hook table; any other kind: post

typedef int (*UPDT_HOOK_ACTION)(void);

// One hook. A table ends with an entry whose action is null.
struct UPDT_HOOK_ENTRY {
    unsigned int version;       // last build the hook applies to; 0: every build
    UPDT_HOOK_ACTION pfnAction; // the work; its result is the child's exit code
    int type;                   // UPDT_HOOK_SOFT or UPDT_HOOK_HARD
};

extern const UPDT_HOOK_ENTRY gPreHookTable[];
extern const UPDT_HOOK_ENTRY gPostHookTable[];

// The -k modes: runs the pre-hook table (kind UPDT_HOOK_KIND_PRE) or the
// post-hook table for the running build ("buildnumber" of
// "/etc.defaults/VERSION"; 0 when unreadable, so every hook applies).
// Pre: 0, or the exit code of the first hard hook that failed (later hooks
// do not run). Post: always 0.
int UPDTHookRun(int kind);
// UPDTHookRun on a given table and build number.
int UPDTHookRunTable(const UPDT_HOOK_ENTRY *pTable, int kind, unsigned int build);
// Runs the entry's action unless the system is newer than the hook (version
// below build, compared unsigned). 0 when skipped or successful, the action's
// exit code otherwise, -1 for a null entry.
int UPDTHookExecute(const UPDT_HOOK_ENTRY *pEntry, unsigned int build);
// Runs pfnAction in a child whose standard streams are on "/dev/null". The
// child's exit code (0..255), or -1 when no child could be started, it
// cannot be waited for, or it was ended by a signal (it never finished).
int UPDTHookFork(UPDT_HOOK_ACTION pfnAction);

// ---- pre-update hooks ----

#define UPDT_HA_CONTROL "/usr/vexa/vexaha/sbin/vexaha"
#define UPDT_HA_TWINNODE_MARKER "/var/packages/TwinNode/INFO"
#define UPDT_HA_HANDLER_SCRIPT "/tmp/ha/handle_ais.sh"
#define UPDT_HA_RSYNC_PASSWORD_FILE "/usr/vexa/vexaha/etc/confsync/rsync.pw"
#define UPDT_HA_MESSAGE "UPDT_PRE"

// Prepares a virtual-machine cluster for the update: 0 (no cluster, or
// prepared), 56, 57 or 58.
int UPDTPreHookClusterPrepare(void);
// On the active node of a healthy high-availability pair: teaches the
// handler script the "UPDT_PRE" message, copies it to the partner and sends
// the partner that message. 0 (done or skipped) or -1.
int UPDTPreHookHaUpdateHandler(void);
// The sed expression that inserts the "UPDT_PRE" branch before every line of
// the handler script containing "STRUCT  \")".
const char *UPDTHaHandlerSedExpression(void);
// Rewraps the key vault from the legacy to the current machine key and then
// removes the packages' private copies of the PKI library. 0 or -1.
int UpdateVexaPKIVaultKey(void);

// ---- post-update hook ----

// Rolls back the cluster preparation: 0 (no cluster, or rolled back) or -1.
int UPDTPostHookClusterRollback(void);

// ---- cluster compatibility ----

// Whether this host takes part in a virtual-machine
// cluster run by the GuestHost package, whether the new build stays
// compatible with that cluster, and the cluster's preparation for an
// incompatible upgrade and its rollback. The cluster itself is known only to
// the GuestHost tools; these operations run them and read their exit
// statuses.

#define CCC_INFO_FILE "/usr/vexa/etc/ccc/cccinfo.conf"
#define CCC_INCOMPATIBLE_UPGRADING_MARKER "/usr/vexa/etc/ccc/incompatible.upgrading"
#define CCC_FORCE_INCOMPATIBLE_MARKER "/tmp/.ccc.force.incompatible.upgrade"
#define CCC_COMPATIBILITY_OVERRIDE_FILE "/tmp/ccc.compatibility.record.overwrite.qc"
#define CCC_TOOL "/var/packages/GuestHost/target/bin/vexaccctool"
#define CCC_UPGRADE_PREPARE_SYSTEM "/usr/vexa/bin/vexacccupgradeprepare"
#define CCC_UPGRADE_PREPARE_PACKAGE "/var/packages/GuestHost/target/bin/vexacccupgradeprepare"
#define CCC_GUEST_TOOL "/var/packages/GuestHost/target/bin/vexacccguest"

// Built-in compatibility numbers: the oldest build (and, at that build, the
// oldest small fix) this release's cluster members can run beside.
#define CCC_VERNUM_COMPATIBLE 23527
#define CCC_CRITNUM_COMPATIBLE 0

// 1 when "runccc" is "yes" in CCC_INFO_FILE, else 0. Run with root's
// effective ids (restored afterwards).
int CCCIsRunning(void);
// 1 when the cluster is already in an incompatible upgrade (its marker
// exists), else 0. Run with root's effective ids (restored afterwards).
int CCCIsIncompatibleUpgrading(void);
// The running system's build and small-fix numbers ("/etc.defaults/VERSION";
// a missing key counts as 0). 0, or -1 when the build number cannot be read.
int CCCGetLocalVersion(int *pBuild, int *pSmallFix);
// The compatibility numbers: the built-in ones, or both values of the
// override file when it is a regular file holding both keys. Always 0.
int CCCGetCompatibleVersion(int *pVernum, int *pCritnum);
// 0 compatible, 2 incompatible, 1 the local build number was unreadable.
int CCCCompareVersion(void);
// 0 go ahead, 1 cluster not healthy, 2 virtual machines still running,
// -1 check failed.
int CCCHostUpgradeHardCheck(void);
// 0 nothing to say, 1 the host will be incompatible with its cluster after
// the update, -1 check failed.
int CCCHostUpgradeSoftCheck(void);
// 0 done, 1 the cluster was already in an incompatible upgrade, 4 no prepare
// program or running it failed, -1 a check failed, otherwise the prepare
// program's positive exit status.
int CCCHostUpgradePrepare(void);
// 0 done, -1 the cluster tool is missing or could not be run.
int CCCUpgradePrepareRollback(void);
// Maps a result of CCCHostUpgradePrepare to the exit status that the
// pre-update hook and the whole update give it: 0 and 1 give 0, 2 gives 56,
// 3 gives 58, anything else 57.
int UPDTClusterPrepareExitCode(int prepareResult);

#endif  // UPDATER_HOOKS_HOOKS_H
