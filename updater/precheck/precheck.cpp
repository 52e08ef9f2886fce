// Compatibility precheck (-p): finds what on this appliance blocks the update
// or deserves a warning, and leaves one localized explanation in the reason
// file for the user interface. The texts are the patch's (its strings file);
// the tool only picks keys, fills the two templates and wraps the texts in
// the small HTML fragments the user interface shows.
#include <libgen.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/exit_status.h"
#include "common/settings.h"
#include "common/version.h"
#include "hooks/hooks.h"
#include "precheck/precheck.h"
#include "update/update.h"
#include "vexasdk.h"
#include "vlib_holders.h"
#include "vlibc_name.h"

namespace {

constexpr const char kReasonFile[] = UPDT_REASON_FILE;
constexpr const char kSkipDrMarker[] = "/tmp/.skip_dr_upgrade_check";
constexpr const char kPackageTool[] = "/usr/vexa/bin/vexapkg";
constexpr const char kCellBookInfo[] = "/var/packages/CellBook/INFO";
constexpr const char kDriftShareInfo[] = "/var/packages/DriftShare/INFO";

constexpr unsigned long long kLunVolumeFreeLimit = 104857600ull;
constexpr int kLdapBuildLimit = 15016;

constexpr int kCbReason = 8192;
constexpr int kCbText = 512;
constexpr int kCbPackageSection = 8192;
constexpr int kCbSection = 512;
constexpr int kCbRelease = 128;
constexpr int kCbItem = 1024;
constexpr int kCbItems = 2048;
constexpr int kCbPath = 4096;
constexpr int kCbQuireVersion = 32;

struct Package {
    const char *szId;
    const char *szDisplayName;
};

const Package kIncompatiblePackages[] = {
    {"MarvelCrate", "MarvelCrate"},
    {"yNimbus", "yNimbus"},
    {"Tokenmgr", "Tokenmgr"},
};

const Package kNeverSupportedPackages[] = {
    {"PhoneRelay", "PhoneRelay"},  {"TrafficSplit", "TrafficSplit"},
    {"EpochSave", "Epoch Save"},   {"SkyVaultBackup", "SkyVault Backup"},
    {"GateWarden", "Gate Warden"},
};

const char *const kHighAvailabilityPackages[] = {"GuestHost", "SiteRescue", "PostHaven-Server",
                                                 "VastStore"};

// Bounded formatting into a fixed buffer, cut at its end: texts of the
// patch are as long as their writers made them, the buffers are not.
__attribute__((format(printf, 3, 4))) void FormatCut(char *szBuf, size_t cbBuf,
                                                     const char *szFormat, ...)
{
    va_list ap;
    va_start(ap, szFormat);
    (void)vsnprintf(szBuf, cbBuf, szFormat, ap);
    va_end(ap);
}

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};
using CharPtr = std::unique_ptr<char, FreeDeleter>;

// A language code names one directory under "texts": anything that would
// lead the strings path elsewhere is not a language.
bool IsLanguageName(const char *szLanguage)
{
    return szLanguage[0] != '\0' && strchr(szLanguage, '/') == nullptr &&
           strcmp(szLanguage, ".") != 0 && strcmp(szLanguage, "..") != 0;
}

// One text of the strings file into szBuf; a missing or unreadable key
// leaves it empty (the finding is reported with what there is).
void ReadText(const char *szStrings, const char *szKey, char *szBuf, int cbBuf)
{
    szBuf[0] = '\0';
    if (VLIBCFileGetKeyValue(szStrings, szKey, szBuf, cbBuf, 0) <= 0) {
        szBuf[0] = '\0';
        VLOG(LOG_ERR, "Failed to find key " VLIB_ERR_FMT, VLIB_ERR_ARGS);
    }
}

void SetReasonKey(const char *szKey, const char *szValue)
{
    if (VLIBCFileSetKeyValue(kReasonFile, szKey, szValue, nullptr) < 0)
        VLOG(LOG_ERR, "Failed to set key value " VLIB_ERR_FMT, VLIB_ERR_ARGS);
}

// The reason file's two keys; the reason kept on one line.
void WriteReason(const char *szCanContinue, const char *szReason)
{
    SetReasonKey("can_continue", szCanContinue);
    std::string line(szReason);
    UPDTReasonOneLine(&line[0]);
    SetReasonKey("reason", line.c_str());
}

void WriteHardFinding(const char *szReason)
{
    WriteReason("no", szReason);
}

