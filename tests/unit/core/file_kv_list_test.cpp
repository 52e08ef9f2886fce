// Reading several items at once: section names, raw lines, directory
// listings with their name filter, and key/value pairs into a hash.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_kv_test_util.h"
#include "vlibc.h"

namespace {

using kvtest::ListItems;
using kvtest::Sorted;
using unittest::ScratchDir;
using Names = std::vector<std::string>;

// ---------------------------------------------------------------------------
// VLIBCFileEnumSection
// ---------------------------------------------------------------------------

TEST(EnumSection, NamesInFileOrderAfterExistingItems)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // Only lines that begin with '[' and end in ']' before trailing blanks count; the name is
    // everything between the '[' and the last ']', unchanged, so "[ d ]" gives " d " and "[e] ]"
    // gives "e] ".
    std::string path = dir.Write("f",
                                 "k=0\n"
                                 "[a]\n"
                                 "k=1\n"
                                 " [indented]\n"  // must start with '['
                                 "[b] \t\r\n"     // trailing blanks allowed
                                 "[c]x\n"         // ']' is not the last character
                                 "[ d ]\n"
                                 "[e] ]\n"  // up to the last ']'
                                 "#[f]\n"
                                 "[a]\n"  // duplicates kept
                                 "[g]");  // last line without a line feed
    // The list already holds one item, so the test shows that names are appended after it.
    kvtest::List list;
    ASSERT_GE(VLIBCSzListPush(&list.p, "earlier"), 0);
    // The result is the list's whole item count: 1 earlier item plus 6 headers ([a], [b], [ d ],
    // [e] ], [a], [g]) gives 7.
    EXPECT_EQ(VLIBCFileEnumSection(path.c_str(), &list.p), 7);
    EXPECT_EQ(ListItems(list.p), (Names{"earlier", "a", "b", " d ", "e] ", "a", "g"}));
}

TEST(EnumSection, HeaderLengthLimit)
{
    const std::string name1021(1021, 'n');  // "[" + 1021 + "]" + "\n" = 1024 bytes
    struct {
        const char *name;
        std::string content;
        int rc;
    } cases[] = {
        {"Header1023Bytes", "[" + name1021.substr(1) + "]\n", 1},
        {"Header1024Bytes", "[" + name1021 + "]\n", -1},
        {"Header1023BytesNoLf", "[" + name1021 + "]", 1},
        {"LongOrdinaryLine", "k=" + std::string(5000, 'v') + "\n[s]\n", 1},
    };
    // The limit counts the line feed: "[" + 1020 + "]\n" is 1023 bytes and is read, the 1024-byte
    // header fails with -1, and the same header without its line feed is 1023 bytes and passes. A
    // 5000-byte ordinary line is not limited, and the [s] after it is still found.
    for (const auto &c : cases) {
        ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        std::string path = dir.Write("f", c.content);
        kvtest::List list;
        // Clearing the error first makes the later VLIBCErrGet report this call only.
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(VLIBCFileEnumSection(path.c_str(), &list.p), c.rc) << c.name;
        if (c.rc < 0) {
            EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BUF_TOO_SMALL) << c.name;
        }
    }
}

TEST(EnumSection, Failures)
{
    kvtest::List list;
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCFileEnumSection("/nonexistent-kvtest/f", &list.p), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_OPEN);
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCFileEnumSection(nullptr, &list.p), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    VLIBCErrSet(0, "", 0);
    // The path does not exist, so BAD_PARAMETER instead of OPEN shows that parameters are checked
    // before the file is opened.
    EXPECT_EQ(VLIBCFileEnumSection("/nonexistent-kvtest/f", nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    // A read error (this file fails with EIO at its start) is no shorter
    // list: the caller would take it for the whole file.
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCFileEnumSection("/proc/self/mem", &list.p), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_READ);
}

// ---------------------------------------------------------------------------
// VLIBCFileReadLines
// ---------------------------------------------------------------------------

