// The progress a decompression reports from the size of its growing output:
// 70 for the whole unpacked size, in integer steps (0.7 x the percentage in
// whole numbers, never a floating-point value cut short), and 0 when the patch's
// descriptor gives no unpacked size to measure by.
#include <gtest/gtest.h>

#include "update/update.h"

namespace {

struct ProgressCase {
    long long llSizeBytes;
    long long llExtractKiB;
    int expected;
};

TEST(DecompressProgress, SeventyPercentOfTheShareWritten)
{
    const ProgressCase kCases[] = {
        {0, 1000, 0},
        {1000LL * 1024, 1000, 70},  // the whole archive
        {500LL * 1024, 1000, 35},   // half of it
        {1023, 1000, 0},            // less than a KiB counts as nothing
        {999LL * 1024, 1000, 69},   // 99 % -> 69.3 -> 69
        {3LL * 1024, 7, 29},        // 42 % (integer division) -> 29.4 -> 29
        {90LL * 1024, 100, 63},     // 90 % -> exactly 63 (not 62.99... cut to 62)
        {170LL * 1024, 100, 119},   // 170 % -> 119, as above
        {180LL * 1024, 100, 126},
        {2000LL * 1024, 1000, 140},   // more than announced: the writer caps it
        {512LL * 1024 * 1024, 0, 0},  // no unpacked size: no division by zero
        {512LL * 1024 * 1024, -5, 0},
    };
    for (const ProgressCase &c : kCases) {
        EXPECT_EQ(c.expected, UPDTDecompressProgress(c.llSizeBytes, c.llExtractKiB))
            << c.llSizeBytes << " bytes of " << c.llExtractKiB << " KiB";
    }
}

}  // namespace