// A hard finding that is one text of the strings file, as its own line.
void WriteHardFindingText(const char *szStrings, const char *szKey)
{
    char szDesc[kCbText];
    ReadText(szStrings, szKey, szDesc, sizeof(szDesc));
    char szReason[kCbText];
    FormatCut(szReason, sizeof(szReason), "%s<br>", szDesc);
    WriteHardFinding(szReason);
}

// 1 when the file is a regular file with at least one section header, 0 when
// not, -1 when no list could be had for the test.
int HasLunSection(const char *szPath)
{
    vlib::SzListHolder sections(VLIBCSzListAlloc(1024));
    if (!sections.get()) {
        VLOG(LOG_ERR, "Failed to allocate memory for list. " VLIB_ERR_FMT, VLIB_ERR_ARGS);
        return -1;
    }
    if (!VLIBCFileIsRegular(szPath)) return 0;
    // A file that cannot be read to its end may hold LUNs after all: the
    // check cannot tell, and the update is not let through on a guess.
    int count = VLIBCFileEnumSection(szPath, sections.ref());
    if (count < 0) {
        VLOG(LOG_ERR, "Failed to read the sections of %s " VLIB_ERR_FMT, szPath, VLIB_ERR_ARGS);
        return -1;
    }
    return count > 0 ? 1 : 0;
}

// Hard finding: block-storage LUNs on a volume too full for the update.
// 1 hit (reason written), 0 nothing found, -1 the test could not run.
int CheckLunVolumes(const char *szStrings)
{
    VOLUME_INFO *pVolumes = VolumeMountVolAllEnum(0, VOLUME_TYPE_INTERNAL | VOLUME_TYPE_EUNIT, 0);
    if (!pVolumes) return 0;
    std::unique_ptr<VOLUME_INFO, void (*)(VOLUME_INFO *)> holder(pVolumes, VolumeInfoListFree);

    for (const VOLUME_INFO *pVol = pVolumes; pVol; pVol = pVol->pNext) {
        if (FSGetFSAvailSize(pVol->szMountPath) > kLunVolumeFreeLimit) continue;

        char szConf[kCbPath];
        FormatCut(szConf, sizeof(szConf), "%s/@iSCSITrg/iscsi_lun.conf", pVol->szMountPath);
        int hit = HasLunSection(szConf);
        if (hit == 0) {
            FormatCut(szConf, sizeof(szConf), "%s/@iSCSI/LUN/iscsi_lun.conf", pVol->szMountPath);
            hit = HasLunSection(szConf);
        }
        if (hit < 0) return -1;
        if (hit == 0) continue;

        VLOG(LOG_ERR, "Out of free space for iSCSI LUN updater. root path: %s", pVol->szMountPath);
        char szDesc[kCbText];
        ReadText(szStrings, "full_volume_desc", szDesc, sizeof(szDesc));
        char szReason[kCbText];
        FormatCut(szReason, sizeof(szReason), "%s<br>[%.31s]", szDesc, pVol->szMountPath);
        WriteHardFinding(szReason);
        VLOG(LOG_ERR, "Failed to pass free volume space hard check for iSCSI LUN updater.");
        return 1;
    }
    return 0;
}

// Hard findings on a high-availability pair. 1 finding written, 0 none,
// -1 the system version could not be read.
int CheckHighAvailability(const char *szStrings)
{
    UPDT_SYS_VERSION sys = {};
    int error = 0;
    if (GetSystemVersion("/", &sys, &error) != 0) {
        VLOG(LOG_ERR, "Failed to get system info, errorNum = %d", error);
        VLOG(LOG_ERR, "Failed to check ldap server enable state.");
        return -1;
    }
    if (sys.buildNumber <= kLdapBuildLimit && VEXAServiceIsEnabled("ldap-server") == 1) {
        WriteHardFindingText(szStrings, "ldap_with_twn_desc");
        VLOG(LOG_ERR, "Failed to check ldap server enable state.");
        return 1;
    }

    char szInstalled[kCbText] = "";
    for (const char *szId : kHighAvailabilityPackages) {
        if (VLIBCExec(kPackageTool, "version", szId, nullptr, nullptr) != 0) continue;
        size_t cch = strlen(szInstalled);
        FormatCut(szInstalled + cch, sizeof(szInstalled) - cch, cch ? ", %s" : "%s", szId);
    }
    if (szInstalled[0] == '\0') return 0;

    char szTemplate[kCbText];
    ReadText(szStrings, "not_supported_pkg_for_twn", szTemplate, sizeof(szTemplate));
    char szReason[kCbText];
    UPDTSubstituteTemplate(szTemplate, szInstalled, szReason, sizeof(szReason));
    WriteHardFinding(szReason);
    VLOG(LOG_ERR, "Failed to check if any conflict pkg exists.");
    return 1;
}

