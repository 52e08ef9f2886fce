// Error state, trimming, splitting, marker files and the durable log line.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "vlibc.h"
#include "vlibc_name.h"

namespace {

using Strings = std::vector<std::string>;

// Uses lstat, so a dangling symlink counts as existing. The tests use this to prove that nothing
// was created at a path or behind a link.
bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Binary mode keeps the bytes exactly as written. The tests compare whole contents, including
// trailing newlines.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Owns one list for the length of a test scope and frees it on destruction. Callers pass &p to
// functions that take a VLIBSzList**, so the holder frees whatever pointer those functions leave
// in p.
struct ListHolder {
    VLIBSzList *p = VLIBCSzListAlloc(512);
    ~ListHolder() { VLIBCSzListFree(p); }
};

// Copies the items in index order, from 0 to nItem-1, into std::string values. This lets a list be
// compared with EXPECT_EQ against a plain vector, empty strings included.
Strings Items(const VLIBSzList *pList)
{
    Strings v;
    for (int i = 0; i < pList->nItem; ++i) v.emplace_back(VLIBCSzListGet(pList, i));
    return v;
}

// ---- error state ----

TEST(ErrorState, IsPerThreadAndOnlyOverwrittenByFailures)
{
    // Stores a known failure on the main thread first. The checks after the join can then show
    // that the other thread's failure did not replace it.
    VLIBCErrSet(VLIB_ERR_READ, "main.cpp", 11);
    int codeThread = -1;
    int codeThreadAfter = -1;
    std::string fileThread;
    std::thread t([&] {
        codeThread = VLIBCErrGet();  // a new thread starts clean
        // A null list makes Get fail with VLIB_ERR_BAD_PARAMETER. The failure is recorded only in
        // this new thread's error state.
        EXPECT_EQ(VLIBCSzListGet(nullptr, 0), nullptr);
        codeThreadAfter = VLIBCErrGet();
        fileThread = VLIBCErrGetFile();
    });
    t.join();
    EXPECT_EQ(codeThread, 0);
    EXPECT_EQ(codeThreadAfter, VLIB_ERR_BAD_PARAMETER);
    // The recorded file is the one holding the failing check, here list_alloc.cpp, even though the
    // call made was VLIBCSzListGet.
    EXPECT_EQ(fileThread, "list_alloc.cpp");
    // The other thread's failure did not touch this thread's state.
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_READ);
    EXPECT_STREQ(VLIBCErrGetFile(), "main.cpp");
    EXPECT_EQ(VLIBCErrGetLine(), 11);

    // A successful call leaves the last failure in place.
    ListHolder l;
    ASSERT_EQ(VLIBCSzListPush(&l.p, "ok"), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_READ);
    EXPECT_EQ(VLIBCErrGetLine(), 11);
}

TEST(ErrorState, RecordsTheFailingCheck)
{
    EXPECT_EQ(VLIBCSzListRemove(nullptr, 0), nullptr);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrGetFile(), "list_remove.cpp");
    // Only a positive line is required, because the exact line depends on the library source.
    EXPECT_GT(VLIBCErrGetLine(), 0);
}

// ---- trimming ----

