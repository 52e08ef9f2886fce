// Volumes and file systems on a simulated appliance: the storage service's
// volume table, real mounted volumes, the kernel's mount table and statfs.
// Where a mount table entry cannot be produced by a real mount here (options
// only the appliance's kernel shows), the body replaces its own view of
// /proc/mounts with a fixture file through a bind mount inside the appliance.
#include <fcntl.h>
#include <mntent.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance.h"
#include "appliance_test.h"
#include "vexasdk.h"

namespace {

using namespace appltest;

using applsim::VolumeDesc;

// The Brick tests write role and gluster_id lines here; when the role is null, no file is written
// at all.
constexpr const char kGlusterConf[] = "/var/packages/PoolFsMgmt/etc/vexagluster.conf";

// Inside a body: this process sees `table` as /proc/mounts from now on.
bool UseMountTable(const std::string &table)
{
    // The fixture file lives inside the appliance, because the bind mount below is made from
    // within the body.
    const char *szFixture = "/tmp/.volume_test.mounts";
    FILE *f = fopen(szFixture, "w");
    if (f == nullptr) return false;
    fputs(table.c_str(), f);
    if (fclose(f) != 0) return false;
    // /proc/mounts is a link to /proc/self/mounts, so binding over the latter makes both names
    // show the fixture. If the mount fails, the body returns a message that fails the comparison.
    return mount(szFixture, "/proc/self/mounts", nullptr, MS_BIND, nullptr) == 0;
}

std::string RowsText(const VOLTAB_ROW *p)
{
    std::string s;
    for (; p != nullptr; p = p->pNext) {
        // 400 bytes holds two columns of at most 127 characters each plus four numbers.
        char sz[400];
        snprintf(sz, sizeof(sz), "%s|%s|%u|%u|%u|%u\n", p->szDevPath, p->szMountPoint, p->status,
                 p->task, p->containerType, p->location);
        s += sz;
    }
    return s;
}

// Volume information without the sizes, which depend on the file system.
std::string InfoText(const VOLUME_INFO *p)
{
    std::string s;
    for (; p != nullptr; p = p->pNext) {
        char sz[200];
        snprintf(sz, sizeof(sz), "%d %d %u %d %s %d %s %d\n", p->volNumber, p->pathType,
                 p->containerType, p->fsType, p->szDevPath, p->blMounted, p->szMountPath,
                 p->blUsable);
        s += sz;
    }
    return s;
}

std::string FsText(const FS_INFO *p)
{
    if (p == nullptr) return "(none)";
    // This prints the mount path, device, access state and file-system type. A null record prints
    // "(none)" so a missing result shows up in the comparison.
    return std::string(p->szMountPath) + " " + p->szDevice + " " + std::to_string(p->accessState) +
           " " + std::to_string(p->fsType);
}

const ApplianceDesc kNoVolumes = [] {
    ApplianceDesc desc;
    // With no volumes mounted, the table tests depend only on the volume table file.
    desc.volumes.clear();
    return desc;
}();

// ---------------------------------------------------------------------------
// Volume table
// ---------------------------------------------------------------------------

const char kTable[] =
    "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n"
    "/dev/vg1/volume_2\t/volume2   crashed  building\tloc-eunit cnr-eunit\n"
    "/dev/vg1/volume_7 /volume7 normal none loc-internal cnr-internal extra\n"
    "/dev/vg1/volume_8 /volume8 normal none loc-cloud cnr-internal\n"
    "/dev/vg1/volume_9 /volume9 normal none loc-internal\n"
    "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-x\n"
    "/dev/sdr1 /volumeSATA1/satashare degraded repairing loc-esata cnr-cross\n";

TEST(VolumeTable, AcceptsSixColumnRowsNewestFirst)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a(kNoVolumes);
    a.WriteFile(VOLUME_TABLE_PATH, kTable);
    // The log is cleared so that only the enumeration's own lines are counted below.
    a.ClearSyslog();
    std::string out = Inside(a, [] {
        VOLTAB_ROW *pRows = nullptr;
        int ret = VolumeTableEnum(&pRows, nullptr, nullptr);
        std::string s = std::to_string(ret) + "\n" + RowsText(pRows);
        VolumeTableFree(pRows);
        return s;
    });
    // Valid rows come out newest first, that is in reverse file order. Rows 7 (seven columns), 8
    // (loc-cloud) and 9 (five columns) are dropped. Tabs and runs of spaces both separate columns,
    // and cnr-x and cnr-cross are accepted.
    EXPECT_EQ(out,
              "0\n"
              "/dev/sdr1|/volumeSATA1/satashare|1|1|1|8\n"
              "/dev/sdq1|/volumeUSB1/usbshare|1|1|8|4\n"
              "/dev/vg1/volume_2|/volume2|2|2|4|2\n"
              "/dev/vg1/volume_1|/volume1|1|1|2|1\n");

