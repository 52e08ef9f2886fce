// Reading key-value files: the line format (comments, quotes, blanks, '='
// handling, first match), the buffer-size protocol, error codes, the in-place
// key match and the word check.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "file_kv_test_util.h"
#include "vlibc.h"

namespace {

using unittest::ScratchDir;

// One row of the line-format table: the file content, the key looked up, the flags passed, and the
// expected return with its value. The expected return counts the terminating NUL, so "a b" expects
// 4.
struct GetCase {
    const char *name;
    std::string content;
    const char *key;
    int flags;
    int rc;             // expected result; 0 means absent
    const char *value;  // expected value when rc > 0
};

// Each row of kGetCases becomes its own test and writes its content into a fresh scratch
// directory.
class GetKeyValueFormat : public ::testing::TestWithParam<GetCase> {};

TEST_P(GetKeyValueFormat, ReadsAsTheFormatSays)
{
    const GetCase &c = GetParam();
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.Write("f.conf", c.content);

    char szBuf[256];
    // The 'Z' fill lets the absent-key branch prove that not even the first byte was written.
    memset(szBuf, 'Z', sizeof szBuf);
    // Clearing the error first means the later VLIBCErrGet check can only see a code set by this
    // call.
    VLIBCErrSet(0, "", 0);
    int rc = VLIBCFileGetKeyValue(path.c_str(), c.key, szBuf, sizeof szBuf, c.flags);
    EXPECT_EQ(rc, c.rc);
    if (c.rc > 0) {
        EXPECT_STREQ(szBuf, c.value);
        // For "x" that is 2 and for an empty value it is 1. A return of 0 is therefore free to
        // mean absent.
        EXPECT_EQ((size_t)rc, strlen(c.value) + 1);
    } else {
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_KEY_NOT_FOUND);
        EXPECT_EQ(szBuf[0], 'Z') << "nothing may be copied for an absent key";
    }
}

// Rows with flags 1 expect the last matching line to decide, and rows with 0 expect the first. A
// matching line with nothing after '=' or with no '=' at all counts as absent, and without the
// flag it hides later lines. Blanks after '=' or a pair of quotes give a real empty value (return
// 1). With the flag, lines that have no value do not override an earlier value.
const GetCase kGetCases[] = {
    {"QuotedWithBlanks", "key = \"a b\" \n", "key", 0, 4, "a b"},
    {"PlainWithInnerBlank", "key=a b\n", "key", 0, 4, "a b"},
    {"QuotedKey", "\"key\"=x\n", "key", 0, 2, "x"},
    {"KeyCaseSensitive", "KEY=x\n", "key", 0, 0, nullptr},
    {"HashComment", "# key=x\n", "key", 0, 0, nullptr},
    {"SemicolonComment", ";key=x\n", "key", 0, 0, nullptr},
    {"SemicolonCommentNoBlank", ";key=x\nkey=y\n", "key", 0, 2, "y"},
    {"IndentedHashIsNoComment", " # key=x\n", "# key", 0, 2, "x"},
    {"IndentedHashKeyIsNotKey", " # key=x\n", "key", 0, 0, nullptr},
    {"EmptyValueHidesLater", "key=\nkey=x\n", "key", 0, 0, nullptr},
    {"EmptyValueLastWinsFlag", "key=\nkey=x\n", "key", 1, 2, "x"},
    {"BareKeyHidesLater", "key\nkey=x\n", "key", 0, 0, nullptr},
    {"FirstMatchWins", "other=1\nkey=2\nkey=3\n", "key", 0, 2, "2"},
    {"LastMatchWithFlag", "other=1\nkey=2\nkey=3\n", "key", 1, 2, "3"},
    {"LastWithValueWithFlag", "key=1\nkey=\nkey\n", "key", 1, 2, "1"},
    {"QuotedEmptyValue", "key=\"\"\n", "key", 0, 1, ""},
    {"BlankValueIsEmptyValue", "key=  \n", "key", 0, 1, ""},
    {"NoValueAtEof", "key=", "key", 0, 0, nullptr},
    {"ValueStartingWithEquals", "key==x\n", "key", 0, 3, "=x"},
    {"ValueHoldingEquals", "key=a=b\n", "key", 0, 4, "a=b"},
    {"LeadingEqualsSkipped", "==key=x\n", "key", 0, 2, "x"},
    {"SectionsDoNotScope", "[a]\nk=1\n[b]\nk=2\n", "k", 0, 2, "1"},
    {"LastLineWithoutLf", "a=1\nkey=x", "key", 0, 2, "x"},
    {"CrLfLine", "key=x\r\n", "key", 0, 2, "x"},
    {"TabsAndSpaces", "\t key \t=\t v \t\n", "key", 0, 2, "v"},
    {"SingleQuotesKept", "key='a b'\n", "key", 0, 6, "'a b'"},
    {"LoneDoubleQuoteKept", "key=\"\n", "key", 0, 2, "\""},
    {"OnlyOuterQuotePairDropped", "key= \"a\" \"b\" \n", "key", 0, 6, "a\" \"b"},
    {"BlanksInsideQuotesKept", "key=\" a \"\n", "key", 0, 4, " a "},
    {"VerticalTabIsNoBlank", "key=\vv\n", "key", 0, 3, "\vv"},
    {"BlankLinesIgnored", "\n\n  \nkey=x\n", "key", 0, 2, "x"},
    {"EmptyFile", "", "key", 0, 0, nullptr},
};

