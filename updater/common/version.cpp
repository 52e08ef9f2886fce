// Version descriptors: what the installed system is (its VERSION and
// vexainfo.conf) and what the update patch brings (the patch's VERSION).
// Every later decision about the update starts from these two records, so a
// file that cannot be read completely is refused rather than guessed at.
#include "common/exit_status.h"
#include "common/settings.h"
#include "common/version.h"
#include "vexasdk.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace {

// Key buffers: the longest accepted value plus its terminator. A longer value
// makes the read fail.
constexpr int kCbVersionPart = 5;    // majorversion, minorversion
constexpr int kCbBuildPhase = 17;
constexpr int kCbProductVersion = 33;
constexpr int kCbBuildNumber = 9;
constexpr int kCbUnique = 129;
constexpr int kCbOsName = 9;
constexpr int kCbSize = 128;         // the *extractsize keys

static_assert(sizeof(UPDT_SYS_VERSION::szProductVersion) == kCbProductVersion, "field size");
static_assert(sizeof(UPDT_SYS_VERSION::szUnique) == kCbUnique, "field size");
static_assert(sizeof(UPDT_SYS_VERSION::szOsName) == kCbOsName, "field size");
static_assert(sizeof(UPDT_PATCH_VERSION::szProductVersion) == kCbProductVersion, "field size");
static_assert(sizeof(UPDT_PATCH_VERSION::szUnique) == kCbUnique, "field size");

// Outcome of one key read.
enum class Read { Found, Missing, Failed };

Read ReadKey(const char *szPath, const char *szKey, char *szBuf, int cbBuf)
{
    szBuf[0] = '\0';
    int ret = VLIBCFileGetKeyValue(szPath, szKey, szBuf, cbBuf, 0);
    if (ret < 0) {
        szBuf[0] = '\0';
        return Read::Failed;
    }
    return ret == 0 ? Read::Missing : Read::Found;
}

// Base-10 conversion of the leading digits; no digits gives 0.
int ToInt(const char *sz) { return static_cast<int>(strtol(sz, nullptr, 10)); }
long long ToSize(const char *sz) { return strtoll(sz, nullptr, 10); }

// 5.2 is 502; a minor version of 105 counts as 5.
int VersionNumber(int major, int minor) { return major * 100 + minor % 100; }

// Copies a value read into a buffer of the field's size.
template <size_t N>
void CopyField(char (&szField)[N], const char *szValue)
{
    snprintf(szField, N, "%s", szValue);
}

// One key of a version table, read into its buffer.
struct KeySpec {
    const char *szKey;
    char *szBuf;
    int cbBuf;
    const char *szMissing;  // what the log says when the key cannot be had
    bool blRequired;        // false: a failed read is logged, a missing key is not, and the read goes on
};

// Reads the keys of szFile in table order. The first required key that is
// missing or unreadable is logged (with " in <file>" when blNameFile) and
// ends the read with false.
template <size_t N>
bool ReadKeyTable(const char *szFile, const KeySpec (&rgKey)[N], bool blNameFile)
{
    for (const KeySpec &key : rgKey) {
        Read result = ReadKey(szFile, key.szKey, key.szBuf, key.cbBuf);
        if (result == Read::Found || (!key.blRequired && result == Read::Missing)) continue;
        if (blNameFile) VLOG(LOG_ERR, "%s in %s", key.szMissing, szFile);
        else VLOG(LOG_ERR, "%s", key.szMissing);
        if (key.blRequired) return false;
    }
    return true;
}

// <szPatchDir>/VERSION into szFile, and whether it is usable: an empty,
// special or owner-unreadable VERSION is a broken patch, even for root who
// could read it anyway.
template <size_t N>
bool PatchVersionFile(const char *szPatchDir, char (&szFile)[N])
{
    snprintf(szFile, N, "%s/%s", szPatchDir, "VERSION");
    struct stat st;
    return stat(szFile, &st) == 0 && st.st_size != 0 &&
           (st.st_mode & (S_IFMT | S_IRUSR)) == (S_IFREG | S_IRUSR);
}

// The model a VERSION file names ("unique"), read into szUnique.
bool ReadUnique(const char *szFile, char (&szUnique)[kCbUnique])
{
    return ReadKey(szFile, "unique", szUnique, sizeof(szUnique)) == Read::Found;
}

}  // namespace