    // Each rejected line is a debug note, not an error.
    std::vector<std::string> expected = {
        "Wrong volume table row format [/dev/vg1/volume_7 ",
        "Invalid location [loc-cloud] in volumetab column",
        "Fail to parse volume table column from [/dev/vg1/volume_8 ",
        "Wrong volume table row format [/dev/vg1/volume_9 ",
    };
    // Three rows are rejected but four lines are logged, because the volume_8 row logs both its
    // location and its column failure.
    std::vector<applsim::SyslogLine> lines = a.Syslog();
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i].priority, LOG_DEBUG) << lines[i].text;
        // Unlike the vault's messages, these lines carry a "volume_table_enum.cpp:" prefix.
        EXPECT_EQ(lines[i].text.rfind("volume_table_enum.cpp:", 0), 0u) << lines[i].text;
        EXPECT_NE(lines[i].text.find(expected[i]), std::string::npos) << lines[i].text;
    }
}

// A mount table that cannot be read leaves no array: the one-path query says
// so in its own line.
TEST(FsInfo, AFailedQueryIsNamedByTheOnePathForm)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    a.ClearSyslog();
    std::string out = Inside(a, [] {
        // The log connection first; then no descriptor is left for the
        // mount table.
        openlog(nullptr, LOG_NDELAY, LOG_USER);
        int highest = 0;
        // F_GETFD fails on a closed descriptor, so highest ends up as the largest open one below
        // 64.
        for (int fd = 0; fd < 64; ++fd)
            if (fcntl(fd, F_GETFD) != -1) highest = fd;
        struct rlimit saved, lim;
        if (getrlimit(RLIMIT_NOFILE, &saved) != 0) return std::string("getrlimit failed");
        lim = saved;
        // For example, with descriptors 0 to 3 open the limit becomes 4, and the library's open of
        // the mount table fails with EMFILE.
        lim.rlim_cur = static_cast<rlim_t>(highest + 1);
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("setrlimit failed");
        // A non-null starting value shows that FSInfoGet sets the result to null on failure.
        FS_INFO *pFs = reinterpret_cast<FS_INFO *>(1);
        int ret = FSInfoGet("/volume1", &pFs);
        (void)setrlimit(RLIMIT_NOFILE, &saved);
        return std::to_string(ret) + (pFs == nullptr ? " null" : " set");
    });
    EXPECT_EQ(out, "-1 null");
    // The line names FSInfoGetAll although FSInfoGet was called, and it appears exactly once.
    EXPECT_EQ(SyslogMatching(a.Syslog(), "FSInfoGetAll(): rgpFSInfo is NULL").size(), 1u);
}

TEST(VolumeTable, LongColumnsAreCutAt127Characters)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a(kNoVolumes);
    std::string dev = "/dev/" + std::string(150, 'd');
    std::string mnt = "/volume" + std::string(150, '1');
    // The device column is 155 characters and the mount point 157, both past the 127-character
    // cut.
    a.WriteFile(VOLUME_TABLE_PATH, dev + " " + mnt + " normal none loc-internal cnr-internal\n");
    std::string out = Inside(a, [] {
        VOLTAB_ROW *pRows = nullptr;
        int ret = VolumeTableEnum(&pRows, nullptr, nullptr);
        std::string s = std::to_string(ret) + " " + (pRows ? pRows->szDevPath : "-") + " " +
                        (pRows ? pRows->szMountPoint : "-");
        VolumeTableFree(pRows);
        return s;
    });
    EXPECT_EQ(out, "0 " + dev.substr(0, 127) + " " + mnt.substr(0, 127));
}

struct FilterCase {
    const char *name;
    const char *mountPoint;  // the row the filter answers `verdict` for; others are kept
    int verdict;
    const char *result;
};

class VolumeTableFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(VolumeTableFilter, CallbackDecidesPerRow)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const FilterCase &c = GetParam();
    Appliance a(kNoVolumes);
    a.WriteFile(VOLUME_TABLE_PATH, kTable);
    std::string out = Inside(a, [&] {
        auto filter = [](const VOLTAB_ROW *pRow, void *pUser) {
            const FilterCase *pCase = static_cast<const FilterCase *>(pUser);
            // pUser carries the current case. Only the named row gets the case's verdict; every
            // other row is kept.
            return strcmp(pRow->szMountPoint, pCase->mountPoint) == 0 ? pCase->verdict
                                                                      : VOLTAB_FILTER_KEEP;
        };
        // The bogus starting value shows that an aborted enumeration leaves the list null.
        VOLTAB_ROW *pRows = reinterpret_cast<VOLTAB_ROW *>(1);
        int ret = VolumeTableEnum(&pRows, filter, const_cast<FilterCase *>(&c));
        std::string s = std::to_string(ret) + "\n";
        for (const VOLTAB_ROW *p = pRows; p != nullptr; p = p->pNext)
            s += p->szMountPoint + std::string("\n");
        VolumeTableFree(pRows);
        return s;
    });
    EXPECT_EQ(out, c.result);
}