TEST(StrTrimSpace, BlanksAndOnePairOfDoubleQuotes)
{
    // Leading and trailing space, tab, CR and LF are stripped, then one pair of surrounding double
    // quotes is removed if both ends are quotes. For example, "\"\"x\"\"" loses one pair and gives
    // "\"x\"". A lone "\"" has no pair, since one character cannot be both ends.
    struct Case {
        const char *szIn;
        const char *szOut;
    } cases[] = {
        {"  \t\"a phrase\" \r\n", "a phrase"},
        {"\"\"", ""},
        {"\"", "\""},
        {"'word'", "'word'"},
        {" \t\r\n ", ""},
        {"", ""},
        {"\"\"x\"\"", "\"x\""},  // exactly one pair
        {"\"a", "\"a"},
        {"\vx\f", "\vx\f"},  // vertical tab and form feed are not blanks
        {"a b", "a b"},
    };
    for (const Case &c : cases) {
        // In place (null destination), into the source itself, and into another buffer.
        std::string s1 = c.szIn, s2 = c.szIn, s3 = c.szIn;
        char szOut[64];
        // Fills the buffer with 'Z' so the result matches only if the function writes its own
        // terminator.
        memset(szOut, 'Z', sizeof(szOut));
        // The return value is the length of the trimmed text, for example 8 for "a phrase".
        int cch = (int)strlen(c.szOut);
        EXPECT_EQ(VLIBCStrTrimSpace(s1.data(), nullptr), cch) << c.szIn;
        EXPECT_STREQ(s1.c_str(), c.szOut) << c.szIn;
        EXPECT_EQ(VLIBCStrTrimSpace(s2.data(), s2.data()), cch) << c.szIn;
        EXPECT_STREQ(s2.c_str(), c.szOut) << c.szIn;
        EXPECT_EQ(VLIBCStrTrimSpace(s3.data(), szOut), cch) << c.szIn;
        EXPECT_STREQ(szOut, c.szOut) << c.szIn;
        EXPECT_EQ(s3, c.szIn) << "source untouched";
    }
}

TEST(StrTrim, CharacterSetWithoutQuoteHandling)
{
    // A null set trims the default blanks but keeps quotes, as the first case shows. An empty set
    // trims nothing.
    struct Case {
        const char *szIn;
        const char *szSet;
        const char *szOut;
    } cases[] = {
        {"  \"x\"  ", nullptr, "\"x\""},
        {"--a-b--", "-", "a-b"},
        {"xyzabczyx", "xyz", "abc"},
        {"----", "-", ""},
        {"abc", "", "abc"},
    };
    for (const Case &c : cases) {
        std::string s = c.szIn;
        EXPECT_EQ(VLIBCStrTrim(s.data(), nullptr, c.szSet), (int)strlen(c.szOut)) << c.szIn;
        EXPECT_STREQ(s.c_str(), c.szOut) << c.szIn;
    }
}

