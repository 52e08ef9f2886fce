// The line parser of the sfdisk sector listing (UPDTSfdiskLineParse, used by
// RCPartitionConfigs): columns, the missing device column, the type id that
// must be followed by the type name.
#include <gtest/gtest.h>

#include "update/update.h"

namespace {

struct Parsed {
    long long llSize;
    unsigned long long ullStart, ullType;
};

Parsed Parse(const char *szLine)
{
    Parsed p = {0, 7, 7};
    p.llSize = UPDTSfdiskLineParse(szLine, &p.ullStart, &p.ullType);
    return p;
}

TEST(SfdiskLine, ReadsTheColumns)
{
    Parsed p = Parse("/dev/sda1   2048 133119 131072  fd  Linux raid autodetect\n");
    EXPECT_EQ(131072, p.llSize);
    EXPECT_EQ(2048u, p.ullStart);
    EXPECT_EQ(0xfdu, p.ullType);
    p = Parse("   2048 133119 131072 83 Linux\n");
    EXPECT_EQ(131072, p.llSize);
    EXPECT_EQ(0x83u, p.ullType);
    EXPECT_EQ(-1, Parse("/dev/sda1   2048 133119 131072  fd\n").llSize);
    EXPECT_EQ(-1, Parse("/dev/sda1   2048 133119 131072  fd").llSize);
    EXPECT_EQ(-1, Parse("/dev/sda1   2048 133119\n").llSize);
    EXPECT_EQ(-1, Parse("").llSize);
    EXPECT_EQ(-1, UPDTSfdiskLineParse(nullptr, nullptr, nullptr));
}

// Regression (found writing the fuzz target's rules): strtoull skipped a
// column that is only white space (a vertical tab, a form feed) together with
// the blanks after it, and read the next column's number as this one's.
TEST(SfdiskLine, ReadsEachNumberFromItsOwnColumn)
{
    Parsed p = Parse("/dev/sda1 \v 133119 131072 fd Linux\n");
    EXPECT_EQ(131072, p.llSize);
    EXPECT_EQ(0u, p.ullStart);
    p = Parse("/dev/sda1 2048 133119 \f 83 Linux\n");
    EXPECT_EQ(0, p.llSize);  // "\f" holds no number; 83 is the type id
    EXPECT_EQ(2048u, p.ullStart);
    p = Parse("/dev/sda1 2048 133119 131072 \v fd Linux\n");
    EXPECT_EQ(131072, p.llSize);
    EXPECT_EQ(0u, p.ullType);
}

}  // namespace