// KeepAndStop returns /volume2 and /volume1, so rows are visited in file order (volume_1 first)
// and stopping after volume_2 keeps both. Abort returns -1 and no rows at all.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, VolumeTableFilter,
    ::testing::Values(FilterCase{"Drop", "/volume2", VOLTAB_FILTER_DROP,
                                 "0\n/volumeSATA1/satashare\n/volumeUSB1/usbshare\n/volume1\n"},
                      FilterCase{"KeepAndStop", "/volume2", VOLTAB_FILTER_KEEP_STOP,
                                 "0\n/volume2\n/volume1\n"},
                      FilterCase{"Abort", "/volumeUSB1/usbshare", VOLTAB_FILTER_ABORT, "-1\n"}),
    [](const ::testing::TestParamInfo<FilterCase> &info) { return info.param.name; });

TEST(VolumeTable, MissingTableIsAnEmptyResult)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a;
    std::string out = Inside(a, [] {
        // The error code is reset so that 0x0000 proves no call set it.
        VLIBCErrSet(0, nullptr, 0);
        VOLTAB_ROW *pRows = reinterpret_cast<VOLTAB_ROW *>(1);
        int ret = VolumeTableEnum(&pRows, nullptr, nullptr);
        VOLUME_INFO *pInfo = VolumeMountVolInfoEnum(0, 1);
        VOLUME_INFO *pAll = VolumeMountVolAllEnum(0, 15, 1);
        char sz[100];
        snprintf(sz, sizeof(sz), "%d %d %d %d 0x%04X", ret, pRows == nullptr, pInfo == nullptr,
                 pAll == nullptr, VLIBCErrGet());
        return std::string(sz);
    });
    // Without a table, all three calls succeed empty, even though the default appliance mounts
    // volumes.
    EXPECT_EQ(out, "0 1 1 1 0x0000");
}

TEST(VolumeTable, NullOutParameterIsABadParameter)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a(kNoVolumes);
    std::string out = Inside(a, [] {
        int ret = VolumeTableEnum(nullptr, nullptr, nullptr);
        return std::to_string(ret) + " " + std::to_string(VLIBCErrGet());
    });
    EXPECT_EQ(out, "-1 " + std::to_string(VLIB_ERR_BAD_PARAMETER));
}

// ---------------------------------------------------------------------------
// Volume information
// ---------------------------------------------------------------------------

ApplianceDesc TwoVolumes()
{
    ApplianceDesc desc;
    // /volume1 is 64 and /volume2 is 32; the size checks below treat these as MiB bounds.
    desc.volumes = {VolumeDesc{"/volume1", 64, "ext4", "rw", "/dev/md2"},
                    VolumeDesc{"/volume2", 32, "ext4", "rw", "/dev/md3"}};
    return desc;
}

TEST(VolumeInfo, SortedByVolumeNumberWithMountState)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a(TwoVolumes());
    // The rows are out of order, /volume9 is not mounted, and the USB row does not appear in this
    // listing.
    a.WriteFile(VOLUME_TABLE_PATH,
                "/dev/md3 /volume2 normal none loc-internal cnr-internal\n"
                "/dev/md9 /volume9 normal none loc-eunit cnr-eunit\n"
                "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-x\n"
                "/dev/md2 /volume1 normal none loc-internal cnr-internal\n");
    std::string out = Inside(a, [] {
        VOLUME_INFO *pList = VolumeMountVolInfoEnum(0, 1);
        std::string s = InfoText(pList);
        for (const VOLUME_INFO *p = pList; p != nullptr; p = p->pNext) {
            // A mounted volume must report between 16 MiB and 64 MiB in total with avail within
            // that total; an unmounted one must report zero for both.
            bool blSane = p->blMounted
                              ? p->ullTotalBytes > 16ull << 20 && p->ullTotalBytes <= 64ull << 20 &&
                                    p->ullAvailBytes > 0 && p->ullAvailBytes <= p->ullTotalBytes
                              : p->ullTotalBytes == 0 && p->ullAvailBytes == 0;
            if (!blSane) s += "bad sizes for " + std::string(p->szMountPath) + "\n";
        }
        VolumeInfoListFree(pList);
        return s;
    });
    // A volume that is not mounted is listed with nothing known about it;
    // the path, not the location, gives the path type.
    EXPECT_EQ(out,
              "1 1 2 2 /dev/md2 1 /volume1 1\n"
              "2 1 2 2 /dev/md3 1 /volume2 1\n"
              "9 1 4 -1 /dev/md9 0 /volume9 0\n");
}