// The row's name becomes the test name, so every name in kGetCases must be unique and usable as a
// gtest identifier.
INSTANTIATE_TEST_SUITE_P(Lines, GetKeyValueFormat, ::testing::ValuesIn(kGetCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The 70000-byte first line and the 100000-byte value check that the reader does not cut lines at
// any fixed length.
TEST(GetKeyValue, LineLongerThanAnyFixedBufferIsReadWhole)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string value(100000, 'v');
    std::string path = dir.Write("f", std::string(70000, 'x') + "=1\nkey=" + value + "\n");
    // The buffer is exactly value length plus NUL, 100001 bytes, which is the smallest size the
    // size protocol accepts.
    std::string buf(value.size() + 1, '\0');
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "key", &buf[0], (int)buf.size(), 0),
              (int)value.size() + 1);
    // c.str() stops at the copied NUL, so this compares exactly the stored value.
    EXPECT_EQ(buf.c_str(), value);
}

// A null buffer with size 0 asks for the needed size. A real buffer must hold the value plus its
// NUL or the call fails without writing.
TEST(GetKeyValue, SizeProtocol)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.Write("f", "key=hello\n");

    // Size query: no buffer, size 0.
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "key", nullptr, 0, 0), 6);

    // Exactly large enough.
    char szExact[6];
    // "hello" plus NUL is 6 bytes, so a 6-byte buffer succeeds and the return equals its size.
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "key", szExact, sizeof szExact, 0), 6);
    EXPECT_STREQ(szExact, "hello");

    // One byte too small: failure, buffer untouched.
    char szSmall[5];
    memset(szSmall, 'Z', sizeof szSmall);
    // The reset ensures that BUF_TOO_SMALL comes from this call and not from an earlier one.
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "key", szSmall, sizeof szSmall, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BUF_TOO_SMALL);
    EXPECT_EQ(std::string(szSmall, sizeof szSmall), "ZZZZZ");

    // A real buffer of size 0 cannot hold anything either.
    char c = 'Z';
    // Only a null pointer with size 0 is a size query. A non-null pointer with size 0 is treated
    // as a buffer too small for any value, even an empty one.
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "key", &c, 0, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BUF_TOO_SMALL);
    EXPECT_EQ(c, 'Z');
}

// With flags bit 0 an earlier value may fit while the deciding later one does
// not: the call fails and the buffer must still be untouched.
TEST(GetKeyValue, LastWinsTooLongLeavesBufferUntouched)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // "ab" needs 3 bytes and fits in 8, but "much-too-long" needs 14. With the flag set, the
    // second line decides the result.
    std::string path = dir.Write("f", "key=ab\nkey=much-too-long\n");
    char szBuf[8];
    memset(szBuf, 'Z', sizeof szBuf);
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "key", szBuf, sizeof szBuf, 1), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BUF_TOO_SMALL);
    EXPECT_EQ(std::string(szBuf, sizeof szBuf), std::string(8, 'Z'));
}

TEST(GetKeyValue, Failures)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.Write("f", "key=x\n");
    char szBuf[16];
    // One row per argument error or file error. Each row expects -1 together with its error code.
    struct Case {
        const char *name;
        const char *path;
        const char *key;
        char *buf;
        int cb;
        int flags;
        int code;
    } cases[] = {
        {"NullPath", nullptr, "key", szBuf, 16, 0, VLIB_ERR_BAD_PARAMETER},
        {"NullKey", path.c_str(), nullptr, szBuf, 16, 0, VLIB_ERR_BAD_PARAMETER},
        {"NullBufferWithSize", path.c_str(), "key", nullptr, 16, 0, VLIB_ERR_BAD_PARAMETER},
        {"NegativeFlags", path.c_str(), "key", szBuf, 16, -1, VLIB_ERR_BAD_PARAMETER},
        {"MissingFile", "/nonexistent-kvtest/f", "key", szBuf, 16, 0, VLIB_ERR_OPEN},
        // A genuine read error (EIO) must not pass for an absent key.
        {"ReadError", "/proc/self/mem", "key", szBuf, 16, 0, VLIB_ERR_READ},
    };
    // The error is reset before each row, so every row's code is checked on its own.
    for (const Case &c : cases) {
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(VLIBCFileGetKeyValue(c.path, c.key, c.buf, c.cb, c.flags), -1) << c.name;
        EXPECT_EQ(VLIBCErrGet(), c.code) << c.name;
    }
}

