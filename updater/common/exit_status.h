// The tool's exit statuses: the one named set that every run mode returns and
// that the manual page's EXIT STATUS table documents. The whole update also
// writes the negated status into its last progress record.
#ifndef UPDATER_COMMON_EXIT_STATUS_H
#define UPDATER_COMMON_EXIT_STATUS_H

// One line per status: X(name, value, whole). "whole" is true for the
// statuses of the whole update (the manual page's "Whole update" list), false
// for those only another mode returns. Several modes share a status (3, 5,
// 6 to 13, 20, 21, 255); the comment names the cause.
#define UPDT_EXIT_STATUS_LIST(X)                                                              \
    X(UPDT_EXIT_OK, 0, true)                /* completed */                                   \
    X(UPDT_ERR_START_DIR, 1, true)          /* the starting directory cannot be opened */     \
    X(UPDT_ERR_RETURN_DIR, 2, true)         /* the return to the starting directory failed */ \
    X(UPDT_ERR_PATCH_DIR, 3, true)          /* the patch directory cannot be entered */       \
    X(UPDT_ERR_MOUNT_ROOT, 5, true)         /* the disk's system partition cannot be mounted */ \
    X(UPDT_ERR_SYS_VERSION, 6, true)        /* system VERSION unreadable or invalid */        \
    X(UPDT_ERR_PATCH_VERSION, 7, true)      /* patch VERSION absent, unreadable, incomplete or invalid */ \
    X(UPDT_ERR_SYS_UNIQUE, 8, true)         /* "unique" missing from the system's vexainfo.conf */ \
    X(UPDT_ERR_PATCH_UNIQUE, 9, true)       /* "unique" missing from the patch VERSION */     \
    X(UPDT_ERR_BUILD_NOT_NEWER, 10, true)   /* patch build not newer than the installed build */ \
    X(UPDT_ERR_MODEL_MISMATCH, 12, true)    /* the patch was built for another model */       \
    X(UPDT_ERR_MAJOR_TOO_OLD, 13, true)     /* system or patch major version below 2 */       \
    X(UPDT_ERR_BACKUP, 15, true)            /* current boot images cannot be saved */         \
    X(UPDT_ERR_NO_SPACE, 16, true)          /* system partition or data volumes too small */  \
    X(UPDT_ERR_INSTALL, 16, true)           /* new boot images cannot be written */           \
    X(UPDT_ERR_BOOT_TABLE, 19, true)        /* boot loader script or boot image table */      \
    X(UPDT_ERR_NEED_STEP_RELEASE, 20, true) /* an intermediate release must be installed first */ \
    X(UPDT_ERR_FLASH, 21, true)             /* boot partition, verification, factory, BIOS */ \
    X(UPDT_ERR_STAGING, 26, true)           /* the root archive cannot be staged */           \
    X(UPDT_ERR_CCC_UNHEALTHY, 56, true)     /* cluster not ready for an incompatible upgrade */ \
    X(UPDT_ERR_CCC_PREPARE, 57, true)       /* the cluster's prepare step failed */           \
    X(UPDT_ERR_CCC_VM_RUNNING, 58, true)    /* a virtual machine of the cluster still runs */ \
    X(UPDT_ERR_MIGRATION, 61, true)         /* system-migration backup failed on a dual-head model */ \
    X(UPDT_EXIT_PRECHECK_REASON, 62, false) /* -p: the reason file says why, or what to know */ \
    X(UPDT_EXIT_FAILURE, -1, true)          /* shows as 255: bad command line, and other modes' refusals */

// Plain int constants, so that they mix with the int results they are
// returned as and compared with.
#define UPDT_EXIT_STATUS_CONSTANT(name, value, whole) inline constexpr int name = (value);
UPDT_EXIT_STATUS_LIST(UPDT_EXIT_STATUS_CONSTANT)
#undef UPDT_EXIT_STATUS_CONSTANT

#endif  // UPDATER_COMMON_EXIT_STATUS_H