TEST(VolumeInfo, CrashedOrReadOnlyVolumeIsNotUsable)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    desc.volumes = {VolumeDesc{"/volume1", 32, "ext4", "rw", "/dev/md2"},
                    VolumeDesc{"/volume2", 32, "ext4", "ro", "/dev/md3"}};
    Appliance a(desc);
    // /volume1 is mounted rw but marked crashed in the table; /volume2 is normal in the table but
    // mounted ro.
    a.WriteFile(VOLUME_TABLE_PATH,
                "/dev/md2 /volume1 crashed none loc-internal cnr-internal\n"
                "/dev/md3 /volume2 normal none loc-internal cnr-internal\n");
    std::string out = Inside(a, [] {
        VOLUME_INFO *pList = VolumeMountVolInfoEnum(0, 1);
        std::string s = InfoText(pList);
        VolumeInfoListFree(pList);
        return s;
    });
    EXPECT_EQ(out,
              "1 1 2 2 /dev/md2 1 /volume1 0\n"
              "2 1 2 2 /dev/md3 1 /volume2 0\n");
}

// The kernel of the appliance marks a file system that found corruption in
// its mount options; such a volume must not receive the update.
TEST(VolumeInfo, CorruptMountIsNotUsable)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a(TwoVolumes());
    a.WriteFile(VOLUME_TABLE_PATH,
                "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
                "/dev/md3 /volume2 normal none loc-internal cnr-internal\n");
    std::string out = Inside(a, [] {
        if (!UseMountTable("/dev/md2 /volume1 ext4 rw,errors=corrupt 0 0\n"
                           "/dev/md3 /volume2 ext4 rw,relatime 0 0\n"))
            return std::string("cannot replace the mount table");
        FS_INFO *pFs = nullptr;
        // A corrupt mount is reported with access state 2, the same value a read-only entry gets
        // in the FsInfo cases.
        int ret = FSInfoGet("/volume1", &pFs);
        std::string s = std::to_string(ret) + " " + FsText(pFs) + "\n";
        FSInfoFree(pFs);
        VOLUME_INFO *pList = VolumeMountVolInfoEnum(0, 1);
        s += InfoText(pList);
        VolumeInfoListFree(pList);
        return s;
    });
    EXPECT_EQ(out,
              "1 /volume1 /dev/md2 2 2\n"
              "1 1 2 2 /dev/md2 1 /volume1 0\n"
              "2 1 2 2 /dev/md3 1 /volume2 1\n");
}

TEST(VolumeInfo, FirstOnlyStopsAfterOneRecord)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a(TwoVolumes());
    a.WriteFile(VOLUME_TABLE_PATH,
                "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
                "/dev/md3 /volume2 normal none loc-internal cnr-internal\n");
    std::string out = Inside(a, [] {
        // A first argument of 1 makes the enumeration stop after one record.
        VOLUME_INFO *pList = VolumeMountVolInfoEnum(1, 1);
        // This prints 1 only when there is exactly one record.
        std::string s = std::to_string(pList != nullptr && pList->pNext == nullptr);
        VolumeInfoListFree(pList);
        return s;
    });
    EXPECT_EQ(out, "1");
}

TEST(VolumeInfo, UnparsableMountPointFailsTheEnumeration)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a(TwoVolumes());
    a.WriteFile(VOLUME_TABLE_PATH,
                "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
                "/dev/md5 /mnt/data normal none loc-internal cnr-internal\n");
    a.ClearSyslog();
    std::string out = Inside(a, [] {
        VOLUME_INFO *pList = VolumeMountVolInfoEnum(0, 1);
        char sz[64];
        snprintf(sz, sizeof(sz), "%d 0x%04X", pList == nullptr, VLIBCErrGet());
        VolumeInfoListFree(pList);
        return std::string(sz);
    });
    // The list is null and the library's error code is set; the LOG_ERR line below names the path.
    EXPECT_EQ(out, "1 0x8300");
    bool blLogged = false;
    for (const applsim::SyslogLine &line : a.Syslog())
        if (line.text.find("Failed to parse volume path: /mnt/data") != std::string::npos &&
            line.priority == LOG_ERR)
            blLogged = true;
    EXPECT_TRUE(blLogged);
}

struct AllCase {
    const char *name;
    int typeMask;
    const char *result;  // mount paths in list order
};

class VolumeAll : public ::testing::TestWithParam<AllCase> {};

TEST_P(VolumeAll, TypeMaskSelectsTheKinds)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const AllCase &c = GetParam();
    Appliance a(TwoVolumes());
    // This table mixes internal, expansion-unit, USB and eSATA rows; /volumeX3 on md4 is not
    // mounted but is still listed.
    a.WriteFile(VOLUME_TABLE_PATH,
                "/dev/sds1 /volumeSATA1/satashare normal none loc-esata cnr-x\n"
                "/dev/md3 /volume2 normal none loc-internal cnr-internal\n"
                "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-x\n"
                "/dev/md4 /volumeX3 normal none loc-eunit cnr-eunit\n"
                "/dev/sdq2 /volumeUSB2/usbshare normal none loc-usb cnr-x\n"
                "/dev/md2 /volume1 normal none loc-internal cnr-internal\n");
    std::string out = Inside(a, [&] {
        VOLUME_INFO *pList = VolumeMountVolAllEnum(0, c.typeMask, 1);
        std::string s;
        for (const VOLUME_INFO *p = pList; p != nullptr; p = p->pNext)
            s += std::string(p->szMountPath) + " ";
        VolumeInfoListFree(pList);
        return s;
    });
    EXPECT_EQ(out, c.result);
}