// Passing a directory is not an open error: the call returns 0 with KEY_NOT_FOUND, the same as a
// file with no lines.
TEST(GetKeyValue, DirectoryReadsAsEmpty)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    char szBuf[16];
    EXPECT_EQ(VLIBCFileGetKeyValue(dir.path().c_str(), "key", szBuf, sizeof szBuf, 0), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_KEY_NOT_FOUND);
}

// lineAfter shows that the match writes into the caller's line. When the line has an '=', a NUL
// replaces the '=' that ends the key part. Comment lines and lines without '=' stay unchanged.
struct KeyMatchCase {
    const char *line;
    const char *key;
    int match;
    const char *lineAfter;  // the caller's copy after the call
};

// Blanks and surrounding quotes are ignored when comparing but stay in the text. Leading '=' signs
// are skipped, and the cut happens even when the key then fails to match ("KEY" and "keys").
TEST(LineKeyMatch, MatchesAndLeavesKeyTextAsWritten)
{
    const KeyMatchCase cases[] = {
        {"  key = old\n", "key", 1, "  key "},
        {"\"key\"=x\n", "key", 1, "\"key\""},
        {"==key=x\n", "key", 1, "==key"},
        {"key\n", "key", 1, "key\n"},
        {"key==x\n", "key", 1, "key"},
        {"KEY=x\n", "key", 0, "KEY"},
        {"keys=x\n", "key", 0, "keys"},
        {"#key=x\n", "key", 0, "#key=x\n"},
        {";key=x\n", "key", 0, ";key=x\n"},
        {" #key=x\n", "#key", 1, " #key"},
        {"==\n", "", 1, "==\n"},  // only the line feed is left as key part
        {"==", "", 0, "=="},      // no key part at all
    };
    for (const KeyMatchCase &c : cases) {
        // The line is copied into a std::string because the call modifies it, and the string
        // literals in the table must not be written to.
        std::string line = c.line;
        EXPECT_EQ(VLIBCFileLineKeyMatch(&line[0], c.key), c.match) << c.line;
        EXPECT_STREQ(line.c_str(), c.lineAfter) << c.line;
    }
}

// Each null argument yields 0 rather than -1, and the reason is left in VLIBCErrGet.
TEST(LineKeyMatch, NullArguments)
{
    char szLine[] = "k=v";
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCFileLineKeyMatch(nullptr, "k"), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCFileLineKeyMatch(szLine, nullptr), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
}

// resultIfAbsent is returned only when the key is missing or has no value. The value 7 keeps it
// apart from the 0 and 1 that comparisons give.
struct CheckCase {
    const char *name;
    std::string content;
    const char *word;
    int resultIfAbsent;
    int expected;
};

// The last two rows expect a 511-character value to be read and compared, while 512 characters
// make the call fail and return 0, not the default.
TEST(CheckKeyValue, ComparesWordIgnoringAsciiCase)
{
    const CheckCase cases[] = {
        {"UpperValueLowerWord", "k=Yes\n", "yes", 7, 1},
        {"LowerValueUpperWord", "k=yes\n", "YES", 7, 1},
        {"QuotedValue", "k=\"yes\"\n", "yes", 7, 1},
        {"Differs", "k=no\n", "yes", 7, 0},
        {"PrefixIsNotEqual", "k=yes2\n", "yes", 7, 0},
        {"AbsentKeyGivesDefault", "other=yes\n", "yes", 7, 7},
        {"NoValueCountsAsAbsent", "k=\n", "yes", 7, 7},
        {"EmptyValueIsNotAbsent", "k=\"\"\n", "yes", 7, 0},
        {"Value511Fits", "k=" + std::string(511, 'a') + "\n", nullptr, 7, 1},
        {"Value512IsReadFailure", "k=" + std::string(512, 'a') + "\n", nullptr, 7, 0},
    };
    // Each row gets its own scratch directory and file, so rows cannot see each other's content.
    for (const CheckCase &c : cases) {
        ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        std::string path = dir.Write("f", c.content);
        // Long-value rows compare against the value itself.
        std::string word = c.word ? c.word : c.content.substr(2, c.content.size() - 3);
        EXPECT_EQ(VLIBCFileCheckKeyValue(path.c_str(), "k", word.c_str(), c.resultIfAbsent),
                  c.expected)
            << c.name;
    }
}

// Every failure returns 0, so a caller cannot mistake an error for the default of 7.
TEST(CheckKeyValue, FailuresGiveZeroNotTheDefault)
{
    // A missing file counts as a failure and not as an absent key, which is why 0 comes back here.
    EXPECT_EQ(VLIBCFileCheckKeyValue("/nonexistent-kvtest/f", "k", "yes", 7), 0);
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCFileCheckKeyValue(nullptr, "k", "yes", 7), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.Write("f", "k=yes\n");
    // A null key or a null word on a readable file also gives 0.
    EXPECT_EQ(VLIBCFileCheckKeyValue(path.c_str(), nullptr, "yes", 7), 0);
    EXPECT_EQ(VLIBCFileCheckKeyValue(path.c_str(), "k", nullptr, 7), 0);
}

}  // namespace
