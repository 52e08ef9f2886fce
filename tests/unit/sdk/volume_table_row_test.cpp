// The volume table's row parser (vexa_volume::ParseTableRow, used by
// VolumeTableEnum on every line of the table).
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "vexasdk.h"
#include "volume/volume_internal.h"

namespace {

// ParseTableRow gets the address of the column list and may replace it, so the list freed
// afterwards is whatever pCols holds at the end.
bool Parse(const char *szLine, VOLTAB_ROW *pRow)
{
    VLIBSzList *pCols = VLIBCSzListAlloc(16);
    // EXPECT, not ASSERT, because the ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_NE(nullptr, pCols);
    bool ok = vexa_volume::ParseTableRow(szLine, &pCols, pRow);
    VLIBCSzListFree(pCols);
    return ok;
}

// Columns split on tabs and spaces, a trailing newline is ignored, and next is left null.
TEST(VolumeTableRow, FillsTheRowFromSixColumns)
{
    VOLTAB_ROW row;
    ASSERT_TRUE(Parse("/dev/md2\t/volume1 crashed building loc-internal cnr-eunit\n", &row));
    EXPECT_STREQ("/dev/md2", row.szDevPath);
    EXPECT_STREQ("/volume1", row.szMountPoint);
    EXPECT_EQ(VOLTAB_STATUS_CRASHED, row.status);
    EXPECT_EQ(VOLTAB_TASK_BUILDING, row.task);
    EXPECT_EQ((unsigned)VOLUME_TYPE_INTERNAL, row.location);
    EXPECT_EQ(VOLTAB_CNR_EUNIT, row.containerType);
    EXPECT_EQ(nullptr, row.pNext);
    // Status, task and container words that are not known fall back to normal, none and other;
    // only the location must be known.
    ASSERT_TRUE(Parse("/dev/sdq1 /volumeUSB1 x y loc-usb z", &row));
    EXPECT_EQ(VOLTAB_STATUS_NORMAL, row.status);
    EXPECT_EQ(VOLTAB_TASK_NONE, row.task);
    EXPECT_EQ(VOLTAB_CNR_OTHER, row.containerType);
}

// Exactly six columns are needed, and an unknown location rejects the row.
TEST(VolumeTableRow, RejectsOtherColumnCountsAndUnknownLocations)
{
    VOLTAB_ROW row;
    EXPECT_FALSE(Parse("/dev/md2 /volume1 normal none loc-internal", &row));
    EXPECT_FALSE(Parse("/dev/md2 /volume1 normal none loc-internal cnr-cross extra", &row));
    EXPECT_FALSE(Parse("/dev/md2 /volume1 normal none loc-cloud cnr-cross", &row));
    EXPECT_FALSE(Parse("", &row));
}

TEST(VolumeTableRow, CutsLongColumnsAt127Characters)
{
    VOLTAB_ROW row;
    const std::string dev(200, 'd');
    ASSERT_TRUE(Parse((dev + " /volume1 normal none loc-esata cnr-cross").c_str(), &row));
    // The device column is stored cut to its first 127 characters.
    EXPECT_EQ(dev.substr(0, 127), row.szDevPath);
}

}  // namespace