// Masks 0 and 3 give the same internal volumes. Mask 12 is 8|4, so it adds the eSATA share to the
// USB ones. In the list, internal volumes come first by number, then eSATA, then USB.
INSTANTIATE_TEST_SUITE_P(
    Masks, VolumeAll,
    ::testing::Values(AllCase{"ZeroMeansInternal", 0, "/volume1 /volume2 /volumeX3 "},
                      AllCase{"Internal", 3, "/volume1 /volume2 /volumeX3 "},
                      AllCase{"UsbOnly", 4, "/volumeUSB1/usbshare /volumeUSB2/usbshare "},
                      AllCase{"External", 12,
                              "/volumeSATA1/satashare /volumeUSB1/usbshare /volumeUSB2/usbshare "},
                      AllCase{
                          "Everything", 15,
                          "/volume1 /volume2 /volumeX3 /volumeSATA1/satashare /volumeUSB1/usbshare "
                          "/volumeUSB2/usbshare "}),
    [](const ::testing::TestParamInfo<AllCase> &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// File-system information
// ---------------------------------------------------------------------------

struct FsCase {
    const char *name;
    const char *table;  // the mount table as this process sees it
    const char *path;
    const char *result;  // FSInfoGet result and record
};

class FsInfo : public ::testing::TestWithParam<FsCase> {};

TEST_P(FsInfo, RecordFromTheMountTableEntry)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const FsCase &c = GetParam();
    Appliance a(TwoVolumes());
    std::string out = Inside(a, [&] {
        if (!UseMountTable(c.table)) return std::string("cannot replace the mount table");
        // A bogus starting value shows that the not-found cases set the result to null.
        FS_INFO *pFs = reinterpret_cast<FS_INFO *>(1);
        int ret = FSInfoGet(c.path, &pFs);
        std::string s = std::to_string(ret) + " " + FsText(pFs);
        FSInfoFree(pFs);
        return s;
    });
    EXPECT_EQ(out, c.result);
}

// FSInfoGet returns 1 with a record or 0 without one. Corrupt gives the same access state as
// ReadOnly, and aufs entries are skipped. /volume2 is missing from its table; /volume7 is listed
// but does not exist, so its statfs fails; proc is not a known type. All three give 0.
INSTANTIATE_TEST_SUITE_P(
    Entries, FsInfo,
    ::testing::Values(
        FsCase{"ReadWrite", "/dev/md2 /volume1 ext4 rw,relatime 0 0\n", "/volume1",
               "1 /volume1 /dev/md2 1 2"},
        FsCase{"ReadOnly", "/dev/md2 /volume1 ext4 ro,relatime 0 0\n", "/volume1",
               "1 /volume1 /dev/md2 2 2"},
        FsCase{"Corrupt", "/dev/md2 /volume1 ext4 rw,errors=corrupt 0 0\n", "/volume1",
               "1 /volume1 /dev/md2 2 2"},
        // Two entries for one directory: the first one describes it.
        FsCase{"Stacked", "/dev/first /volume1 ext4 rw 0 0\n/dev/second /volume1 ext3 ro 0 0\n",
               "/volume1", "1 /volume1 /dev/first 1 2"},
        FsCase{"AufsSkipped", "none /volume1 aufs rw 0 0\n/dev/md2 /volume1 ext4 rw 0 0\n",
               "/volume1", "1 /volume1 /dev/md2 1 2"},
        // The type name wins over the magic number of what is mounted there.
        FsCase{"GlusterByName", "gv0 /volume1 fuse.glusterfs rw 0 0\n", "/volume1",
               "1 /volume1 gv0 1 10"},
        FsCase{"NtfsByName", "/dev/sdq1 /volume1 fuse.ntfs rw 0 0\n", "/volume1",
               "1 /volume1 /dev/sdq1 1 5"},
        FsCase{"Ext3ByMagic", "/dev/md2 /volume1 ext3 rw 0 0\n", "/volume1",
               "1 /volume1 /dev/md2 1 1"},
        FsCase{"NotAMountPoint", "/dev/md2 /volume1 ext4 rw 0 0\n", "/volume2", "0 (none)"},
        FsCase{"StatfsFails", "/dev/md2 /volume7 ext4 rw 0 0\n", "/volume7", "0 (none)"},
        FsCase{"UnknownType", "proc /proc proc rw 0 0\n", "/proc", "0 (none)"}),
    [](const ::testing::TestParamInfo<FsCase> &info) { return info.param.name; });

// A second mount over a volume: the first /proc/mounts entry describes it.
TEST(FsInfoStacked, RealMountOverAVolume)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a(TwoVolumes());
    std::string out = Inside(a, [] {
        // The 1 MiB tmpfs is mounted over /volume1, so /proc/mounts lists the original md2 entry
        // first and the tmpfs entry after it.
        if (mount("tmpfs", "/volume1", "tmpfs", 0, "size=1m") != 0)
            return std::string("cannot mount over /volume1");
        FS_INFO *pFs = nullptr;
        int ret = FSInfoGet("/volume1", &pFs);
        std::string s = std::to_string(ret) + " " + FsText(pFs);
        FSInfoFree(pFs);
        return s;
    });
    // The record names md2 and ext4, not tmpfs, because the first entry describes the directory.
    EXPECT_EQ(out, "1 /volume1 /dev/md2 1 2");
}

