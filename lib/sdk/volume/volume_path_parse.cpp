// Volume mount path grammar: which kind of volume a path names, its number,
// and the volume root a path inside a volume lies in.
#include "vexasdk.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

namespace {

// If szText starts with szLiteral, returns the text after it, else null.
const char *SkipLiteral(const char *szText, const char *szLiteral)
{
    size_t cch = strlen(szLiteral);
    return strncmp(szText, szLiteral, cch) == 0 ? szText + cch : nullptr;
}

// Reads one or more decimal digits into *pValue and returns the text after
// them; null when there is no digit or the number does not fit an int.
const char *ReadNumber(const char *szText, int *pValue)
{
    if (*szText < '0' || *szText > '9') {
        return nullptr;
    }
    long long value = 0;
    while (*szText >= '0' && *szText <= '9') {
        value = value * 10 + (*szText - '0');
        if (value > INT_MAX) {
            return nullptr;
        }
        ++szText;
    }
    *pValue = static_cast<int>(value);
    return szText;
}

// Value of the leading digits of szText (none: 0), capped at INT_MAX.
int LeadingNumber(const char *szText)
{
    long long value = 0;
    for (; *szText >= '0' && *szText <= '9'; ++szText) {
        value = value * 10 + (*szText - '0');
        if (value > INT_MAX) {
            return INT_MAX;
        }
    }
    return static_cast<int>(value);
}

// True when every character up to the next '/' (or the end) is a digit.
bool DigitsUpToSlash(const char *szText)
{
    for (; *szText != '\0' && *szText != '/'; ++szText) {
        if (*szText < '0' || *szText > '9') {
            return false;
        }
    }
    return true;
}

// "<prefix>A-B" after szText: fills A and B and returns true.
bool ReadShareNumbers(const char *szText, const char *szPrefix, int *pA, int *pB)
{
    const char *p = SkipLiteral(szText, szPrefix);
    if (p == nullptr || (p = ReadNumber(p, pA)) == nullptr || *p != '-') {
        return false;
    }
    return ReadNumber(p + 1, pB) != nullptr;
}

}  // namespace

int VolumePathParse(const char *szPath, VOLUME_PATH_INFO *pInfo)
{
    if (szPath == nullptr || pInfo == nullptr) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }

    // Longer prefixes first: "/volume" is a prefix of all the others.
    static const struct {
        const char *szPrefix;
        int type;
        bool blDigitsOnly;  // internal and expansion-unit numbers are all digits
    } rgForm[] = {
        {"/volumeX", VOLUME_TYPE_EUNIT, true},
        {"/volumeUSB", VOLUME_TYPE_USB, false},
        {"/volumeSATA", VOLUME_TYPE_SATA, false},
        {"/volumeGluster", VOLUME_TYPE_GLUSTER, false},
        {"/volume", VOLUME_TYPE_INTERNAL, true},
    };
    for (const auto &form : rgForm) {
        const char *szRest = SkipLiteral(szPath, form.szPrefix);
        if (szRest == nullptr) {
            continue;
        }
        if (form.blDigitsOnly && !DigitsUpToSlash(szRest)) {
            break;
        }
        pInfo->volNumber = LeadingNumber(szRest);
        pInfo->pathType = form.type;
        return 1;
    }
    VLOG(LOG_DEBUG, "NOT supported volume path: %s", szPath);
    return 0;
}

int VolumePathParseFull(const char *szPath, VOLUME_PATH_INFO_FULL *pInfo)
{
    if (szPath == nullptr || pInfo == nullptr) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    char *szOut = pInfo->szVolumePath;
    const size_t cbOut = sizeof(pInfo->szVolumePath);
    const char *p;
    int n, m, a, b;

    // The first matching form wins; whatever follows it is ignored.
    if ((p = SkipLiteral(szPath, "/volume")) != nullptr && (p = ReadNumber(p, &n)) != nullptr) {
        const char *q = SkipLiteral(p, ".snap_");
        if (q != nullptr && ReadNumber(q, &m) != nullptr) {
            snprintf(szOut, cbOut, "%s%d.snap_%d", "/volume", n, m);
        } else {
            snprintf(szOut, cbOut, "/volume%d", n);
        }
        pInfo->pathType = VOLUME_TYPE_INTERNAL;
        return 0;
    }
    if ((p = SkipLiteral(szPath, "/volumeGluster")) != nullptr && ReadNumber(p, &n) != nullptr) {
        snprintf(szOut, cbOut, "/volumeGluster%d", n);
        pInfo->pathType = VOLUME_TYPE_GLUSTER;
        return 0;
    }
    if ((p = SkipLiteral(szPath, "/volumeX")) != nullptr && ReadNumber(p, &n) != nullptr) {
        snprintf(szOut, cbOut, "/volumeX%d", n);
        pInfo->pathType = VOLUME_TYPE_EUNIT;
        return 0;
    }
    if ((p = SkipLiteral(szPath, "/volumeUSB")) != nullptr && (p = ReadNumber(p, &n)) != nullptr &&
        *p == '/') {
        const char *szShare = p + 1;
        if (ReadShareNumbers(szShare, "usbshare", &a, &b)) {
            snprintf(szOut, cbOut, "%s%d/%s%d-%d", "/volumeUSB", n, "usbshare", a, b);
            pInfo->pathType = VOLUME_TYPE_USB;
            return 0;
        }
        if (SkipLiteral(szShare, "usbshare") != nullptr) {
            // The whole second component names the share.
            size_t cchShare = strcspn(szShare, "/");
            snprintf(szOut, cbOut, "%s%d/%.*s", "/volumeUSB", n, static_cast<int>(cchShare),
                     szShare);
            pInfo->pathType = VOLUME_TYPE_USB;
            return 0;
        }
    }
    if ((p = SkipLiteral(szPath, "/volumeSATA")) != nullptr && (p = ReadNumber(p, &n)) != nullptr &&
        *p == '/') {
        const char *szShare = p + 1;
        if (ReadShareNumbers(szShare, "satashare", &a, &b)) {
            snprintf(szOut, cbOut, "%s%d/%s%d-%d", "/volumeSATA", n, "satashare", a, b);
            pInfo->pathType = VOLUME_TYPE_SATA;
            return 0;
        }
        if ((p = SkipLiteral(szShare, "satashare")) != nullptr && (*p == '\0' || *p == '/')) {
            snprintf(szOut, cbOut, "%s%d/%s", "/volumeSATA", n, "satashare");
            pInfo->pathType = VOLUME_TYPE_SATA;
            return 0;
        }
    }
    if ((p = SkipLiteral(szPath, "/volumeSATA/")) != nullptr) {
        if (ReadShareNumbers(p, "satashare", &a, &b)) {
            snprintf(szOut, cbOut, "%s/%s%d-%d", "/volumeSATA", "satashare", a, b);
            pInfo->pathType = VOLUME_TYPE_SATA;
            return 0;
        }
        if (SkipLiteral(p, "satashare") != nullptr) {
            snprintf(szOut, cbOut, "%s", "/volumeSATA/satashare");
            pInfo->pathType = VOLUME_TYPE_SATA;
            return 0;
        }
    }
    return -1;
}