// Appends the items of the enabled packages of one table to *ppList.
void CollectPackages(const Package *pTable, size_t count, VLIBSzList **ppList)
{
    for (size_t i = 0; i < count; ++i) {
        char szEnabled[kCbPath];
        FormatCut(szEnabled, sizeof(szEnabled), "/var/packages/%s/enabled", pTable[i].szId);
        if (!VLIBCFileIsRegular(szEnabled)) continue;
        char szItem[kCbItem];
        FormatCut(szItem, sizeof(szItem), "<li style=\"list-style-position: inside;\">%s</li>",
                  pTable[i].szDisplayName);
        if (VLIBCSzListPush(ppList, szItem) < 0)
            VLOG(LOG_ERR, "Failed to append %s to list", pTable[i].szDisplayName);
    }
}

// The package section (soft). false when the lists could not be had.
bool PackageSection(const char *szStrings, char *szSection, size_t cbSection)
{
    vlib::SzListHolder incompatible(VLIBCSzListAlloc(512));
    vlib::SzListHolder neverSupported(VLIBCSzListAlloc(512));
    if (!incompatible.get() || !neverSupported.get()) {
        VLOG(LOG_ERR, "Failed to allocate list");
        return false;
    }
    CollectPackages(kIncompatiblePackages,
                    sizeof(kIncompatiblePackages) / sizeof(kIncompatiblePackages[0]),
                    incompatible.ref());
    CollectPackages(kNeverSupportedPackages,
                    sizeof(kNeverSupportedPackages) / sizeof(kNeverSupportedPackages[0]),
                    neverSupported.ref());
    bool blIncompatible = incompatible.get()->nItem > 0;
    bool blNeverSupported = neverSupported.get()->nItem > 0;
    if (!blIncompatible && !blNeverSupported) return true;

    char szIncompatibleDesc[kCbText];
    char szNeverSupportDesc[kCbText];
    ReadText(szStrings, "incompatible_desc", szIncompatibleDesc, sizeof(szIncompatibleDesc));
    ReadText(szStrings, "never_support_desc", szNeverSupportDesc, sizeof(szNeverSupportDesc));
    char szIncompatibleItems[kCbItems] = "";
    char szNeverSupportItems[kCbItems] = "";
    if (VLIBCSzListDump2Str(incompatible.get(), "", szIncompatibleItems,
                            sizeof(szIncompatibleItems)) < 0)
        VLOG(LOG_ERR, "Failed to dump incompatible list to string");
    if (VLIBCSzListDump2Str(neverSupported.get(), "", szNeverSupportItems,
                            sizeof(szNeverSupportItems)) < 0)
        VLOG(LOG_ERR, "Failed to dump never_support list to string");

    if (blIncompatible && blNeverSupported) {
        FormatCut(szSection, cbSection, "%s%s<br>%s%s<br>", szIncompatibleDesc, szIncompatibleItems,
                  szNeverSupportDesc, szNeverSupportItems);
    } else if (blIncompatible) {
        FormatCut(szSection, cbSection, "%s%s<br>", szIncompatibleDesc, szIncompatibleItems);
    } else {
        FormatCut(szSection, cbSection, "%s%s<br>", szNeverSupportDesc, szNeverSupportItems);
    }
    return true;
}