TEST(StrTrim, RefusesNullSourceAndDestinationInsideTheSource)
{
    char sz[] = "  abc  ";
    // Clears the error before each call, so the check after it proves that this call set
    // VLIB_ERR_BAD_PARAMETER.
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCStrTrimSpace(nullptr, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    VLIBCErrSet(0, "", 0);
    // sz+3 points inside the source without being its start, so the call is refused. Only a null
    // destination or the source itself may overlap the input. The text must stay unchanged.
    EXPECT_EQ(VLIBCStrTrim(sz, sz + 3, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    EXPECT_STREQ(sz, "  abc  ");
}

// ---- splitting ----

TEST(StrSplit, TokAndSepAgainstTheSameTexts)
{
    // Tok drops empty pieces, while Sep keeps them, so n delimiters give n+1 pieces. For example,
    // ",,," gives four empty pieces. Empty input gives no tokens but one empty piece. An empty
    // delimiter set returns the whole text as a single piece.
    struct Case {
        const char *szIn;
        const char *szDelim;
        Strings tok;
        Strings sep;
    } cases[] = {
        {"a,,b", ",", {"a", "b"}, {"a", "", "b"}},
        {",a,", ",", {"a"}, {"", "a", ""}},
        {"a b\tc", " \t", {"a", "b", "c"}, {"a", "b", "c"}},
        {"", ",", {}, {""}},
        {",,,", ",", {}, {"", "", "", ""}},
        {"abc", "", {"abc"}, {"abc"}},
    };
    for (const Case &c : cases) {
        ListHolder tok, sep;
        // The list is seeded with "before" to show that Tok appends rather than replaces. The
        // return counts only the new pieces: "a,,b" returns 2 while the list then holds 3 items.
        ASSERT_GE(VLIBCSzListPush(&tok.p, "before"), 0);
        EXPECT_EQ(VLIBCStrTok(c.szIn, c.szDelim, &tok.p), (int)c.tok.size()) << c.szIn;
        EXPECT_EQ(VLIBCStrSep(c.szIn, c.szDelim, &sep.p), (int)c.sep.size()) << c.szIn;
        Strings tokExpect{"before"};
        tokExpect.insert(tokExpect.end(), c.tok.begin(), c.tok.end());
        EXPECT_EQ(Items(tok.p), tokExpect) << c.szIn;
        EXPECT_EQ(Items(sep.p), c.sep) << c.szIn;
    }
}

TEST(StrSplit, LeadingEmptyPieceSurvivesCompacting)
{
    ListHolder l;
    // After compacting, the items and their order must remain, including the empty first piece.
    ASSERT_EQ(VLIBCStrSep(",a", ",", &l.p), 2);
    VLIBCSzListCompact(l.p);
    EXPECT_EQ(Items(l.p), (Strings{"", "a"}));
}

TEST(StrSplit, CallerTextIsNotCut)
{
    // The array is const, so both splitters must copy their pieces instead of writing terminators
    // into the input. The second call appends to the same list, and each call returns only its own
    // count of 2.
    const char szIn[] = "a,b";
    ListHolder l;
    ASSERT_EQ(VLIBCStrTok(szIn, ",", &l.p), 2);
    ASSERT_EQ(VLIBCStrSep(szIn, ",", &l.p), 2);
    EXPECT_STREQ(szIn, "a,b");
}

TEST(StrSplit, BadArguments)
{
    ListHolder l;
    // The address of a null list pointer is refused just like a null address.
    VLIBSzList *pNull = nullptr;
    struct Case {
        const char *sz;
        const char *szDelim;
        VLIBSzList **pp;
    } cases[] = {
        {nullptr, ",", &l.p}, {"a", nullptr, &l.p}, {"a", ",", nullptr}, {"a", ",", &pNull}};
    for (const Case &c : cases) {
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(VLIBCStrTok(c.sz, c.szDelim, c.pp), -1);
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(VLIBCStrSep(c.sz, c.szDelim, c.pp), -1);
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    }
    // None of the refused calls may add an item to the list.
    EXPECT_EQ(l.p->nItem, 0);
}

TEST(StrSepNonEmpty, CutsInPlaceSkippingEmptyPieces)
{
    // Cuts in place, skipping empty pieces: ",,ab,,c," gives "ab" and leaves szPos at ",c,". The
    // next call gives "c" and leaves szPos at the empty text after the last comma. A third call
    // finds no piece and sets szPos to null. From then on every call returns null.
    char sz[] = ",,ab,,c,";
    char *szPos = sz;
    EXPECT_STREQ(VLIBCStrSepNonEmpty(&szPos, ","), "ab");
    EXPECT_STREQ(szPos, ",c,");
    EXPECT_STREQ(VLIBCStrSepNonEmpty(&szPos, ","), "c");
    EXPECT_STREQ(szPos, "");
    EXPECT_EQ(VLIBCStrSepNonEmpty(&szPos, ","), nullptr);
    EXPECT_EQ(szPos, nullptr);
    EXPECT_EQ(VLIBCStrSepNonEmpty(&szPos, ","), nullptr);
    EXPECT_EQ(VLIBCStrSepNonEmpty(nullptr, ","), nullptr);
    char sz2[] = "x";
    szPos = sz2;
    // A null delimiter set returns null.
    EXPECT_EQ(VLIBCStrSepNonEmpty(&szPos, nullptr), nullptr);
}

TEST(StrSepPair, KeyAndValueTrimmed)
{
    // Splits at the first '=' only, so "a=b=c" keeps "b=c" as the value. Key and value are trimmed
    // like StrTrimSpace, so quotes are removed and the '=' inside them survives. An empty value is
    // accepted. An empty or blank key, a missing '=', or empty input fails with
    // VLIB_ERR_BAD_PARAMETER and adds no items.
    struct Case {
        const char *szIn;
        int expect;
        Strings items;
    } cases[] = {
        {" key = value ", 0, {"key", "value"}},
        {"key=", 0, {"key", ""}},
        {"k=\"quoted = text\"", 0, {"k", "quoted = text"}},
        {"a=b=c", 0, {"a", "b=c"}},
        {"=value", -1, {}},
        {"  =value", -1, {}},
        {"novalue", -1, {}},
        {"", -1, {}},
    };
    for (const Case &c : cases) {
        ListHolder l;
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(VLIBCStrSepPair(c.szIn, &l.p), c.expect) << c.szIn;
        EXPECT_EQ(Items(l.p), c.items) << c.szIn;
        EXPECT_EQ(VLIBCErrGet(), c.expect < 0 ? VLIB_ERR_BAD_PARAMETER : 0) << c.szIn;
    }
    ListHolder l;
    EXPECT_EQ(VLIBCStrSepPair(nullptr, &l.p), -1);
    EXPECT_EQ(VLIBCStrSepPair("a=b", nullptr), -1);
}

// ---- marker files ----

TEST(FileIsRegular, OnlyRegularFilesFollowingLinks)
{
    unittest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::ofstream(dir.Path("file")) << "x";
    ASSERT_EQ(mkdir(dir.Path("dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("file", dir.Path("link").c_str()), 0);
    ASSERT_EQ(symlink("missing", dir.Path("dangling").c_str()), 0);
    struct Case {
        std::string path;
        int expect;
    } cases[] = {{dir.Path("file"), 1},
                 {dir.Path("link"), 1},
                 {dir.Path("dir"), 0},
                 {dir.Path("missing"), 0},
                 {dir.Path("dangling"), 0}};
    // The check follows links, so a link to a file counts and a dangling link does not.
    for (const Case &c : cases) EXPECT_EQ(VLIBCFileIsRegular(c.path.c_str()), c.expect) << c.path;
    EXPECT_EQ(VLIBCFileIsRegular(nullptr), 0);
}

// Markers are looked at by their own name: only a regular file there counts,
// never what a link names.
TEST(FileIsMarker, OnlyRegularFilesNeverFollowingLinks)
{
    unittest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::ofstream(dir.Path("file")) << "x";
    ASSERT_EQ(mkdir(dir.Path("dir").c_str(), 0755), 0);
    // A FIFO is included to show that a file type other than regular is rejected even though the
    // name is never followed.
    ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("file", dir.Path("link").c_str()), 0);
    ASSERT_EQ(symlink("missing", dir.Path("dangling").c_str()), 0);
    struct Case {
        std::string path;
        int expect;
    } cases[] = {{dir.Path("file"), 1}, {dir.Path("link"), 0},    {dir.Path("dir"), 0},
                 {dir.Path("fifo"), 0}, {dir.Path("missing"), 0}, {dir.Path("dangling"), 0}};
    for (const Case &c : cases) EXPECT_EQ(VLIBCFileIsMarker(c.path.c_str()), c.expect) << c.path;
    EXPECT_EQ(VLIBCFileIsMarker(nullptr), 0);
    // Checking a missing path must not create it.
    EXPECT_FALSE(Exists(dir.Path("missing")));
}

TEST(FileTouch, CreatesMissingFileAndLeavesExistingOneAlone)
{
    unittest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string marker = dir.Path("marker");
    ASSERT_EQ(VLIBCFileTouch(marker.c_str()), 0);
    EXPECT_EQ(VLIBCFileIsRegular(marker.c_str()), 1);
    EXPECT_EQ(ReadFile(marker), "");

    std::string existing = dir.Path("existing");
    std::ofstream(existing) << "contents";
    // Sets both timestamps to a fixed value. The checks after the touch can then show that an
    // existing file keeps its times and its contents.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, existing.c_str(), times, 0), 0);
    ASSERT_EQ(VLIBCFileTouch(existing.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(existing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(ReadFile(existing), "contents");
}

TEST(FileTouch, FailsWhereNoRegularFileCanBe)
{
    unittest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(mkdir(dir.Path("dir").c_str(), 0755), 0);
    // A FIFO without a reader must fail at once, not block the caller.
    ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0644), 0);
    // Links are never taken for a marker nor created through: a dangling
    // one would make the caller create its target.
    std::ofstream(dir.Path("target")) << "kept";
    ASSERT_EQ(symlink("target", dir.Path("link").c_str()), 0);
    ASSERT_EQ(symlink("behind", dir.Path("dangling").c_str()), 0);
    struct Case {
        std::string path;
    } cases[] = {{dir.Path("dir")},
                 {dir.Path("fifo")},
                 {dir.Path("missing/marker")},
                 {dir.Path("link")},
                 {dir.Path("dangling")}};
    for (const Case &c : cases) {
        EXPECT_EQ(VLIBCFileTouch(c.path.c_str()), -1) << c.path;
        // After each refused touch, nothing at the path is taken for a marker.
        EXPECT_EQ(VLIBCFileIsMarker(c.path.c_str()), 0) << c.path;
    }
    // The dangling link's target was not created, and the linked file's contents were not
    // rewritten.
    EXPECT_FALSE(Exists(dir.Path("behind")));
    EXPECT_EQ(ReadFile(dir.Path("target")), "kept");
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
}

// A FIFO that has a reader opens fine, but it is still not a marker file.
TEST(FileTouch, FifoWithReaderIsNotReportedAsMarker)
{
    unittest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string fifo = dir.Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // The reader is opened non-blocking, so this open does not wait for a writer. With a reader
    // present, opening for writing could succeed, so the refusal has to come from the file-type
    // check.
    int fdReader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fdReader, 0);
    EXPECT_EQ(VLIBCFileTouch(fifo.c_str()), -1);
    close(fdReader);
}

// ---- durable log line ----

TEST(ErrorLogSet, AppendsLinesCreatingTheFile)
{
    unittest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string log = dir.Path("update.log");
    // Each call appends the text plus a newline and creates the file on the first call. Empty text
    // therefore writes an empty line.
    ASSERT_EQ(VLIBCErrorLogSet(log.c_str(), "first line"), 0);
    ASSERT_EQ(VLIBCErrorLogSet(log.c_str(), ""), 0);
    ASSERT_EQ(VLIBCErrorLogSet(log.c_str(), "third"), 0);
    EXPECT_EQ(ReadFile(log), "first line\n\nthird\n");
}

TEST(ErrorLogSet, Failures)
{
    unittest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string missingDir = dir.Path("missing/log");
    struct Case {
        const char *szPath;
        const char *szText;
        int err;
    } cases[] = {
        {nullptr, "x", VLIB_ERR_BAD_PARAMETER},
        {"/dev/null", nullptr, VLIB_ERR_BAD_PARAMETER},
        {missingDir.c_str(), "x", VLIB_ERR_OPEN},
        // A device that is always full: the failed write must be reported.
        {"/dev/full", "x", VLIB_ERR_WRITE},
    };
    for (const Case &c : cases) {
        // Skips the /dev/full case where that device cannot be written on this machine.
        if (c.szPath && strcmp(c.szPath, "/dev/full") == 0 && access("/dev/full", W_OK) != 0) {
            continue;  // not available on this machine
        }
        VLIBCErrSet(0, "", 0);
        // Every failure returns -1. The error code tells which step failed: a bad parameter, the
        // open or the write.
        EXPECT_EQ(VLIBCErrorLogSet(c.szPath, c.szText), -1) << (c.szPath ? c.szPath : "null");
        EXPECT_EQ(VLIBCErrGet(), c.err) << (c.szPath ? c.szPath : "null");
    }
}

}  // namespace

// Only the letters A-Z and a-z are folded. "[" and "{", and likewise "@" and "`", differ by the
// same bit as a case pair but are not letters, so they stay unequal. A null on either side gives 0
// rather than an error.
TEST(StrAsciiCaseEqual, IgnoresOnlyTheCaseOfAsciiLetters)
{
    struct Case {
        const char *szA, *szB;
        int expect;
    } cases[] = {
        {"yes", "yes", 1},
        {"YeS", "yes", 1},
        {"yes", "YES", 1},
        {"", "", 1},
        {"yes", "ye", 0},
        {"ye", "yes", 0},
        {"yes", "no", 0},
        {"[", "{", 0},
        // Bytes outside ASCII are compared as they are, whatever the locale.
        {"\xc3\x84", "\xc3\xa4", 0},
        {"@", "`", 0},
        {nullptr, "yes", 0},
        {"yes", nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(VLIBCStrAsciiCaseEqual(c.szA, c.szB), c.expect)
            << (c.szA ? c.szA : "(null)") << " / " << (c.szB ? c.szB : "(null)");
}