TEST(FsInfoAll, EachPathGetsItsFirstEntry)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a(TwoVolumes());
    std::string out = Inside(a, [] {
        // /volume1 has two entries here: /dev/a read-write, then /dev/c read-only.
        if (!UseMountTable("/dev/a /volume1 ext4 rw 0 0\n"
                           "/dev/b /volume2 ext4 rw 0 0\n"
                           "/dev/c /volume1 ext4 ro 0 0\n"))
            return std::string("cannot replace the mount table");
        VLIBSzList *pPaths = VLIBCSzListAlloc(512);
        for (const char *sz : {"/volume1", "/nowhere", "/volume2", "/volume1"})
            VLIBCSzListPush(&pPaths, sz);
        FS_INFO **rgpInfo = nullptr;
        // The count is of records found. The array has one slot per list item, and the slot is
        // null where there is no entry.
        int count = FSInfoGetAll(pPaths, &rgpInfo);
        std::string s = std::to_string(count) + "\n";
        for (int i = 0; rgpInfo != nullptr && i < pPaths->nItem; ++i)
            s += FsText(rgpInfo[i]) + "\n";
        // The array length equals the list's item count, so that count is also what frees it.
        FSInfoFreeAll(rgpInfo, pPaths->nItem);
        VLIBCSzListFree(pPaths);
        return s;
    });
    // Three records, with /nowhere null. The repeated /volume1 gets the table's next /volume1
    // entry, the read-only /dev/c.
    EXPECT_EQ(out,
              "3\n"
              "/volume1 /dev/a 1 2\n"
              "(none)\n"
              "/volume2 /dev/b 1 2\n"
              "/volume1 /dev/c 2 2\n");
}

TEST(FsInfoAll, SizesAndInodesOfARealVolume)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a(TwoVolumes());
    std::string out = Inside(a, [] {
        FS_INFO *pFs = nullptr;
        if (FSInfoGet("/volume2", &pFs) != 1) return std::string("no record");
        // The trailing slash must not change the answer: the available size must equal the
        // record's.
        unsigned long long ullViaAvail = FSGetFSAvailSize("/volume2/");
        char sz[200];
        // /volume2 is 32 MiB. Free inodes must be positive and strictly below the total.
        snprintf(sz, sizeof(sz), "%d %d %d %d",
                 pFs->ullTotalBytes > 16ull << 20 && pFs->ullTotalBytes <= 32ull << 20,
                 pFs->ullAvailBytes > 0 && pFs->ullAvailBytes <= pFs->ullTotalBytes,
                 pFs->ullFreeInodes > 0 && pFs->ullFreeInodes < pFs->ullTotalInodes,
                 pFs->ullAvailBytes == ullViaAvail);
        FSInfoFree(pFs);
        return std::string(sz);
    });
    EXPECT_EQ(out, "1 1 1 1");
}

TEST(FsInfo, BadParameters)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a(kNoVolumes);
    std::string out = Inside(a, [] {
        FS_INFO *pFs = nullptr;
        FS_INFO **rgp = nullptr;
        VLIBSzList *pPaths = VLIBCSzListAlloc(512);
        // A null path, null out pointer, null path list or null array pointer each give -1.
        std::string s = std::to_string(FSInfoGet(nullptr, &pFs)) + " " +
                        std::to_string(FSInfoGet("/", nullptr)) + " " +
                        std::to_string(FSInfoGetAll(nullptr, &rgp)) + " " +
                        std::to_string(FSInfoGetAll(pPaths, nullptr));
        VLIBCSzListFree(pPaths);
        return s;
    });
    EXPECT_EQ(out, "-1 -1 -1 -1");
}

TEST(FsAvail, FallsAsAVolumeFillsUp)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a(TwoVolumes());
    std::string out = Inside(a, [] {
        unsigned long long ullBefore = FSGetFSAvailSize("/volume1");
        int fd = open("/volume1/fill", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return std::string("cannot create the fill file");
        std::string block(1 << 20, 'x');
        for (int i = 0; i < 8; ++i)
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                return std::string("cannot fill");
        // The fsync makes the 8 MiB count against the file system before the second query.
        fsync(fd);
        close(fd);
        unsigned long long ullAfter = FSGetFSAvailSize("/volume1");
        char sz[200];
        // Avail must start below the 64 MiB volume size and fall by at least the 8 MiB written; a
        // null or missing path gives 0.
        snprintf(sz, sizeof(sz), "%d %d %llu %llu", ullBefore > 0 && ullBefore < 64ull << 20,
                 ullBefore - ullAfter >= 8ull << 20, FSGetFSAvailSize(nullptr),
                 FSGetFSAvailSize("/volume1/none/such"));
        return std::string(sz);
    });
    EXPECT_EQ(out, "1 1 0 0");
}

