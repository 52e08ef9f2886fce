// Volume mount path grammar on fuzz paths: VolumePathParse and
// VolumePathParseFull against the documented forms, and the volume root as a
// fixed point (the root of a volume root is itself).
//
// Input: the path (up to the first NUL byte).
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>

#include "fuzz_support.h"
#include "vexasdk.h"

namespace {

// True when s holds szLit starting at pos; a tail shorter than the literal compares unequal.
// std::string::compare throws when pos exceeds s.size(), so callers pass only positions inside s
// or at its end.
bool StartsWith(const std::string &s, size_t pos, const char *szLit)
{
    return s.compare(pos, strlen(szLit), szLit) == 0;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// One or more digits at pos: value and the position after them.
bool ReadNumber(const std::string &s, size_t &pos, long long &value)
{
    // On failure pos and value are left as they were. On success pos ends on the first non-digit,
    // e.g. "/volume12x" from pos 7 gives 12 and pos 9. The sum has no bound, so HasHugeNumber
    // keeps long runs away from the model.
    if (pos >= s.size() || !IsDigit(s[pos])) return false;
    value = 0;
    while (pos < s.size() && IsDigit(s[pos])) value = value * 10 + (s[pos++] - '0');
    return true;
}

// Whether the path holds a digit run whose value may not fit an int; the
// grammar says nothing about such numbers.
bool HasHugeNumber(const std::string &s)
{
    // Nine digits reach at most 999999999, within INT_MAX (2147483647); ten can reach 9999999999,
    // so any run of ten or more turns the model checks off.
    size_t run = 0;
    for (char c : s) {
        run = IsDigit(c) ? run + 1 : 0;
        if (run >= 10) return true;
    }
    return false;
}

// Expected VolumePathParse result: rc 1 with volume number and type, or all zero for a refused
// path.
struct Parsed {
    int rc;
    int number;
    int type;
};

Parsed ModelParse(const std::string &path)
{
    // Order matters: "/volume" is a prefix of every other entry, so it comes last and the first
    // matching prefix decides; "/volumeX1" must reach the EUNIT row before the internal one.
    static const struct {
        const char *szPrefix;
        int type;
        bool blDigitsOnly;
    } rgForm[] = {
        {"/volumeX", VOLUME_TYPE_EUNIT, true},    {"/volumeUSB", VOLUME_TYPE_USB, false},
        {"/volumeSATA", VOLUME_TYPE_SATA, false}, {"/volumeGluster", VOLUME_TYPE_GLUSTER, false},
        {"/volume", VOLUME_TYPE_INTERNAL, true},
    };
    for (const auto &form : rgForm) {
        if (!StartsWith(path, 0, form.szPrefix)) continue;
        size_t pos = strlen(form.szPrefix);
        // For the digits-only forms everything up to the first '/' must be a digit: "/volume1a" is
        // refused, "/volume1/a b" is taken, and "/volumex" fails here because no earlier prefix
        // matched it.
        if (form.blDigitsOnly) {
            for (size_t i = pos; i < path.size() && path[i] != '/'; ++i)
                if (!IsDigit(path[i])) return {0, 0, 0};
        }
        long long value = 0;
        // A missing number counts as volume 0, so "/volume/share" gives internal volume 0 and
        // "/volumeUSBx" gives USB volume 0.
        if (!ReadNumber(path, pos, value)) value = 0;
        // The cast is exact only when HasHugeNumber found no long run, and that is the only case
        // in which the result is compared.
        return {1, (int)value, form.type};
    }
    return {0, 0, 0};
}

// Expected VolumePathParseFull result: rc 0 with the volume root and its type, or rc -1 with an
// empty root.
struct ParsedFull {
    int rc;
    std::string root;
    int type;
};

std::string Fmt(const char *szFormat, ...) __attribute__((format(printf, 1, 2)));
// Formats like snprintf; vsnprintf always ends sz with a NUL, so a cut result is still a valid
// string of 127 characters.
std::string Fmt(const char *szFormat, ...)
{
    char sz[128];  // the root buffer's size: longer roots are cut
    va_list ap;
    va_start(ap, szFormat);
    vsnprintf(sz, sizeof sz, szFormat, ap);
    va_end(ap);
    return sz;
}

// "<prefix>A-B" at pos.
bool ReadShare(const std::string &s, size_t pos, const char *szPrefix, long long &a, long long &b)
{
    // pos is a copy, so the caller's position is unchanged either way. "usbshare12-3" gives a=12
    // and b=3; "usbshare12" and "usbshare12-" fail.
    if (!StartsWith(s, pos, szPrefix)) return false;
    pos += strlen(szPrefix);
    if (!ReadNumber(s, pos, a) || pos >= s.size() || s[pos] != '-') return false;
    ++pos;
    return ReadNumber(s, pos, b);
}

// Forms are tried in order and the first that matches builds the root; numbers are printed back
// with %lld, so "/volume007/x" gives "/volume7".
ParsedFull ModelParseFull(const std::string &s)
{
    long long n, m, a, b;
    // ReadNumber at 7 needs a digit right after "/volume", so "/volumeX1", "/volumeUSB1" and the
    // others fall through to their own forms.
    size_t pos = 7;  // after "/volume"
    if (StartsWith(s, 0, "/volume") && ReadNumber(s, pos, n)) {
        // q is read only when ".snap_" matched, which also proves pos + 6 lies within s.
        // "/volume2.snap_5/a" gives "/volume2.snap_5"; "/volume2.snap_x" gives "/volume2".
        size_t q = pos + 6;
        if (StartsWith(s, pos, ".snap_") && ReadNumber(s, q, m))
            return {0, Fmt("/volume%lld.snap_%lld", n, m), VOLUME_TYPE_INTERNAL};
        return {0, Fmt("/volume%lld", n), VOLUME_TYPE_INTERNAL};
    }
    pos = 14;
    if (StartsWith(s, 0, "/volumeGluster") && ReadNumber(s, pos, n))
        return {0, Fmt("/volumeGluster%lld", n), VOLUME_TYPE_GLUSTER};
    pos = 8;
    if (StartsWith(s, 0, "/volumeX") && ReadNumber(s, pos, n))
        return {0, Fmt("/volumeX%lld", n), VOLUME_TYPE_EUNIT};
    pos = 10;
    // USB and SATA roots need a share component: "/volumeUSB1" alone matches nothing below and is
    // refused.
    if (StartsWith(s, 0, "/volumeUSB") && ReadNumber(s, pos, n) && pos < s.size() &&
        s[pos] == '/') {
        size_t share = pos + 1;
        if (ReadShare(s, share, "usbshare", a, b))
            return {0, Fmt("/volumeUSB%lld/usbshare%lld-%lld", n, a, b), VOLUME_TYPE_USB};
        // Any other component starting "usbshare" is kept whole up to the next '/'; with none,
        // find gives npos and substr takes the rest, so "/volumeUSB2/usbshareA" is its own root.
        if (StartsWith(s, share, "usbshare")) {
            std::string component = s.substr(share, s.find('/', share) - share);
            return {0, Fmt("/volumeUSB%lld/%s", n, component.c_str()), VOLUME_TYPE_USB};
        }
    }
    pos = 11;
    if (StartsWith(s, 0, "/volumeSATA") && ReadNumber(s, pos, n) && pos < s.size() &&
        s[pos] == '/') {
        size_t share = pos + 1;
        if (ReadShare(s, share, "satashare", a, b))
            return {0, Fmt("/volumeSATA%lld/satashare%lld-%lld", n, a, b), VOLUME_TYPE_SATA};
        // Unlike USB, only the exact component "satashare" passes: end is the index right after
        // its nine letters, so "satasharex" is refused.
        size_t end = share + 9;
        if (StartsWith(s, share, "satashare") && (end == s.size() || s[end] == '/'))
            return {0, Fmt("/volumeSATA%lld/satashare", n), VOLUME_TYPE_SATA};
    }
    if (StartsWith(s, 0, "/volumeSATA/")) {
        if (ReadShare(s, 12, "satashare", a, b))
            return {0, Fmt("/volumeSATA/satashare%lld-%lld", a, b), VOLUME_TYPE_SATA};
        // The bare form has no end check, so "/volumeSATA/satasharex" also maps to
        // "/volumeSATA/satashare".
        if (StartsWith(s, 12, "satashare")) return {0, "/volumeSATA/satashare", VOLUME_TYPE_SATA};
    }
    return {-1, "", 0};
}

bool IsVolumeType(int type)
{
    return type == VOLUME_TYPE_INTERNAL || type == VOLUME_TYPE_EUNIT || type == VOLUME_TYPE_USB ||
           type == VOLUME_TYPE_SATA || type == VOLUME_TYPE_GLUSTER;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::QuietSyslog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path(reinterpret_cast<const char *>(data), size);
    // The C string the library sees ends at the first NUL; with none, find gives npos and substr
    // keeps the whole input.
    path = path.substr(0, path.find('\0'));
    const bool blModel = !HasHugeNumber(path);

    VOLUME_PATH_INFO info;
    // The nonzero fill makes any field the parser leaves unwritten differ from the model's values
    // instead of matching them by chance.
    memset(&info, 0x5a, sizeof info);
    int rc = VolumePathParse(path.c_str(), &info);
    FUZZ_CHECK(rc == 0 || rc == 1, "parse gave %d", rc);
    // Holds for every input, including those with long digit runs that the model skips.
    if (rc == 1) FUZZ_CHECK(IsVolumeType(info.pathType) && info.volNumber >= 0, "parse result");
    if (blModel) {
        Parsed want = ModelParse(path);
        FUZZ_CHECK(rc == want.rc, "parse [%s] gave %d", path.c_str(), rc);
        if (rc == 1) {
            FUZZ_CHECK(info.volNumber == want.number && info.pathType == want.type,
                       "parse [%s]: %d/%d want %d/%d", path.c_str(), info.volNumber, info.pathType,
                       want.number, want.type);
        }
    }

    VOLUME_PATH_INFO_FULL full;
    memset(&full, 0x5a, sizeof full);
    rc = VolumePathParseFull(path.c_str(), &full);
    FUZZ_CHECK(rc == 0 || rc == -1, "full parse gave %d", rc);
    // A refused path needs no further checks, but the model must refuse it too.
    if (rc != 0) {
        if (blModel)
            FUZZ_CHECK(ModelParseFull(path).rc == -1, "full parse [%s] refused", path.c_str());
        return 0;
    }
    // strnlen stops at the buffer's end, so a root without a NUL is measured as the full size and
    // reported instead of read past.
    const size_t cchRoot = strnlen(full.szVolumePath, sizeof full.szVolumePath);
    FUZZ_CHECK(cchRoot < sizeof full.szVolumePath, "root not terminated");
    const std::string root(full.szVolumePath);
    FUZZ_CHECK(StartsWith(root, 0, "/volume") && IsVolumeType(full.pathType), "root [%s] type %d",
               root.c_str(), full.pathType);
    if (blModel) {
        ParsedFull want = ModelParseFull(path);
        FUZZ_CHECK(want.rc == 0 && root == want.root && full.pathType == want.type,
                   "full parse [%s]: [%s]/%d want [%s]/%d", path.c_str(), root.c_str(),
                   full.pathType, want.root.c_str(), want.type);
    }
    // A root that was not cut at the buffer's end is its own root.
    if (cchRoot < sizeof full.szVolumePath - 1) {
        // A root such as "/volumeUSB1/usbshare2-3" must parse again to itself with the same type.
        VOLUME_PATH_INFO_FULL again;
        FUZZ_CHECK(VolumePathParseFull(full.szVolumePath, &again) == 0 &&
                       root == again.szVolumePath && again.pathType == full.pathType,
                   "root [%s] of [%s] is not its own root", root.c_str(), path.c_str());
    }
    return 0;
}
