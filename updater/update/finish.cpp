// Finishing work that depends on the build being replaced: the database dump
// that very old systems need before their database is upgraded, and taking
// the update's reason off the package services after a failed update on the
// one build that set it.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/version.h"
#include "update/update.h"
#include "vexasdk.h"
#include "vlib_holders.h"

namespace {

constexpr char kPgdumpScript[] = "/tmp/.@DDPGDUMP.sh";
// The reason the update puts in the package services' runtime "custom" list.
constexpr char kUpgradeReason[] = "orvane-upgrade";
constexpr long kLastBuildNeedingDump = 5873;
constexpr const char kResetReasonBuild[] = "7135";

// The dump script, byte for byte: every line ends with a blank before its
// line feed.
constexpr const char kDumpScript[] =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/vexa/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/vexa/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/vexa/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";
static_assert(sizeof(kDumpScript) - 1 == 431, "the dump script is 431 bytes");

// Writes the script into a file of its own: /tmp is world-writable and the
// script runs as root, so whatever stands at its path (someone's script, a
// link) is removed and the file is created new, never opened through a link.
// 0, or -1 with errno set.
int WriteDumpScript()
{
    vlib::FdHolder fd(VLIBCFileCreateFresh(kPgdumpScript));
    if (fd.get() < 0 || fchmod(fd.get(), 0700) != 0) return -1;
    const char *p = kDumpScript;
    size_t cbLeft = sizeof(kDumpScript) - 1;
    while (cbLeft > 0) {
        ssize_t cb = VLIBCProcWrite(fd.get(), p, cbLeft);
        if (cb <= 0) return -1;
        p += cb;
        cbLeft -= (size_t)cb;
    }
    return close(fd.release()) == 0 ? 0 : -1;
}

// 0 when the dump ran and succeeded.
int RunDump()
{
    char szBuild[256] = "";
    if (VLIBCFileGetKeyValue(UPDT_VERSION_FILE, "buildnumber", szBuild, sizeof(szBuild), 0) <= 0) {
        VLOG(LOG_ERR, "Failed to get build number");
        return -1;
    }
    // Leading digits only: a build that is no number counts as 0, an old one.
    if (strtol(szBuild, nullptr, 10) > kLastBuildNeedingDump) {
        // Not followed if it is a link; a plant there is logged.
        (void)VLIBCFileClearName(kPgdumpScript);
        return 0;
    }

    if (WriteDumpScript() != 0) {
        VLOG(LOG_ERR, "failed to create script for upgrading PostgreSQL [%m]");
        return -1;
    }
    if (access(kPgdumpScript, F_OK) == 0 &&
        VLIBCExec("/bin/sh", kPgdumpScript, nullptr, nullptr, nullptr) == 0) {
        (void)unlink(kPgdumpScript);
        return 0;
    }
    VLOG(LOG_ERR, "failed to dump database" VLIB_ERR_FMT, VLIB_ERR_ARGS);
    return -1;
}

}  // namespace

void UPDTDumpPgsql(void)
{
    if (RunDump() == 0) return;
    (void)unlink(kPgdumpScript);
    VLOG(LOG_ERR, "Failed to dump pgsql database.");
}

void UPDTResetServiceReason(void)
{
    char szBuild[16] = "";
    (void)VLIBCFileGetKeyValue(UPDT_VERSION_FILE, "buildnumber", szBuild, sizeof(szBuild), 0);
    VLOG(LOG_ERR, "Start reset reason for v.%s ", szBuild);

    vlib::SzListHolder services(VLIBCSzListAlloc(1024));
    vlib::SzListHolder reasons(VLIBCSzListAlloc(1024));
    if (!services.get() || !reasons.get()) {
        VLOG(LOG_ERR, "Failed to alloc list " VLIB_ERR_FMT, VLIB_ERR_ARGS);
        return;
    }
    if (VEXAServiceEnum(services.ref()) != 0) {
        VLOG(LOG_ERR, "Failed to enum service " VLIB_ERR_FMT, VLIB_ERR_ARGS);
        return;
    }

    for (int i = 0; i < services.get()->nItem; ++i) {
        const char *szService = VLIBCSzListGet(services.get(), i);
        if (!szService || !*szService || !VEXAServiceIsPackage(szService)) continue;

        VLIBCSzListClear(reasons.get());
        if (VEXAServiceCfgConfigInfoGet(szService, VEXA_SERVICE_INFO_CUSTOM, reasons.ref()) != 0) {
            VLOG(LOG_ERR, "Failed to get info of %s " VLIB_ERR_FMT, szService, VLIB_ERR_ARGS);
            continue;
        }
        int idx = VLIBCSzListFind(reasons.get(), kUpgradeReason);
        if (idx < 0) continue;
        if (!VLIBCSzListRemove(reasons.get(), idx) ||
            VEXAServiceCfgConfigInfoSet(szService, VEXA_SERVICE_INFO_CUSTOM, reasons.get()) != 0) {
            VLOG(LOG_ERR, "Failed to reset %s " VLIB_ERR_FMT, szService, VLIB_ERR_ARGS);
        }
    }
}

void UPDTResetServiceReasonOnFailure(void)
{
    char szBuild[16] = "";
    if (VLIBCFileGetKeyValue(UPDT_VERSION_FILE, "buildnumber", szBuild, sizeof(szBuild), 0) <= 0) {
        VLOG(LOG_ERR, "Failed to get build number " VLIB_ERR_FMT, VLIB_ERR_ARGS);
        return;
    }
    if (strcmp(szBuild, kResetReasonBuild) == 0) {
        UPDTResetServiceReason();
    } else {
        VLOG(LOG_ERR, "No need to reset reason for v.%s ", szBuild);
    }
}