// The CellBook section (soft): a CellBook older than release 3 must be
// updated after the system.
void CellBookSection(const char *szStrings, char *szSection, size_t cbSection)
{
    if (access(kCellBookInfo, F_OK) != 0) return;
    char szVersion[kCbQuireVersion] = "";
    if (VLIBCFileGetKeyValue(kCellBookInfo, "version", szVersion, sizeof(szVersion), 0) <= 0) {
        VLOG(LOG_ERR, "Failed to get Quire version " VLIB_ERR_FMT, VLIB_ERR_ARGS);
        return;
    }
    vlib::SzListHolder parts(VLIBCSzListAlloc(32));
    if (!parts.get()) {
        VLOG(LOG_ERR, "Failed to allocate memory " VLIB_ERR_FMT, VLIB_ERR_ARGS);
        return;
    }
    if (VLIBCStrTok(szVersion, ".", parts.ref()) < 0) {
        VLOG(LOG_ERR, "Failed to get Quire token from %s. " VLIB_ERR_FMT, szVersion, VLIB_ERR_ARGS);
        return;
    }
    if (parts.get()->nItem < 1) {
        VLOG(LOG_ERR, "Failed to get Quire version from %s", szVersion);
        return;
    }
    long major = strtol(VLIBCSzListGet(parts.get(), 0), nullptr, 10);
    if (major == 0 || major > 2) return;

    char szDesc[kCbText];
    ReadText(szStrings,
             VLIBCFileIsRegular(kDriftShareInfo) ? "update_to_quire3_and_replace_cloud"
                                                 : "update_to_quire3",
             szDesc, sizeof(szDesc));
    FormatCut(szSection, cbSection, "%s<br>", szDesc);
}

}  // namespace

void UPDTSubstituteTemplate(const char *szTemplate, const char *szValue, char *szOut, size_t cbOut)
{
    if (!szOut || cbOut == 0) return;
    szOut[0] = '\0';
    if (!szTemplate) return;
    if (!szValue) szValue = "";
    // Only the first "%s" is the template's slot; every other byte, "%"
    // included, is the patch's text.
    const char *pSlot = strstr(szTemplate, "%s");
    std::string text;
    if (pSlot) {
        text.assign(szTemplate, (size_t)(pSlot - szTemplate));
        text += szValue;
        text += pSlot + 2;
    } else {
        text = szTemplate;
    }
    size_t cch = text.size() < cbOut - 1 ? text.size() : cbOut - 1;
    memcpy(szOut, text.data(), cch);
    szOut[cch] = '\0';
}

void UPDTReasonOneLine(char *szText)
{
    if (!szText) return;
    for (char *p = szText; *p; ++p)
        if (*p == '\n') *p = ' ';
}

int CheckPackageSizeFullVolume(const UPDT_PATCH_VERSION *pPatch)
{
    static const char kFunc[] = "CheckPackageSizeFullVolume";
    if (!pPatch) return -1;
    long long needed = 0;
    int result = UPDTDataVolumeTest(pPatch, kFunc, &needed) == 0 ? 0 : -1;
    VLOG(LOG_ERR, "%s, err=%d", kFunc, result);
    return result;
}