// ---------------------------------------------------------------------------
// Mount path enumeration
// ---------------------------------------------------------------------------

const char kPathTable[] =
    "/dev/a / ext4 rw 0 0\n"
    "/dev/b /volume1 ext4 rw,relatime 0 0\n"
    "/dev/c /volume2 ext4 ro,relatime 0 0\n"
    "none /volume4 aufs rw 0 0\n"
    "/dev/d /volumeUSB1/usbshare vfat rw 0 0\n"
    "/dev/e /vol ext4 rw 0 0\n"
    "tmpfs /tmp tmpfs rw 0 0\n";

struct PathCase {
    const char *name;
    bool blFilter;
    const char *prefix;
    int flags;
    const char *result;
};

class PathEnum : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathEnum, FiltersByPrefixAndAccess)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const PathCase &c = GetParam();
    Appliance a(kNoVolumes);
    std::string out = Inside(a, [&] {
        if (!UseMountTable(kPathTable)) return std::string("cannot replace the mount table");
        VLIBSzList *pList = VLIBCSzListAlloc(512);
        // "kept" is pushed first to show that FSPathEnum appends and keeps existing items.
        VLIBCSzListPush(&pList, "kept");
        FS_PATH_FILTER filter = {c.prefix, c.flags};
        int ret = FSPathEnum(c.blFilter ? &filter : nullptr, &pList);
        std::string s = std::to_string(ret) + ":";
        for (int i = 0; i < pList->nItem; ++i) s += std::string(" ") + VLIBCSzListGet(pList, i);
        VLIBCSzListFree(pList);
        return s;
    });
    EXPECT_EQ(out, c.result);
}

// The aufs /volume4 entry is never listed, and "/vol" does not start with "/volume". FS_PATH_RW
// selects rw entries and FS_PATH_RO ro entries; both or 0 select any. A null prefix behaves like
// no filter.
INSTANTIATE_TEST_SUITE_P(
    Filters, PathEnum,
    ::testing::Values(PathCase{"VolumesReadWrite", true, "/volume", FS_PATH_RW,
                               "0: kept /volume1 /volumeUSB1/usbshare"},
                      PathCase{"VolumesReadOnly", true, "/volume", FS_PATH_RO, "0: kept /volume2"},
                      PathCase{"VolumesBoth", true, "/volume", FS_PATH_RW | FS_PATH_RO,
                               "0: kept /volume1 /volume2 /volumeUSB1/usbshare"},
                      PathCase{"VolumesAnyAccess", true, "/volume", 0,
                               "0: kept /volume1 /volume2 /volumeUSB1/usbshare"},
                      PathCase{"NoPrefix", true, nullptr, 0,
                               "0: kept / /volume1 /volume2 /volumeUSB1/usbshare /vol /tmp"},
                      PathCase{"NoFilter", false, nullptr, 0,
                               "0: kept / /volume1 /volume2 /volumeUSB1/usbshare /vol /tmp"}),
    [](const ::testing::TestParamInfo<PathCase> &info) { return info.param.name; });

// What the space checks do: read-write mounts under "/volume", classified.
TEST(PathEnumReal, ExternalShareIsFoundAndClassified)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc;
    // The USB share is a tmpfs with no device, and /volume2 is mounted read-only.
    desc.volumes = {VolumeDesc{"/volume1", 32, "ext4", "rw", "/dev/md2"},
                    VolumeDesc{"/volume2", 32, "ext4", "ro", "/dev/md3"},
                    VolumeDesc{"/volumeUSB1/usbshare", 8, "tmpfs", "rw", ""}};
    Appliance a(desc);
    std::string out = Inside(a, [] {
        VLIBSzList *pList = VLIBCSzListAlloc(512);
        FS_PATH_FILTER filter = {"/volume", FS_PATH_RW};
        int ret = FSPathEnum(&filter, &pList);
        std::string s = std::to_string(ret) + ":";
        for (int i = 0; i < pList->nItem; ++i) {
            VOLUME_PATH_INFO info = {};
            // VolumePathParse returns 1 for a path it recognises and fills in the path type.
            int parsed = VolumePathParse(VLIBCSzListGet(pList, i), &info);
            s += std::string(" ") + VLIBCSzListGet(pList, i) + "=" + std::to_string(parsed) + "/" +
                 std::to_string(info.pathType);
        }
        VLIBCSzListFree(pList);
        return s;
    });
    // /volume2 is left out as read-only. The two listed paths parse to path types 1 and 4.
    EXPECT_EQ(out, "0: /volume1=1/1 /volumeUSB1/usbshare=1/4");
}

