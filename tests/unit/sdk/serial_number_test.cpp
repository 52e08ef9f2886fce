// The reader of the kernel's serial values (vexa_conf::SerialNumberFromFile,
// behind VEXAInfoGetSerialNumber) on files in a scratch directory.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "conf/conf_internal.h"
#include "scratch_dir.h"
#include "vexasdk.h"

namespace {

// With a 36-byte buffer the value comes back without its line feed, and a bare "\n" gives an empty
// string. A 40-byte value is cut without an error; only a missing file returns -1.
TEST(SerialNumberFromFile, ReadsTheValueWithoutItsLineFeed)
{
    unittest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    char szBuf[36];
    EXPECT_EQ(0, vexa_conf::SerialNumberFromFile(dir.Write("s", "1930PDN123456\n").c_str(), szBuf,
                                                 sizeof(szBuf)));
    EXPECT_STREQ("1930PDN123456", szBuf);
    EXPECT_EQ(0,
              vexa_conf::SerialNumberFromFile(dir.Write("s", "\n").c_str(), szBuf, sizeof(szBuf)));
    EXPECT_STREQ("", szBuf);
    // At most 35 bytes are read.
    EXPECT_EQ(0, vexa_conf::SerialNumberFromFile(dir.Write("s", std::string(40, 'A')).c_str(),
                                                 szBuf, sizeof(szBuf)));
    EXPECT_EQ(std::string(35, 'A'), szBuf);
    EXPECT_EQ(-1,
              vexa_conf::SerialNumberFromFile(dir.Path("missing").c_str(), szBuf, sizeof(szBuf)));
}

// "12345678" needs nine bytes with its NUL, one more than the buffer. The call still returns 0,
// but zeroes all 8 bytes and sets VLIB_ERR_BAD_PARAMETER. "1234567" fits exactly.
TEST(SerialNumberFromFile, EmptiesABufferTheValueDoesNotFit)
{
    unittest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    char szBuf[8];
    // The 'x' fill makes the zeroing visible in every byte.
    memset(szBuf, 'x', sizeof(szBuf));
    VLIBCErrSet(0, "", 0);
    EXPECT_EQ(0, vexa_conf::SerialNumberFromFile(dir.Write("s", "12345678\n").c_str(), szBuf,
                                                 sizeof(szBuf)));
    EXPECT_EQ(std::string(sizeof(szBuf), '\0'), std::string(szBuf, sizeof(szBuf)));
    EXPECT_EQ(VLIB_ERR_BAD_PARAMETER, VLIBCErrGet());
    EXPECT_EQ(0, vexa_conf::SerialNumberFromFile(dir.Write("s", "1234567\n").c_str(), szBuf,
                                                 sizeof(szBuf)));
    EXPECT_STREQ("1234567", szBuf);
}

}  // namespace