int PrecheckUpdate(void)
{
    if (HAIsRunning() == 1 && VEXAHAIsActive() == 0) return 0;

    CharPtr szToolCopy(strdup(szToolPath));
    if (!szToolCopy) {
        VLOG(LOG_ERR, "Failed to strdup, err=%m");
        return UPDT_EXIT_PRECHECK_REASON;
    }
    const char *szToolDir = dirname(szToolCopy.get());
    char szStrings[kCbPath];
    FormatCut(szStrings, sizeof(szStrings), "%s/texts/%s/strings", szToolDir, szLanguage);
    // Whatever someone else left at the name (a link, a FIFO, a directory)
    // is taken away, and said so, before the reason is written there.
    (void)VLIBCFileClearName(kReasonFile);
    if (!IsLanguageName(szLanguage) || !VLIBCFileIsRegular(szStrings)) {
        VLOG(LOG_ERR, "Failed to get strings! %s" VLIB_ERR_FMT, szStrings, VLIB_ERR_ARGS);
        return UPDT_EXIT_PRECHECK_REASON;
    }

    // ---- hard findings: the first one ends the precheck ----

    if (CCCIsRunning()) {
        int ret = CCCHostUpgradeHardCheck();
        if (ret == 1 || ret == 2) {
            std::unique_ptr<char[]> szReason(new char[kCbReason]);
            ReadText(szStrings, "vmm_incompatible_upgrade_suggest", szReason.get(), kCbReason);
            WriteHardFinding(szReason.get());
            VLOG(LOG_ERR, "vmm related check fail %d.", ret);
            return UPDT_EXIT_PRECHECK_REASON;
        }
        if (ret != 0) VLOG(LOG_ERR, "Unknown error %d when precheck", ret);
    }

    UPDT_SYS_VERSION sys = {};
    int error = 0;
    if (GetSystemVersion("/", &sys, &error) != 0) {
        VLOG(LOG_ERR, "Failed to get system info, errorNum = %d", error);
        VLOG(LOG_ERR, "Failed to parse version to update");
        return UPDT_EXIT_PRECHECK_REASON;
    }

    if (sys.buildNumber <= UPDT_LADDER_LAST_BUILD) {
        VLOG(LOG_ERR, "orgOrvaneVersion=%d", sys.versionNumber);
        char szTemplate[kCbText];
        ReadText(szStrings, "not_enough_version", szTemplate, sizeof(szTemplate));
        char szRelease[kCbRelease];
        FormatCut(szRelease, sizeof(szRelease), "%s %s", sys.szOsName,
                  UPDTLadderRelease(sys.versionNumber, sys.buildNumber));
        std::unique_ptr<char[]> szReason(new char[kCbReason]);
        UPDTSubstituteTemplate(szTemplate, szRelease, szReason.get(), kCbReason);
        WriteHardFinding(szReason.get());
        if (szReason[0] != '\0') {
            VLOG(LOG_ERR, "Version not enough");
            return UPDT_EXIT_PRECHECK_REASON;
        }
    }

    if (CheckLunVolumes(szStrings) != 0) return UPDT_EXIT_PRECHECK_REASON;

    if (HAIsRunning() == 1 && CheckHighAvailability(szStrings) != 0) return UPDT_EXIT_PRECHECK_REASON;

    // A link or anything but a regular file at the skip marker skips nothing.
    if (VLIBCConfSystemDRRunning() == 1 && !VLIBCFileIsMarker(kSkipDrMarker)) {
        WriteHardFindingText(szStrings, "block_new_orvane_dr_desc");
        VLOG(LOG_ERR, "Failed to upgrade due to some reason in RemoteDR.");
        return UPDT_EXIT_PRECHECK_REASON;
    }

    // ---- soft findings: collected, reported together ----

    std::unique_ptr<char[]> szPackages(new char[kCbPackageSection]);
    szPackages[0] = '\0';
    char szFullVolume[kCbSection] = "";
    char szCellBook[kCbSection] = "";
    char szCluster[kCbSection] = "";

    if (!PackageSection(szStrings, szPackages.get(), kCbPackageSection)) {
        VLOG(LOG_ERR, "soft check failed");
        return UPDT_EXIT_PRECHECK_REASON;
    }

    CharPtr szPatchCopy(strdup(szToolPath));
    if (!szPatchCopy) {
        VLOG(LOG_ERR, "Failed to strdup, err=%m");
        VLOG(LOG_ERR, "soft check failed");
        return UPDT_EXIT_PRECHECK_REASON;
    }
    UPDT_PATCH_VERSION patch = {};
    if (GetPatchVersion(dirname(szPatchCopy.get()), &patch, &error) != 0) {
        VLOG(LOG_ERR, "Failed to get patch info, errorNum = %d", error);
        VLOG(LOG_ERR, "soft check failed");
        return UPDT_EXIT_PRECHECK_REASON;
    }

    if (CheckPackageSizeFullVolume(&patch) != 0) {
        char szDesc[kCbText];
        ReadText(szStrings, "full_volume_desc", szDesc, sizeof(szDesc));
        FormatCut(szFullVolume, sizeof(szFullVolume), "%s<br>", szDesc);
    }

    CellBookSection(szStrings, szCellBook, sizeof(szCellBook));

    if (CCCIsRunning()) {
        int ret = CCCHostUpgradeSoftCheck();
        if (ret != 0 && ret != 1) VLOG(LOG_ERR, "VMM precheck softcheck error: [%d].", ret);
        if (ret == 1) {
            char szDesc[kCbText];
            ReadText(szStrings, "vmm_will_enter_incompatible_after_update_desc", szDesc,
                     sizeof(szDesc));
            FormatCut(szCluster, sizeof(szCluster), "%s<br>", szDesc);
        }
    }

    std::unique_ptr<char[]> szReason(new char[kCbReason]);
    szReason[0] = '\0';
    if (szPackages[0] || szFullVolume[0] || szCellBook[0] || szCluster[0])
        FormatCut(szReason.get(), kCbReason, "%s%s%s%s", szPackages.get(), szFullVolume, szCellBook,
                  szCluster);
    WriteReason("yes", szReason.get());
    if (szReason[0] != '\0') {
        VLOG(LOG_ERR, "Inform user or block update flow");
        return UPDT_EXIT_PRECHECK_REASON;
    }
    return 0;
}
