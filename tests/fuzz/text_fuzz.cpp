// Text utilities of the core library on fuzz strings: trims, splitting,
// key=value pairs, Unicode case handling and the line pattern match, each
// checked against the documented rule.
//
// Input: one option byte, text A, NUL, text B (delimiters, trim set or the
// second operand). A missing NUL leaves B empty.
#include <ctype.h>
#include <stdint.h>

#include "fuzz_support.h"
#include "vlibc.h"

namespace {

using fuzz::TrimSpace;

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const std::string &s)
{
    // The lead byte fixes the sequence length and its payload bits; each following byte must have
    // the form 10xxxxxx and adds six bits to cp.
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned c = p[i];
        size_t len;
        unsigned cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            // Worked example: E2 82 AC gives 0x2, then 0x2 << 6 | 0x02 = 0x82, then 0x82 << 6 |
            // 0x2C = 0x20AC.
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        // Two-byte forms need no range test, since a lead of C2 or above already gives at least
        // 0x80. Three-byte values below 0x800 (E0 80..9F) and four-byte values below 0x10000 are
        // overlong. F4 90 and above passes 0x10FFFF. ED A0..BF yields surrogates.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

bool IsAscii(const std::string &s)
{
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::string AsciiUpper(std::string s)
{
    // The cast keeps bytes 0x80 and above from reaching toupper as negative values.
    for (char &c : s) c = (char)toupper((unsigned char)c);
    return s;
}

// Pieces of s between delimiter characters, empty ones included.
std::vector<std::string> SplitAll(const std::string &s, const std::string &delims)
{
    // n delimiter characters always give n + 1 pieces, so "a,,b" with "," yields "a", "", "b", and
    // empty text yields one empty piece.
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (delims.find(s[i]) != std::string::npos) {
            pieces.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    pieces.push_back(s.substr(start));
    return pieces;
}

std::vector<std::string> ListItems(const VLIBSzList *pList, int from)
{
    std::vector<std::string> items;
    for (int i = from; i < pList->nItem; ++i) items.push_back(VLIBCSzListGet(pList, i));
    return items;
}

// The seeded "earlier" item lets each check prove that the library appends to the list rather than
// replacing it; ListItems(pList, 1) skips that item.
VLIBSzList *ListWithOneItem()
{
    VLIBSzList *pList = VLIBCSzListAlloc(512);
    FUZZ_CHECK(pList && VLIBCSzListPush(&pList, "earlier") == 0, "list setup");
    return pList;
}

void CheckTrims(const std::string &a, const std::string &b, bool blDefaultSet)
{
    const std::string want = TrimSpace(a);
    // The buffer is filled with 0x7f and sized one past a. A result left without its terminator
    // would carry those bytes into c_str() and fail the comparison.
    std::string dst(a.size() + 1, '\x7f');
    std::string src = a;
    // Three calling forms are checked: a separate destination, in place, and a null destination,
    // which trims src itself. Each must return the trimmed length.
    FUZZ_CHECK(VLIBCStrTrimSpace(&src[0], &dst[0]) == (int)want.size(), "trim length");
    FUZZ_CHECK(dst.c_str() == want && src == a, "trim into a buffer");
    FUZZ_CHECK(VLIBCStrTrimSpace(&src[0], &src[0]) == (int)want.size() && src.c_str() == want,
               "trim in place");
    src = a;
    FUZZ_CHECK(VLIBCStrTrimSpace(&src[0], nullptr) == (int)want.size() && src.c_str() == want,
               "trim with null destination");

    // Option bit 0 passes a null set, which must act as blank, tab, newline and carriage return.
    const std::string set = blDefaultSet ? std::string(" \t\n\r") : b;
    const std::string wantSet = fuzz::TrimSet(a, set);
    src = a;
    int cch = VLIBCStrTrim(&src[0], nullptr, blDefaultSet ? nullptr : b.c_str());
    FUZZ_CHECK(cch == (int)wantSet.size() && src.c_str() == wantSet, "set trim [%s]",
               wantSet.c_str());
}

void CheckSplits(const std::string &a, const std::string &delims)
{
    // Tok drops empty fields and Sep keeps them, so "a,,b" must give 2 tokens but 3 pieces.
    const std::vector<std::string> pieces = SplitAll(a, delims);
    std::vector<std::string> tokens;
    for (const std::string &p : pieces)
        if (!p.empty()) tokens.push_back(p);

    VLIBSzList *pList = ListWithOneItem();
    int n = VLIBCStrTok(a.c_str(), delims.c_str(), &pList);
    FUZZ_CHECK(n == (int)tokens.size() && ListItems(pList, 1) == tokens, "tok gave %d of %zu", n,
               tokens.size());
    FUZZ_CHECK(std::string(VLIBCSzListGet(pList, 0)) == "earlier", "earlier item lost");
    VLIBCSzListFree(pList);

    pList = ListWithOneItem();
    n = VLIBCStrSep(a.c_str(), delims.c_str(), &pList);
    FUZZ_CHECK(n == (int)pieces.size() && ListItems(pList, 1) == pieces, "sep gave %d of %zu", n,
               pieces.size());
    VLIBCSzListFree(pList);

    pList = ListWithOneItem();
    int rc = VLIBCStrSepPair(a.c_str(), &pList);
    // The pair is split at the first '=', so "k = v = w" gives "k" and "v = w". A key that trims
    // to nothing, as in " =x", is refused and the list keeps only its seed item.
    size_t eq = a.find('=');
    std::string key = eq == std::string::npos ? "" : TrimSpace(a.substr(0, eq));
    if (eq == std::string::npos || key.empty()) {
        FUZZ_CHECK(rc == -1 && pList->nItem == 1, "pair accepted without key");
    } else {
        std::vector<std::string> want = {key, TrimSpace(a.substr(eq + 1))};
        FUZZ_CHECK(rc == 0 && ListItems(pList, 1) == want, "pair differs");
    }
    VLIBCSzListFree(pList);
}

void CheckUnicode(const std::string &a, const std::string &b)
{
    const bool blValidA = IsValidUtf8(a), blValidB = IsValidUtf8(b);
    // -2 marks invalid UTF-8 on either side. For valid pairs, swapping the operands must negate
    // the result.
    int ab = VLIBCUnicodeUtf8StrCaseCmp(a.c_str(), b.c_str());
    int ba = VLIBCUnicodeUtf8StrCaseCmp(b.c_str(), a.c_str());
    FUZZ_CHECK(ab >= -2 && ab <= 1, "compare result %d", ab);
    if (blValidA && blValidB) {
        FUZZ_CHECK(ab != -2 && ab == -ba, "compare not antisymmetric: %d %d", ab, ba);
        FUZZ_CHECK(VLIBCUnicodeUtf8StrCaseCmp(a.c_str(), a.c_str()) == 0, "text unequal to itself");
    } else {
        FUZZ_CHECK(ab == -2 && ba == -2, "invalid UTF-8 compared: %d %d", ab, ba);
    }

    // A null buffer of size 0 asks only for the length of the upper-cased text, without its
    // terminator.
    int cch = VLIBCUnicodeUtf8StrUpper(a.c_str(), nullptr, 0);
    if (!blValidA) {
        FUZZ_CHECK(cch == -1 || a.empty(), "invalid UTF-8 upper-cased");
        return;
    }
    FUZZ_CHECK(cch >= 0, "upper of valid text failed, err 0x%04X", VLIBCErrGet());
    // The size passed is cch + 1, so the sentinel at cch + 1 must survive to show nothing was
    // written past the given size.
    std::string upper((size_t)cch + 2, '\x7f');
    FUZZ_CHECK(VLIBCUnicodeUtf8StrUpper(a.c_str(), &upper[0], cch + 1) == cch, "upper length");
    FUZZ_CHECK(strlen(upper.c_str()) == (size_t)cch && upper[(size_t)cch + 1] == '\x7f',
               "upper result length");
    upper.resize((size_t)cch);
    // Only ASCII has an independent model here. For any valid text, the caseless compare with its
    // own upper case must give equality.
    if (IsAscii(a)) FUZZ_CHECK(upper == AsciiUpper(a), "ASCII upper-case [%s]", upper.c_str());
    FUZZ_CHECK(VLIBCUnicodeUtf8StrCaseCmp(a.c_str(), upper.c_str()) == 0,
               "text differs from its upper case");
    // A buffer one byte short of the terminator must come back empty rather than truncated, while
    // the full length is still reported.
    if (cch > 0) {
        std::string small((size_t)cch, '\x7f');
        FUZZ_CHECK(VLIBCUnicodeUtf8StrUpper(a.c_str(), &small[0], cch) == cch && small[0] == '\0',
                   "short buffer not emptied");
    }
}

void CheckLineMatch(const std::string &line, const std::string &pattern, uint8_t opt)
{
    int flags = 0;
    if (opt & 0x10) flags |= VLIB_MATCH_PREFIX;
    if (opt & 0x20) flags |= VLIB_MATCH_SUFFIX;
    const bool blCase = (opt & 0x40) != 0;
    if (blCase) flags |= VLIB_MATCH_CASE_INSENSITIVE;
    int got = VLIBCFileLineMatch(line.c_str(), pattern.c_str(), flags);
    FUZZ_CHECK(got == 0 || got == 1, "match result %d", got);
    // AsciiUpper cannot fold other scripts, so for non-ASCII caseless matches only the result
    // range is checked.
    if (blCase && !(IsAscii(line) && IsAscii(pattern))) return;

    std::string l = blCase ? AsciiUpper(line) : line;
    std::string p = blCase ? AsciiUpper(pattern) : pattern;
    bool want;
    // Lines starting with '#' or ';' never match. When both prefix and suffix are set, the model
    // tests the prefix only.
    if (!line.empty() && (line[0] == '#' || line[0] == ';')) {
        want = false;
    } else if (flags & VLIB_MATCH_PREFIX) {
        want = l.compare(0, p.size(), p) == 0;
    } else if (flags & VLIB_MATCH_SUFFIX) {
        // The suffix is compared against the text before the last newline, so "abc\n" ends with
        // "bc".
        size_t lf = l.rfind('\n');
        std::string body = lf == std::string::npos ? l : l.substr(0, lf);
        want = body.size() >= p.size() && body.compare(body.size() - p.size(), p.size(), p) == 0;
    } else {
        want = l.find(p) != std::string::npos;
    }
    FUZZ_CHECK(got == (want ? 1 : 0), "match [%s] [%s] flags 0x%X", line.c_str(), pattern.c_str(),
               flags);
}

}  // namespace

// The seed driver and libFuzzer both call this once, before any input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::QuietSyslog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An empty input has no option byte to read.
    if (size < 1) return 0;
    const uint8_t opt = data[0];
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    // Example: "\x01ab\0cd\0ef" gives opt 1, a "ab" and b "cd". Anything after a second NUL is
    // dropped.
    size_t nul = rest.find('\0');
    std::string a = rest.substr(0, nul);
    std::string b;
    if (nul != std::string::npos) {
        b = rest.substr(nul + 1);
        b = b.substr(0, b.find('\0'));
    }

    CheckTrims(a, b, (opt & 1) != 0);
    // Option bit 1 swaps the delimiter set for a comma, so splitting is also exercised with a
    // delimiter that actually occurs.
    CheckSplits(a, (opt & 2) ? std::string(",") : b);
    CheckUnicode(a, b);
    CheckLineMatch(a, b, opt);
    return 0;
}