TEST(ReadLines, PiecesOfAtMost1023Bytes)
{
    // Pieces keep their line feed: 1022 x plus LF fit in one piece, 1023 x plus LF split into the
    // x run and a lone "\n", and 2500 y plus LF give 1023 + 1023 + 455 bytes (454 y and the LF).
    // An empty file succeeds with no items.
    struct {
        const char *name;
        std::string content;
        Names items;
    } cases[] = {
        {"LinesKeepTheirLf", "a\n\nb", {"a\n", "\n", "b"}},
        {"Exactly1023", std::string(1022, 'x') + "\n", {std::string(1022, 'x') + "\n"}},
        {"OneOver", std::string(1023, 'x') + "\n", {std::string(1023, 'x'), "\n"}},
        {"LongLine",
         std::string(2500, 'y') + "\nz\n",
         {std::string(1023, 'y'), std::string(1023, 'y'), std::string(454, 'y') + "\n", "z\n"}},
        {"Empty", "", {}},
    };
    for (const auto &c : cases) {
        ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        std::string path = dir.Write("f", c.content);
        kvtest::List list;
        // Unlike VLIBCFileEnumSection, success returns 0, not a count.
        EXPECT_EQ(VLIBCFileReadLines(path.c_str(), &list.p), 0) << c.name;
        EXPECT_EQ(ListItems(list.p), c.items) << c.name;
    }
}

TEST(ReadLines, Failures)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    kvtest::List list;
    // A list reference that points at a null list is refused too, so the caller must pass an
    // allocated list.
    VLIBSzList *pNull = nullptr;
    struct {
        const char *name;
        const char *path;
        VLIBSzList **ppList;
        int code;
    } cases[] = {
        {"NullPath", nullptr, &list.p, VLIB_ERR_BAD_PARAMETER},
        {"NullListRef", dir.path().c_str(), nullptr, VLIB_ERR_BAD_PARAMETER},
        {"NullList", dir.path().c_str(), &pNull, VLIB_ERR_BAD_PARAMETER},
        {"Missing", "/nonexistent-kvtest/f", &list.p, VLIB_ERR_OPEN},
        {"Directory", dir.path().c_str(), &list.p, VLIB_ERR_READ},
    };
    // The null rows use an existing directory so only the parameter check can fail them; the
    // directory row itself opens but cannot be read, giving VLIB_ERR_READ rather than OPEN.
    for (const auto &c : cases) {
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(VLIBCFileReadLines(c.path, c.ppList), -1) << c.name;
        EXPECT_EQ(VLIBCErrGet(), c.code) << c.name;
    }
}

// ---------------------------------------------------------------------------
// VLIBCFileEnumDir and VLIBCFileLineMatch
// ---------------------------------------------------------------------------

class EnumDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        // One name of each kind the filters must tell apart: a '#' name, a suffix in capitals, a
        // name without ".conf", two directories below, two links and a FIFO.
        for (const char *name : {"alpha.conf", "beta.txt", "#hidden.conf", "Gamma.CONF"}) {
            dir_.Write(name, "x");
        }
        ASSERT_EQ(mkdir(dir_.Path("sub.conf.d").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir_.Path("other").c_str(), 0755), 0);
        ASSERT_EQ(symlink("alpha.conf", dir_.Path("link.conf").c_str()), 0);  // followed
        ASSERT_EQ(symlink("nowhere", dir_.Path("dead.conf").c_str()), 0);     // cannot be examined
        ASSERT_EQ(mkfifo(dir_.Path("pipe.conf").c_str(), 0600), 0);           // neither kind
    }

    // The list starts empty, so the return value must equal its item count; names are sorted
    // because directory order is not fixed.
    Names Enum(const char *szPattern, int flags)
    {
        kvtest::List list;
        int rc = VLIBCFileEnumDir(dir_.path().c_str(), szPattern, &list.p, flags);
        EXPECT_EQ(rc, list.p->nItem);
        return Sorted(ListItems(list.p));
    }

    ScratchDir dir_;
};

