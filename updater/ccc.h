// Cluster compatibility: whether this host takes part in a virtual-machine
// cluster run by the GuestHost package, whether the new build stays
// compatible with that cluster, and the cluster's preparation for an
// incompatible upgrade and its rollback. The cluster itself is known only to
// the GuestHost tools; these operations run them and read their exit
// statuses.
#ifndef UPDATER_CCC_H
#define UPDATER_CCC_H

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

#endif  // UPDATER_CCC_H
