// Case-insensitive comparison and upper-casing by Unicode rules.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include "unicode_internal.h"
#include "vlibc.h"

namespace {

// Each row gives the exact result expected, -1, 0 or 1, not just its sign. "straße" equals
// "STRASSE" and the ligature equals "FILE" only if one character can map to several before
// comparing. "Z" after "ä" shows the order is not UTF-8 byte order, where 'Z' comes before every
// multi-byte character. "ab" before "abc" shows a proper prefix sorts first.
TEST(UnicodeCaseCmp, FullCaseMappingAndOrder)
{
    struct Case {
        const char *szA;
        const char *szB;
        int expect;
    } cases[] = {
        {"straße", "STRASSE", 0},
        {"STRASSE", "straße", 0},
        {"a", "B", -1},
        {"B", "a", 1},
        {"abc", "ABC", 0},
        {"Ärger", "ärger", 0},
        {"", "", 0},
        {"", "a", -1},
        {"a", "", 1},
        {"ab", "abc", -1},
        {"ﬁle", "FILE", 0},  // the ligature maps to two letters
        {"a", "ä", -1},
        {"Z", "ä", 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(VLIBCUnicodeUtf8StrCaseCmp(c.szA, c.szB), c.expect) << c.szA << " / " << c.szB;
    }
}

TEST(UnicodeCaseCmp, Failures)
{
    struct Case {
        const char *szA;
        const char *szB;
        int err;
    } cases[] = {
        {nullptr, "a", VLIB_ERR_BAD_PARAMETER},
        {"a", nullptr, VLIB_ERR_BAD_PARAMETER},
        {"\xff", "a", VLIB_ERR_UNICODE},
        {"a", "abc\xc3", VLIB_ERR_UNICODE},  // cut in the middle of a character
    };
    for (const Case &c : cases) {
        // The error state is cleared before each call, so the expected code can only come from
        // that call.
        VLIBCErrSet(0, "", 0);
        // Failure gives -2, outside the -1..1 range of a comparison result, so a caller can tell
        // the two apart.
        EXPECT_EQ(VLIBCUnicodeUtf8StrCaseCmp(c.szA, c.szB), -2);
        EXPECT_EQ(VLIBCErrGet(), c.err);
    }
}

// Two opens, the second on another thread, must return the same pointer: one collator for the
// process, not one per thread.
TEST(UnicodeCollator, OpenedOnceForTheProcess)
{
    UCollator *p1 = VLIBCUnicodeOpenCollator();
    ASSERT_NE(p1, nullptr);
    UCollator *p2 = nullptr;
    std::thread t([&] { p2 = VLIBCUnicodeOpenCollator(); });
    t.join();
    EXPECT_EQ(p1, p2);
}

// The return value is always the full upper-cased length in bytes, as with snprintf. "straße"
// becomes "STRASSE", 7 bytes, which needs cbDst 8 with its NUL. With cbDst 7 or 1 no text is
// copied, yet the buffer must still hold an empty string, not a cut prefix. "äöü" gives 6 because
// each upper-case umlaut takes two bytes.
TEST(UnicodeUtf8StrUpper, CopiesOnlyWhatFitsAndAlwaysReturnsTheLength)
{
    struct Case {
        const char *szIn;
        int cbDst;
        int expect;
        const char *szOut;
    } cases[] = {
        {"straße", 16, 7, "STRASSE"},
        {"straße", 8, 7, "STRASSE"},
        {"straße", 7, 7, ""},  // no room for the NUL
        {"straße", 1, 7, ""},
        {"äöü", 16, 6, "ÄÖÜ"},
        {"", 16, 0, ""},
        {"ABC 123", 16, 7, "ABC 123"},
    };
    for (const Case &c : cases) {
        char szOut[16];
        // Filling with 'Z' makes a missing terminator or a stray write visible to EXPECT_STREQ.
        memset(szOut, 'Z', sizeof(szOut));
        EXPECT_EQ(VLIBCUnicodeUtf8StrUpper(c.szIn, szOut, c.cbDst), c.expect) << c.szIn;
        EXPECT_STREQ(szOut, c.szOut) << c.szIn << " " << c.cbDst;
    }
    // Measuring only: no destination at all.
    EXPECT_EQ(VLIBCUnicodeUtf8StrUpper("straße", nullptr, 0), 7);
}

// Unlike the comparison, this function fails with -1. A null destination is refused when cbDst is
// 8, while null with 0 is the measuring call above. A negative size is refused too.
TEST(UnicodeUtf8StrUpper, Failures)
{
    char szOut[8];
    struct Case {
        const char *szIn;
        char *szDst;
        int cbDst;
        int err;
    } cases[] = {
        {nullptr, szOut, 8, VLIB_ERR_BAD_PARAMETER},
        {"a", szOut, -1, VLIB_ERR_BAD_PARAMETER},
        {"a", nullptr, 8, VLIB_ERR_BAD_PARAMETER},
        {"\xc3(", szOut, 8, VLIB_ERR_UNICODE},
    };
    for (const Case &c : cases) {
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(VLIBCUnicodeUtf8StrUpper(c.szIn, c.szDst, c.cbDst), -1);
        EXPECT_EQ(VLIBCErrGet(), c.err);
    }
}

// "aßb" is 3 UTF-16 units and "ASSB" is 4. Capacities 1, 3 and 4 lack room for the text plus its
// terminator, so the function must grow the buffer through pDst. 5 fits exactly and 16 leaves
// spare room. The count returned, 4, excludes the terminator, and the test frees pDst afterwards,
// so the block left there must be one that free accepts.
TEST(UnicodeUtf16StrUpper, GrowsTheDestinationWhenTheMappingIsLonger)
{
    UChar src[8];
    int32_t cchSrc;
    UErrorCode status = U_ZERO_ERROR;
    // A source length of -1 reads up to the NUL; 8 units leave room for the 3 converted.
    u_strFromUTF8(src, 8, &cchSrc, "aßb", -1, &status);
    ASSERT_TRUE(U_SUCCESS(status));

    struct Case {
        int cap;
    } cases[] = {{1}, {3}, {4}, {5}, {16}};
    for (const Case &c : cases) {
        UChar *pDst = static_cast<UChar *>(malloc(sizeof(UChar) * (size_t)c.cap));
        ASSERT_NE(pDst, nullptr);
        int cch = VLIBCUnicodeUtf16StrUpper(src, &pDst, c.cap);
        ASSERT_EQ(cch, 4) << c.cap;
        char szOut[16];
        int32_t cb;
        status = U_ZERO_ERROR;
        u_strToUTF8(szOut, sizeof(szOut), &cb, pDst, cch, &status);
        EXPECT_TRUE(U_SUCCESS(status));
        EXPECT_STREQ(szOut, "ASSB") << c.cap;
        // The terminator sits at index cch, so a buffer still at capacity 4 could not pass here.
        EXPECT_EQ(pDst[cch], 0) << "terminated, cap " << c.cap;
        free(pDst);
    }

    UChar *pDst = static_cast<UChar *>(malloc(sizeof(UChar) * 4));
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCUnicodeUtf16StrUpper(nullptr, &pDst, 4), -1);
    EXPECT_EQ(VLIBCUnicodeUtf16StrUpper(src, nullptr, 4), -1);
    EXPECT_EQ(VLIBCUnicodeUtf16StrUpper(src, &pDst, 0), -1);
    // Only the code left by the last call, with capacity 0, is checked: zero is refused even
    // though the function can grow the buffer.
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    free(pDst);
}

}  // namespace