TEST_F(EnumDirTest, KindsAndPatterns)
{
    // dead.conf and pipe.conf are in no expected list, whatever the flags. In the "conf" row
    // #hidden.conf is left out although it contains the pattern, and Gamma.CONF joins a ".conf"
    // row only once 0x400 is added.
    struct {
        const char *pattern;
        int flags;
        Names expected;
    } cases[] = {
        {nullptr,
         0,
         {"#hidden.conf", "Gamma.CONF", "alpha.conf", "beta.txt", "link.conf", "other",
          "sub.conf.d"}},
        {nullptr,
         0x40 | 0x80,
         {"#hidden.conf", "Gamma.CONF", "alpha.conf", "beta.txt", "link.conf", "other",
          "sub.conf.d"}},
        {nullptr, 0x40, {"other", "sub.conf.d"}},
        {nullptr, 0x80, {"#hidden.conf", "Gamma.CONF", "alpha.conf", "beta.txt", "link.conf"}},
        {".conf", 0x80 | 0x04, {"alpha.conf", "link.conf"}},
        {".conf", 0x80 | 0x04 | 0x400, {"Gamma.CONF", "alpha.conf", "link.conf"}},
        {"conf", 0, {"alpha.conf", "link.conf", "sub.conf.d"}},
        {"a", 0x02, {"alpha.conf"}},
        {"alpha", 0x02 | 0x04, {"alpha.conf"}},  // prefix wins over suffix
        {"#", 0, {}},                            // '#' names never pass a filter
        {"", 0x40, {"other", "sub.conf.d"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Enum(c.pattern, c.flags), c.expected)
            << (c.pattern ? c.pattern : "(null)") << " flags " << std::hex << c.flags;
    }
}

TEST_F(EnumDirTest, CountIncludesEarlierItems)
{
    kvtest::List list;
    ASSERT_GE(VLIBCSzListPush(&list.p, "earlier"), 0);
    // 3 is "earlier" plus the two directories that the 0x40 row lists, so the count again covers
    // the whole list.
    EXPECT_EQ(VLIBCFileEnumDir(dir_.path().c_str(), nullptr, &list.p, 0x40), 3);
    EXPECT_STREQ(VLIBCSzListGet(list.p, 0), "earlier");
}

TEST_F(EnumDirTest, Failures)
{
    kvtest::List list;
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCFileEnumDir("/nonexistent-kvtest", nullptr, &list.p, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_OPEN);
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCFileEnumDir(dir_.path().c_str(), nullptr, &list.p, -1), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCFileEnumDir(nullptr, nullptr, &list.p, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCFileEnumDir(dir_.path().c_str(), nullptr, nullptr, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
}

TEST(LineMatch, Cases)
{
    struct {
        const char *line;
        const char *pattern;
        int flags;
        int expected;
    } cases[] = {
        {"abc\n", "c", 0x04, 1},  // suffix before the line feed
        {"abc\n", "c\n", 0x04, 0},
        {"ab\ncd", "b", 0x04, 1},  // up to the last line feed
        {"ab\ncd", "d", 0x04, 0},
        {"abc", "abcd", 0x04, 0},  // pattern longer than the line
        {"abc", "abc", 0x04, 1},
        {"abc", "ab", 0x02, 1},
        {"abc", "bc", 0x02, 0},
        {"abc", "b", 0, 1},
        {"abc", "B", 0, 0},
        {"abc", "B", 0x400, 1},
        {"straße.conf", "STRASSE", 0x400 | 0x02, 1},  // full Unicode case mapping
        {"#abc", "abc", 0, 0},
        {";abc", "", 0, 0},
        {" #abc", "abc", 0, 1},
    };
    // Each call returns 1 or 0; a line starting with '#' or ';' fails whatever the pattern, even
    // an empty one, while a blank before the '#' keeps " #abc" in play.
    for (const auto &c : cases) {
        EXPECT_EQ(VLIBCFileLineMatch(c.line, c.pattern, c.flags), c.expected)
            << c.line << " / " << c.pattern << " / " << std::hex << c.flags;
    }
    VLIBCErrSet(0, "", 0);
    // A null line returns 0 like a non-match, so only the error code tells the two apart.
    EXPECT_EQ(VLIBCFileLineMatch(nullptr, "a", 0), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCFileLineMatch("a", "a", -1), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
}

// ---------------------------------------------------------------------------
// VLIBCFileGetKeys and VLIBCFileGetPair
// ---------------------------------------------------------------------------

std::map<std::string, std::string> HashContents(const VLIBSzHash *pHash)
{
    // std::map sorts the keys, so comparisons do not depend on the hash's order.
    std::map<std::string, std::string> m;
    kvtest::List keys;
    EXPECT_GE(VLIBCSzHashEnumKey(pHash, &keys.p), 0);
    for (const std::string &k : ListItems(keys.p)) m[k] = VLIBCSzHashGetValue(pHash, k.c_str());
    return m;
}

// Split at '=', this gives a=1, b=3 (the later b wins over "2 2"), e with an empty value and
// f=x=y, where the leading '=' are skipped and later ones stay in the value; comments, the bare
// line, the blank key and " g :5" add nothing.
const char kPairsFile[] =
    "a=1\n"
    "b = \"2 2\"\n"
    "#c=3\n"
    ";d=4\n"
    "bare\n"
    "  =blank-key\n"
    "e=\n"
    "b=3\n"
    "==f=x=y\n"
    " g :5\n";

TEST(GetKeys, AllPairsLastWins)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.Write("f", kPairsFile);
    kvtest::Hash hash;
    // Four keys: a, b, e and f.
    EXPECT_EQ(VLIBCFileGetKeys(path.c_str(), nullptr, &hash.p, "="), 4);
    EXPECT_EQ(HashContents(hash.p), (std::map<std::string, std::string>{
                                        {"a", "1"}, {"b", "3"}, {"e", ""}, {"f", "x=y"}}));
}

TEST(GetKeys, WantedKeysFirstOccurrence)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.Write("f", kPairsFile);
    kvtest::List wanted;
    for (const char *k : {"b", "zz", "f"}) ASSERT_GE(VLIBCSzListPush(&wanted.p, k), 0);
    kvtest::Hash hash;
    // Wanted keys take their first occurrence, so b keeps "2 2" without its quotes; zz is not in
    // the file and not counted, giving 2.
    EXPECT_EQ(VLIBCFileGetKeys(path.c_str(), wanted.p, &hash.p, "="), 2);
    EXPECT_EQ(HashContents(hash.p),
              (std::map<std::string, std::string>{{"b", "2 2"}, {"f", "x=y"}}));
    EXPECT_EQ(wanted.p->nItem, 3) << "the caller's list must not be consumed";
}

TEST(GetKeys, WantedKeyNamedTwiceKeepsFirstOccurrence)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.Write("f", kPairsFile);
    kvtest::List wanted;
    for (const char *k : {"b", "b", "a"}) ASSERT_GE(VLIBCSzListPush(&wanted.p, k), 0);
    kvtest::Hash hash;
    // A key named twice in the list is still stored and counted once.
    EXPECT_EQ(VLIBCFileGetKeys(path.c_str(), wanted.p, &hash.p, "="), 2);
    EXPECT_EQ(HashContents(hash.p), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2 2"}}));
}

TEST(GetKeys, SeveralDelimiters)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.Write("f", kPairsFile);
    kvtest::Hash hash;
    // With ':' also a delimiter, " g :5" adds g=5 with key and value trimmed, giving 5.
    EXPECT_EQ(VLIBCFileGetKeys(path.c_str(), nullptr, &hash.p, "=:"), 5);
    EXPECT_STREQ(VLIBCSzHashGetValue(hash.p, "g"), "5");
}

TEST(GetKeys, Failures)
{
    kvtest::Hash hash;
    VLIBSzHash *pNull = nullptr;
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCFileGetKeys("/nonexistent-kvtest/f", nullptr, &hash.p, "="), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_OPEN);
    // The unary + turns each captureless lambda into a plain function pointer, so the braced list
    // has one element type. The relative path "f" need not exist, since the parameter check comes
    // first.
    for (auto call :
         {+[](VLIBSzHash **pp) { return VLIBCFileGetKeys(nullptr, nullptr, pp, "="); },
          +[](VLIBSzHash **pp) { return VLIBCFileGetKeys("f", nullptr, pp, nullptr); },
          +[](VLIBSzHash **) { return VLIBCFileGetKeys("f", nullptr, nullptr, "="); }}) {
        VLIBCErrSet(0, "", 0);
        EXPECT_EQ(call(&hash.p), -1);
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    }
    VLIBCErrSet(0, "", 0);
    // A reference to a null hash is refused, so the hash must already exist.
    EXPECT_EQ(VLIBCFileGetKeys("f", nullptr, &pNull, "="), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
}

TEST(GetPair, SplitsAtFirstEquals)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.Write("f", kPairsFile);
    kvtest::Hash hash;
    // "==f=x=y" has an empty key at its first '=' and is skipped here.
    EXPECT_EQ(VLIBCFileGetPair(path.c_str(), &hash.p), 3);
    EXPECT_EQ(HashContents(hash.p),
              (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}, {"e", ""}}));

    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCFileGetPair("/nonexistent-kvtest/f", &hash.p), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_OPEN);
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(VLIBCFileGetPair(path.c_str(), nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
}

}  // namespace