int GetSystemVersion(const char *szRoot, UPDT_SYS_VERSION *pVer, int *pError)
{
    if (szRoot == nullptr || pVer == nullptr || pError == nullptr) {
        VLOG(LOG_ERR, "bad parameters");
        return -1;
    }
    char szVersionFile[4096];
    char szInfoFile[4096];
    snprintf(szVersionFile, sizeof(szVersionFile), "%s/%s", szRoot, UPDT_VERSION_FILE);
    snprintf(szInfoFile, sizeof(szInfoFile), "%s/%s", szRoot, UPDT_DEFAULTS_INFO_FILE);

    char szUnique[kCbUnique];
    char szOsName[kCbOsName];
    char szMajor[kCbVersionPart];
    char szMinor[kCbVersionPart];
    char szBuildPhase[kCbBuildPhase];
    char szProductVersion[kCbProductVersion];
    char szBuildNumber[kCbBuildNumber];

    if (ReadKey(szInfoFile, "unique", szUnique, sizeof(szUnique)) != Read::Found) {
        VLOG(LOG_ERR, "fail to read company in %s", szInfoFile);
        *pError = UPDT_ERR_SYS_UNIQUE;
        return -1;
    }
    if (ReadKey(szInfoFile, "os_name", szOsName, sizeof(szOsName)) != Read::Found) {
        snprintf(szOsName, sizeof(szOsName), "%s", UPDT_DEFAULT_OS_NAME);
    }
    // The product version only decorates the log: without it the update goes on.
    const KeySpec rgKey[] = {
        {"majorversion", szMajor, sizeof(szMajor), "fail to read major version", true},
        {"minorversion", szMinor, sizeof(szMinor), "fail to read minor version", true},
        {"buildphase", szBuildPhase, sizeof(szBuildPhase), "fail to read buildphase", true},
        {"productversion", szProductVersion, sizeof(szProductVersion), "fail to read porduct version", false},
        {"buildnumber", szBuildNumber, sizeof(szBuildNumber), "fail to read buildnumber", true},
    };
    if (!ReadKeyTable(szVersionFile, rgKey, true)) {
        *pError = UPDT_ERR_SYS_VERSION;
        return -1;
    }

    pVer->major = ToInt(szMajor);
    pVer->minor = ToInt(szMinor);
    pVer->versionNumber = VersionNumber(pVer->major, pVer->minor);
    pVer->buildNumber = ToInt(szBuildNumber);
    pVer->buildPhase = ToInt(szBuildPhase);
    CopyField(pVer->szUnique, szUnique);
    CopyField(pVer->szOsName, szOsName);
    CopyField(pVer->szProductVersion, szProductVersion);

    if (pVer->buildNumber == 0 || pVer->versionNumber <= 99) {
        VLOG(LOG_ERR, "bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot,
             szBuildNumber, szMajor, szMinor);
        *pError = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    return 0;
}

int GetPatchVersion(const char *szPatchDir, UPDT_PATCH_VERSION *pVer, int *pError)
{
    if (szPatchDir == nullptr || pVer == nullptr || pError == nullptr) {
        VLOG(LOG_ERR, "bad parameters");
        return -1;
    }
    char szFile[4096];
    if (!PatchVersionFile(szPatchDir, szFile)) {
        VLOG(LOG_ERR, "the file [%s]", szFile);
        *pError = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    char szUnique[kCbUnique];
    char szMajor[kCbVersionPart];
    char szMinor[kCbVersionPart];
    char szBuildPhase[kCbBuildPhase];
    char szProductVersion[kCbProductVersion];
    char szBuildNumber[kCbBuildNumber];
    char szExtract[kCbSize];
    char szPackageExtract[kCbSize];
    char szIndexdbExtract[kCbSize];
    char szHdpackExtract[kCbSize];

    if (!ReadUnique(szFile, szUnique)) {
        *pError = UPDT_ERR_PATCH_UNIQUE;
        return -1;
    }

    // In file order of the checks; every key but the product version is
    // required, the sizes included even when their payload is absent. The
    // product version only decorates the log.
    const KeySpec rgKey[] = {
        {"majorversion", szMajor, sizeof(szMajor), "Fail to read new major version", true},
        {"minorversion", szMinor, sizeof(szMinor), "Fail to read new minor version", true},
        {"buildphase", szBuildPhase, sizeof(szBuildPhase), "Fail to read new build phase", true},
        {"productversion", szProductVersion, sizeof(szProductVersion), "Fail to read new product version", false},
        {"buildnumber", szBuildNumber, sizeof(szBuildNumber), "Fail to read new build number", true},
        {"extractsize", szExtract, sizeof(szExtract), "Fail to get patch size", true},
        {"packageextractsize", szPackageExtract, sizeof(szPackageExtract), "Fail to get package size", true},
        {"indexdbextractsize", szIndexdbExtract, sizeof(szIndexdbExtract), "Fail to get indexdb size", true},
        {"vexahdpackimgextractsize", szHdpackExtract, sizeof(szHdpackExtract), "Fail to get vexahdpack size",
         true},
    };
    if (!ReadKeyTable(szFile, rgKey, false)) {
        *pError = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    CopyField(pVer->szUnique, szUnique);
    CopyField(pVer->szProductVersion, szProductVersion);
    pVer->major = ToInt(szMajor);
    pVer->minor = ToInt(szMinor);
    pVer->buildPhase = ToInt(szBuildPhase);
    pVer->buildNumber = ToInt(szBuildNumber);
    pVer->versionNumber = VersionNumber(pVer->major, pVer->minor);
    pVer->llExtractSize = ToSize(szExtract);
    pVer->llPackageExtractSize = ToSize(szPackageExtract);
    pVer->llIndexdbExtractSize = ToSize(szIndexdbExtract);
    pVer->llHdpackImgExtractSize = ToSize(szHdpackExtract);

    if (pVer->buildNumber == 0 || pVer->versionNumber <= 99) {
        VLOG(LOG_ERR, "bad buildnumber or version of patch in [%s]: %s, %s, %s", szFile,
             szBuildNumber, szMajor, szMinor);
        *pError = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    return 0;
}

int UPDTCheckSmallUpdateUnique(void)
{
    UPDT_SYS_VERSION sys;
    memset(&sys, 0, sizeof(sys));
    int error = 0;
    if (GetSystemVersion("/", &sys, &error) != 0) return -1;

    char szFile[4096];
    if (!PatchVersionFile(szPatchDir, szFile)) {
        VLOG(LOG_ERR, "the file [%s] is not exist", szFile);
        return -1;
    }
    char szUnique[kCbUnique];
    if (!ReadUnique(szFile, szUnique)) {
        VLOG(LOG_ERR, "Fail to Read Patch Unique");
        return -1;
    }
    if (strncasecmp(sys.szUnique, szUnique, 128) != 0) {
        VLOG(LOG_ERR, "Org Unique = [%s], New Unique=[%s]", sys.szUnique, szUnique);
        return -1;
    }
    return 0;
}
