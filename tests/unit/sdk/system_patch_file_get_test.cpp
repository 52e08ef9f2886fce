// The patch file list of the system-migration backup: regular files only,
// the six excluded names left out, 64-byte slots, and the results for bad
// arguments, a missing directory and too many names.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "vexasdk.h"

namespace {

using ::testing::UnorderedElementsAreArray;

// Thirty-two slots are more than the five names the listing test expects, so that test never
// reaches the result for too many names.
constexpr size_t kSlots = 32;

// What one call gave back: the result code, the count it reported, and the names read from the
// slots that count covers.
struct Listing {
    int ret = 0;
    // Starts at -1, so a call that never writes the count stays apart from a real count of zero.
    int count = -1;
    std::vector<std::string> names;
};

// Calls VEXASystemPatchFileGet on an area of exactly cbArea bytes, then reads back as many names
// as the reported count, within the area.
Listing List(const std::string &dir, size_t cbArea)
{
    // Exactly the bytes announced, so that a sanitizer build sees any write
    // past them.
    std::unique_ptr<char[]> area(new char[cbArea]);
    // A fixed non-zero fill makes a slot the function never wrote look different from an empty
    // name.
    memset(area.get(), 0x55, cbArea);
    // Views the flat area as rows of VEXA_PATCH_FILE_SLOT bytes, the shape the function takes.
    auto rgszNames = reinterpret_cast<char(*)[VEXA_PATCH_FILE_SLOT]>(area.get());
    Listing out;
    out.ret = VEXASystemPatchFileGet(dir.c_str(), rgszNames, cbArea, &out.count);
    // Reads only slots that lie wholly inside the area: with two slots and 2 spare bytes, i = 0
    // and 1 are read, and a reported count of 3 would stop at i = 2 because 3 slots exceed the
    // area.
    for (int i = 0; i < out.count && (size_t)(i + 1) * VEXA_PATCH_FILE_SLOT <= cbArea; ++i)
        out.names.emplace_back(rgszNames[i], strnlen(rgszNames[i], VEXA_PATCH_FILE_SLOT));
    return out;
}

// Ten plain files, six of them with excluded names, plus a name too long for a slot, a directory,
// a symlink and a FIFO; only five names may come back.
TEST(SystemPatchFileGet, ListsRegularFilesButTheExcludedOnesAndOverlongNames)
{
    unittest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    for (const char *szName :
         {"zImage", "rd.gz", "grub.conf", "hda1.tgz", "indexdb.txz", "vexahdpack_img.txz",
          "checksum.vexa", "Kerrowin.sig", "RedBoot.msys", "HDA1.TGZ"})
        dir.Write(szName, "x");
    // A 63-character name and its terminator exactly fill one 64-byte slot; 64 characters would
    // need 65 bytes, so that name is left out.
    const std::string longest(63, 'k'), tooLong(64, 'l');
    dir.Write(longest, "x");
    dir.Write(tooLong, "x");
    // None of the directory, the symlink (even one pointing at a listed file) or the FIFO is a
    // regular file, so none of them may appear.
    ASSERT_EQ(0, mkdir(dir.Path("packages").c_str(), 0755));
    ASSERT_EQ(0, symlink("zImage", dir.Path("link").c_str()));
    ASSERT_EQ(0, mkfifo(dir.Path("fifo").c_str(), 0600));

    // Path("") is the scratch directory with a trailing slash.
    Listing got = List(dir.Path(""), kSlots * VEXA_PATCH_FILE_SLOT);

    EXPECT_EQ(0, got.ret);
    // Exclusion is by exact name: another spelling is an ordinary file.
    EXPECT_THAT(got.names, UnorderedElementsAreArray(
                               {"zImage", "rd.gz", "grub.conf", "HDA1.TGZ", longest.c_str()}));
    // The count must agree with the names: one per name listed.
    EXPECT_EQ(5, got.count);
}

// An area size with the result and count expected when three files are present.
struct RoomCase {
    const char *name;
    size_t cbArea;
    int ret;
    int count;
};
// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const RoomCase &c, std::ostream *os)
{
    *os << c.name;
}

class SystemPatchFileGetRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(SystemPatchFileGetRoom, FillsWhatFitsAndRefusesTheRest)
{
    const RoomCase &tc = GetParam();
    unittest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // A set, so the check below ignores the order in which the names come back.
    const std::set<std::string> all = {"alpha", "beta", "gamma"};
    for (const std::string &name : all) dir.Write(name, "x");

    Listing got = List(dir.Path(""), tc.cbArea);

    EXPECT_EQ(tc.ret, got.ret);
    EXPECT_EQ(tc.count, got.count);
    std::set<std::string> seen(got.names.begin(), got.names.end());
    // As many distinct names as the count, so no name fills two slots.
    EXPECT_EQ((size_t)tc.count, seen.size());
    // Each returned name must be one of the three written.
    for (const std::string &name : seen) EXPECT_EQ(1u, all.count(name)) << name;
}

// When the names outnumber the slots the result is -7, yet every slot that fits is still filled
// and counted; 10 bytes hold no whole slot, so the count is 0.
INSTANTIATE_TEST_SUITE_P(
    Areas, SystemPatchFileGetRoom,
    ::testing::Values(RoomCase{"RoomForAll", 3 * VEXA_PATCH_FILE_SLOT, 0, 3},
                      RoomCase{"RoomForTwoOfThree", 2 * VEXA_PATCH_FILE_SLOT, -7, 2},
                      // Part of a third slot is no slot: nothing is written past the area.
                      RoomCase{"TwoSlotsAndABit", 2 * VEXA_PATCH_FILE_SLOT + 2, -7, 2},
                      RoomCase{"LessThanOneSlot", 10, -7, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SystemPatchFileGet, BadArgumentsAndMissingDirectory)
{
    unittest::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // Room for two names, which is more than an empty directory needs.
    char rgszNames[2][VEXA_PATCH_FILE_SLOT];
    int count = 0;
    // Each null pointer, and an area size of zero, gives -1.
    EXPECT_EQ(-1, VEXASystemPatchFileGet(nullptr, rgszNames, sizeof(rgszNames), &count));
    EXPECT_EQ(-1, VEXASystemPatchFileGet(dir.Path("").c_str(), nullptr, sizeof(rgszNames), &count));
    EXPECT_EQ(-1,
              VEXASystemPatchFileGet(dir.Path("").c_str(), rgszNames, sizeof(rgszNames), nullptr));
    EXPECT_EQ(-1, VEXASystemPatchFileGet(dir.Path("").c_str(), rgszNames, 0, &count));
    // A directory that does not exist gives -5, a different result from the -1 for bad arguments.
    EXPECT_EQ(-5, VEXASystemPatchFileGet(dir.Path("missing").c_str(), rgszNames, sizeof(rgszNames),
                                         &count));
}

}  // namespace