TEST(PathEnumReal, NullListIsABadParameter)
{
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance a(kNoVolumes);
    std::string out = Inside(a, [] {
        VLIBSzList *pNull = nullptr;
        // Both a null list pointer and a pointer to a null list are refused with -1.
        return std::to_string(FSPathEnum(nullptr, nullptr)) + " " +
               std::to_string(FSPathEnum(nullptr, &pNull));
    });
    EXPECT_EQ(out, "-1 -1");
}

// ---------------------------------------------------------------------------
// Bricks of the distributed file system
// ---------------------------------------------------------------------------

struct BrickCase {
    const char *name;
    const char *join;   // join_orvane_cms in /etc/vexainfo.conf
    const char *role;   // role in the package's configuration; null: no package
    const char *brick;  // entry created under the volume root (dir if it ends in '/')
    bool blDualHead;
    const char *path;  // asked about
    // 1 means a brick volume, 0 means not, and -1 means the path is not on a volume.
    int result;
};

class Brick : public ::testing::TestWithParam<BrickCase> {};

TEST_P(Brick, OnlyStorageNodesHaveBrickVolumes)
{
    APPLTEST_REQUIRE_APPLIANCE();
    const BrickCase &c = GetParam();
    ApplianceDesc desc = TwoVolumes();
    desc.conf["join_orvane_cms"] = c.join;
    if (c.blDualHead) desc.defaultsConf["support_dual_head"] = "yes";
    Appliance a(desc);
    if (c.role != nullptr)
        a.WriteFile(kGlusterConf, std::string("role=\"") + c.role + "\"\ngluster_id=\"g1\"\n");
    std::string brick = c.brick;
    // A trailing '/' makes the entry a directory, anything else a file, and an empty name creates
    // nothing.
    if (!brick.empty() && brick.back() == '/')
        a.MakeDir(brick);
    else if (!brick.empty())
        a.WriteFile(brick, "brick\n");
    std::string out = Inside(a, [&] { return std::to_string(VolumeIsUsedByGlusterfs(c.path)); });
    EXPECT_EQ(out, std::to_string(c.result));
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, Brick,
    ::testing::Values(
        BrickCase{"BrickDirectory", "yes", "1", "/volume1/gv0@brick/", false, "/volume1/share/x",
                  1},
        BrickCase{"BrickFile", "yes", "3", "/volume1/gv0@brick.info", false, "/volume1", 1},
        BrickCase{"NoBrick", "yes", "1", "/volume1/share/", false, "/volume1/share", 0},
        BrickCase{"BrickOnOtherVolume", "yes", "1", "/volume2/gv0@brick/", false, "/volume1", 0},
        BrickCase{"NotStorageRole", "yes", "2", "/volume1/gv0@brick/", false, "/volume1", 0},
        BrickCase{"NotJoined", "no", "1", "/volume1/gv0@brick/", false, "/volume1", 0},
        BrickCase{"NoPackage", "yes", nullptr, "/volume1/gv0@brick/", false, "/volume1", 0},
        BrickCase{"ExpansionUnitSingleHead", "yes", "1", "/volumeX1/gv0@brick/", false, "/volumeX1",
                  0},
        BrickCase{"ExpansionUnitDualHead", "yes", "1", "/volumeX1/gv0@brick/", true, "/volumeX1",
                  1},
        BrickCase{"UsbShare", "yes", "1", "/volumeUSB1/usbshare/gv0@brick/", false,
                  "/volumeUSB1/usbshare", 0},
        BrickCase{"NotAVolume", "yes", "1", "", false, "/mnt/x", -1}),
    [](const ::testing::TestParamInfo<BrickCase> &info) { return info.param.name; });

TEST(BrickVolume, ExcludedFromTheListUnlessAsked)
{
    APPLTEST_REQUIRE_APPLIANCE();
    ApplianceDesc desc = TwoVolumes();
    desc.conf["join_orvane_cms"] = "yes";
    Appliance a(desc);
    a.WriteFile(kGlusterConf, "role=\"1\"\ngluster_id=\"g1\"\n");
    // With role 1 and this directory, /volume1 is a brick volume, while /volume2 is not.
    a.MakeDir("/volume1/gv0@brick");
    a.WriteFile(VOLUME_TABLE_PATH,
                "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
                "/dev/md3 /volume2 normal none loc-internal cnr-internal\n");
    std::string out = Inside(a, [] {
        std::string s;
        // The loop passes 0 first, then 1 to include brick volumes.
        for (int blInclude : {0, 1}) {
            VOLUME_INFO *pList = VolumeMountVolAllEnum(0, 3, blInclude);
            for (const VOLUME_INFO *p = pList; p != nullptr; p = p->pNext)
                s += std::string(p->szMountPath) + " ";
            s += "| ";
            VolumeInfoListFree(pList);
        }
        return s;
    });
    // Without the include flag the brick volume /volume1 is left out.
    EXPECT_EQ(out, "/volume2 | /volume1 /volume2 | ");
}

}  // namespace
