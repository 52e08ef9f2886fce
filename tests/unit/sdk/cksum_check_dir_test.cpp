// Verification of a directory against its checksum list, with files the
// verifier judges without the checksum program (a FIFO and symbolic links),
// so the list rules are checked in-process: line framing, totals, sums.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "sdk_test_util.h"
#include "vexasdk.h"

namespace {

class CksumCheckDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        ASSERT_EQ(0, mkfifo(dir_.Path("p").c_str(), 0600));
        ASSERT_EQ(0, symlink("abc", dir_.Path("l3").c_str()));
    }
    int Check(const std::string &list)
    {
        dir_.Write(VEXA_CKSUM_LIST_NAME, list);
        std::string path = dir_.Path("");
        path.pop_back();
        return VEXACksumCheckDir(path.c_str());
    }
    sdktest::ScratchDir dir_;
};

TEST_F(CksumCheckDir, AcceptsMatchingLinesAndTotals)
{
    EXPECT_EQ(0, Check("0 0 p 7 1824\n0 3 l3 5 2\n#Vexacksum 3 12 1826\n"));
    EXPECT_EQ(0, Check("0 3 l3 3 0\n0 0 p 0 1824"));
    EXPECT_EQ(VEXA_CKSUM_ERR_MISMATCH, Check("0 3 l3 5 2\n#Vexacksum 3 5 3\n"));
    EXPECT_EQ(VEXA_CKSUM_ERR_MISMATCH, Check("#Vexacksum 0 0 0\n"));
}

// Regression (found writing the fuzz target's rules): a line longer than the
// 512-byte line buffer was read in two pieces, each checked as a line of its
// own. Here the whole line names l3 with the sum 10, which does not match, yet
// its first piece ended in "1" (a matching sum) and its second piece was a
// matching line for p.
TEST_F(CksumCheckDir, RejectsALineLongerThanTheLineBuffer)
{
    std::string head = "0 3 l3 4 ";
    std::string line = head + std::string(510 - head.size(), ' ') + "10 0 p 0 1824\n";
    ASSERT_EQ('1', line[510]);
    EXPECT_EQ(VEXA_CKSUM_ERR_MISMATCH, Check(line));
    // The longest line that fits still counts.
    std::string fits = head + "1" + std::string(510 - head.size() - 1, ' ') + "\n";
    ASSERT_EQ(511u, fits.size());
    EXPECT_EQ(0, Check(fits));
}

// Regression (found writing the fuzz target's rules): a NUL byte ended the
// line early, so a field cut by it ("1824" of "1824\0" "5") was read as the
// whole field.
TEST_F(CksumCheckDir, RejectsALineWithANulByte)
{
    static const char kCutField[] =
        "0 0 p 0 1824\0"
        "5\n";
    static const char kLastLine[] = "0 0 p 0 1824\n0 0 p 0 1824\0\n";
    EXPECT_EQ(VEXA_CKSUM_ERR_MISMATCH, Check(std::string(kCutField, sizeof(kCutField) - 1)));
    EXPECT_EQ(VEXA_CKSUM_ERR_MISMATCH, Check(std::string(kLastLine, sizeof(kLastLine) - 1)));
}

// Regression (review): the position total of a long list ran past the range
// of long long, undefined behaviour (the sanitizer build aborts there; other
// builds wrapped around and accepted a list without a totals line). Such a
// list cannot describe real files; it is refused. (A totals line could not
// state the sum anyway: its numbers have at most 15 characters.)
TEST_F(CksumCheckDir, RejectsTotalsThatRunPastTheirRange)
{
    const long long llPosition = 999999999999999LL;
    const int nLines = 9300;  // 9300 * 999999999999999 > LLONG_MAX
    std::string list;
    unsigned long long ullPositions = 0, ullSums = 0;
    for (int i = 0; i < nLines; ++i) {
        list +=
            "0 3 l3 " + std::to_string(llPosition) + " " + std::to_string(llPosition - 3) + "\n";
        ullPositions += (unsigned long long)llPosition;
        ullSums += (unsigned long long)(llPosition - 3);
    }
    EXPECT_EQ(VEXA_CKSUM_ERR_MISMATCH, Check(list));
    list += "#Vexacksum " + std::to_string(3LL * nLines) + " " +
            std::to_string((long long)ullPositions) + " " + std::to_string((long long)ullSums) +
            "\n";
    EXPECT_EQ(VEXA_CKSUM_ERR_MISMATCH, Check(list));
}

}  // namespace
