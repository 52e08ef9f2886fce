// The precheck's text handling: a patch template's one "%s" is filled and
// nothing else of it is interpreted; reason-file values stay on one line.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "precheck/precheck.h"

namespace {

struct TemplateCase {
    const char *szName;
    const char *szTemplate;
    const char *szValue;
    size_t cbOut;
    const char *szExpected;
};

class SubstituteTemplate : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(SubstituteTemplate, FillsOnlyTheFirstSlot)
{
    const TemplateCase &c = GetParam();
    char szOut[64];
    // Every byte starts as 'X', so the loop below can see any write past cbOut.
    memset(szOut, 'X', sizeof(szOut));
    // The table's buffer sizes must fit szOut, or the call could write outside it and the tail
    // check would mean nothing.
    ASSERT_LE(c.cbOut, sizeof(szOut));
    UPDTSubstituteTemplate(c.szTemplate, c.szValue, szOut, c.cbOut);
    EXPECT_STREQ(szOut, c.szExpected);
    // Nothing is written past the buffer given.
    for (size_t i = c.cbOut; i < sizeof(szOut); ++i) ASSERT_EQ(szOut[i], 'X') << i;
}

// Only the first "%s" is replaced. Later "%s" and other conversions stay literal, and the value is
// copied as text, never read as a template. A null template yields "" and a null value inserts
// nothing. Output is cut to cbOut - 1 characters plus the terminator: "abc%s" with "defghij" in 8
// bytes gives "abcdefg", and 1 byte holds only the terminator.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubstituteTemplate,
    ::testing::Values(
        TemplateCase{"Middle", "Update to %s first.", "Orvane 6.0-7321", 64,
                     "Update to Orvane 6.0-7321 first."},
        TemplateCase{"AtStartAndEnd", "%s", "GuestHost, VastStore", 64, "GuestHost, VastStore"},
        TemplateCase{"ConversionsStayText", "%n%s%s %d %x %%", "v", 64, "%nv%s %d %x %%"},
        TemplateCase{"ValueIsNotATemplate", "[%s]", "%s%n", 64, "[%s%n]"},
        TemplateCase{"NoSlot", "No slot here.", "v", 64, "No slot here."},
        TemplateCase{"EmptyTemplate", "", "v", 64, ""},
        TemplateCase{"NullTemplate", nullptr, "v", 64, ""},
        TemplateCase{"NullValue", "a%sb", nullptr, 64, "ab"},
        TemplateCase{"CutAtBufferEnd", "abc%s", "defghij", 8, "abcdefg"},
        TemplateCase{"OneByteBuffer", "abc%s", "d", 1, ""}),
    [](const ::testing::TestParamInfo<TemplateCase> &info) {
        return std::string(info.param.szName);
    });

TEST(ReasonOneLine, LineFeedsBecomeBlanks)
{
    // Only line feeds become blanks. The carriage return stays, so "\r\n\n" turns into "\r" and
    // two blanks.
    char sz[] = "first\nsecond\r\n\nthird\n";
    UPDTReasonOneLine(sz);
    EXPECT_STREQ(sz, "first second\r  third ");

    // Text with no line feed, markup included, is left unchanged.
    char szPlain[] = "<li>a</li><br>";
    UPDTReasonOneLine(szPlain);
    EXPECT_STREQ(szPlain, "<li>a</li><br>");
    UPDTReasonOneLine(nullptr);  // nothing to do, no crash
}

}  // namespace
