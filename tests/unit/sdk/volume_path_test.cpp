// Volume mount path grammar: the kind and number of a volume path, and the
// volume root that a path inside a volume lies in.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "vexasdk.h"

namespace {

// A path with the expected return value and, when that is 1, the number and kind the parse must
// give.
struct ParseCase {
    const char *path;
    int ret;
    int volNumber;
    int pathType;
};

class VolumePathParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VolumePathParseTable, ClassifiesThePath)
{
    const ParseCase &c = GetParam();
    // Both fields start at -7, so a field the parse leaves unwritten cannot pass for 0.
    VOLUME_PATH_INFO info = {-7, -7};
    EXPECT_EQ(VolumePathParse(c.path, &info), c.ret);
    // 1 marks a volume path; for 0 the fields are not checked.
    if (c.ret == 1) {
        EXPECT_EQ(info.volNumber, c.volNumber);
        EXPECT_EQ(info.pathType, c.pathType);
    }
}

// Internal paths are "/volume" and digits, ending the path or followed by '/'; letters after the
// digits reject the path, a number without digits is 0, an overlong number stops at 2147483647,
// and the path must start with "/volume".
INSTANTIATE_TEST_SUITE_P(
    Paths, VolumePathParseTable,
    ::testing::Values(ParseCase{"/volume12", 1, 12, VOLUME_TYPE_INTERNAL},
                      ParseCase{"/volume1/share/dir", 1, 1, VOLUME_TYPE_INTERNAL},
                      ParseCase{"/volume1a/x", 0, 0, 0}, ParseCase{"/volumes", 0, 0, 0},
                      ParseCase{"/volumeX3/a", 1, 3, VOLUME_TYPE_EUNIT},
                      ParseCase{"/volumeXa", 0, 0, 0},
                      // External numbers are read up to the first non-digit.
                      ParseCase{"/volumeUSB2/usbshare1", 1, 2, VOLUME_TYPE_USB},
                      ParseCase{"/volumeUSB", 1, 0, VOLUME_TYPE_USB},
                      ParseCase{"/volumeSATA1/satashare", 1, 1, VOLUME_TYPE_SATA},
                      ParseCase{"/volumeGluster7", 1, 7, VOLUME_TYPE_GLUSTER},
                      ParseCase{"/volume99999999999", 1, 2147483647, VOLUME_TYPE_INTERNAL},
                      ParseCase{"/mnt/volume1", 0, 0, 0}, ParseCase{"/vol", 0, 0, 0},
                      ParseCase{"", 0, 0, 0}));

// The error is reset before each call, so the check sees VLIB_ERR_BAD_PARAMETER set by that call
// and not left over from earlier.
TEST(VolumePathParse, NullArgumentsAreBadParameters)
{
    VOLUME_PATH_INFO info;
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VolumePathParse(nullptr, &info), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VolumePathParse("/volume1", nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
}

// A path with the expected return value and, when that is 0, the volume root and kind.
struct FullCase {
    const char *path;
    int ret;
    const char *root;
    int pathType;
};

class VolumePathParseFullTable : public ::testing::TestWithParam<FullCase> {};

TEST_P(VolumePathParseFullTable, ReducesToTheVolumeRoot)
{
    const FullCase &c = GetParam();
    // Zeroed, so a root the parse leaves unwritten reads as empty.
    VOLUME_PATH_INFO_FULL info = {};
    EXPECT_EQ(VolumePathParseFull(c.path, &info), c.ret);
    // 0 means a root was found; -1 means the path lies in no volume.
    if (c.ret == 0) {
        EXPECT_STREQ(info.szVolumePath, c.root);
        EXPECT_EQ(info.pathType, c.pathType);
    }
}

// An internal root keeps a ".snap_" suffix only when digits follow it and drops trailing letters;
// a USB root needs a second component beginning with "usbshare"; a numbered eSATA root takes
// "satashare" alone or followed by digits and a dash, while unnumbered "/volumeSATA" cuts the
// share to that prefix.
INSTANTIATE_TEST_SUITE_P(
    Paths, VolumePathParseFullTable,
    ::testing::Values(
        FullCase{"/volume1/share/dir", 0, "/volume1", VOLUME_TYPE_INTERNAL},
        FullCase{"/volume3.snap_2/x", 0, "/volume3.snap_2", VOLUME_TYPE_INTERNAL},
        FullCase{"/volume3.snap_x", 0, "/volume3", VOLUME_TYPE_INTERNAL},
        FullCase{"/volume12abc", 0, "/volume12", VOLUME_TYPE_INTERNAL},
        FullCase{"/volumeGluster2/brick", 0, "/volumeGluster2", VOLUME_TYPE_GLUSTER},
        FullCase{"/volumeX1/a", 0, "/volumeX1", VOLUME_TYPE_EUNIT},
        FullCase{"/volumeUSB1/usbshare1-2/a", 0, "/volumeUSB1/usbshare1-2", VOLUME_TYPE_USB},
        FullCase{"/volumeUSB1/usbshare1/a", 0, "/volumeUSB1/usbshare1", VOLUME_TYPE_USB},
        // The USB share test is a prefix test on the whole component.
        FullCase{"/volumeUSB1/usbsharefoo", 0, "/volumeUSB1/usbsharefoo", VOLUME_TYPE_USB},
        FullCase{"/volumeUSB1/share", -1, "", 0}, FullCase{"/volumeUSB1", -1, "", 0},
        FullCase{"/volumeSATA1/satashare/a", 0, "/volumeSATA1/satashare", VOLUME_TYPE_SATA},
        FullCase{"/volumeSATA1/satashare", 0, "/volumeSATA1/satashare", VOLUME_TYPE_SATA},
        FullCase{"/volumeSATA1/satashare2-1/a", 0, "/volumeSATA1/satashare2-1", VOLUME_TYPE_SATA},
        // The eSATA share component is compared exactly.
        FullCase{"/volumeSATA1/satasharex", -1, "", 0},
        FullCase{"/volumeSATA/satashare3-1/a", 0, "/volumeSATA/satashare3-1", VOLUME_TYPE_SATA},
        FullCase{"/volumeSATA/satasharefoo", 0, "/volumeSATA/satashare", VOLUME_TYPE_SATA},
        FullCase{"/volumeSATA/other", -1, "", 0}, FullCase{"/volume", -1, "", 0},
        FullCase{"/home/volume1", -1, "", 0}));

// The share pushes the root past the field, so it must come back cut to the field size minus one
// and terminated; the 'X' fill would show a missing terminator.
TEST(VolumePathParseFull, LongShareNameIsCutAtTheField)
{
    std::string share = "usbshare" + std::string(200, 'z');
    VOLUME_PATH_INFO_FULL info;
    // Fills the whole struct with 'X' so that a missing terminator or an unwritten field would
    // show.
    memset(&info, 'X', sizeof(info));
    ASSERT_EQ(VolumePathParseFull(("/volumeUSB1/" + share + "/dir").c_str(), &info), 0);
    std::string expected = ("/volumeUSB1/" + share).substr(0, sizeof(info.szVolumePath) - 1);
    EXPECT_EQ(std::string(info.szVolumePath), expected);
    EXPECT_EQ(info.pathType, VOLUME_TYPE_USB);
}

TEST(VolumePathParseFull, NullArgumentsAreBadParameters)
{
    VOLUME_PATH_INFO_FULL info;
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VolumePathParseFull(nullptr, &info), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VolumePathParseFull("/volume1", nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
}

}  // namespace
