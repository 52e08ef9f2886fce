// Checksum lists on the simulated appliance: the spot check of every file
// type, the verification of a directory against its "checksum.vexa" with
// every result code, and the writer's lines. The appliance's "/usr/bin/cksum"
// and "/tmp/cksum.tmp" are fixed paths, so everything runs inside it, the
// list rules that need no checksum program included.
//
// Expected lines are made here independently of the product: the crc with
// zlib (the algorithm the appliance's cksum prints), the spot check from the
// file's bytes by the offset rule.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appliance.h"
#include "appliance_test.h"
#include "vexasdk.h"

namespace {

using namespace appltest;

using ::testing::HasSubstr;

// ---- expected values, computed by the test ----

std::string Crc(const std::string &content)
{
    uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(content.data()), (uInt)content.size());
    return std::to_string((unsigned long)crc);
}

// The offset actually sampled for a wanted offset, and the sum there.
long AdjustOffset(long size, long offset)
{
    if (offset + 3 >= size) return offset <= 3 ? (size < 4 ? 0 : size - 4) : offset - 4;
    return offset;
}

long SumAt(const std::string &content, long offset)
{
    long sum = 0;
    for (long i = offset; i < offset + 4 && i < (long)content.size(); ++i)
        sum += (unsigned char)content[(size_t)i];
    return sum;
}

// The line a writer makes for a regular file, sampled at `offset`.
std::string RegularLine(const std::string &name, const std::string &content, long offset)
{
    long size = (long)content.size();
    long at = AdjustOffset(size, offset);
    return Crc(content) + " " + std::to_string(size) + " " + name + " " +
           std::to_string(size + at) + " " + std::to_string(SumAt(content, at)) + "\n";
}

std::string Bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) c = (char)(gen() & 0xff);
    return s;
}

// ---- helpers for bodies inside the appliance ----

bool Put(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return (bool)out.flush();
}

std::string Hex(int code)
{
    char sz[16];
    snprintf(sz, sizeof(sz), "0x%04X", code);
    return sz;
}

// One appliance for the whole file: the cases only add directories.
class CksumOnAppliance : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!Appliance::Unsupported().empty()) return;
        appliance_ = std::make_unique<Appliance>();
    }
    static void TearDownTestSuite() { appliance_.reset(); }
    void SetUp() override { APPLTEST_REQUIRE_APPLIANCE(); }
    static Appliance &appl() { return *appliance_; }

    static std::unique_ptr<Appliance> appliance_;
};
std::unique_ptr<Appliance> CksumOnAppliance::appliance_;

// ---------------------------------------------------------------------------
// VEXACksumSample by file type and stored position.
// ---------------------------------------------------------------------------

struct SampleCase {
    const char *name;
    // Makes the file at the path (inside the appliance); false on failure.
    std::function<bool(const std::string &)> make;
    long position;  // input position
    int code;
    long size, positionOut, sum;  // when code is 0
};
void PrintTo(const SampleCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::string kTen = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\xF0";

const SampleCase kSampleCases[] = {
    {"BlockDevice",
     [](const std::string &p) { return mknod(p.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0; }, -1,
     0, 0, 117, 2552},
    {"CharacterDevice",
     [](const std::string &p) { return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }, -1,
     0, 0, 130, 1814},
    {"Fifo", [](const std::string &p) { return mkfifo(p.c_str(), 0600) == 0; }, -1, 0, 0, 51, 1824},
    {"EmptyFile", [](const std::string &p) { return Put(p, ""); }, 5, 0, 0, 0, 2767},
    {"SymbolicLinkIsItsLengthAndOffset",
     [](const std::string &p) { return symlink("no/such/target", p.c_str()) == 0; }, 14 + 9, 0, 14,
     9, 9},
    {"RegularFileAtStoredPosition", [](const std::string &p) { return Put(p, kTen); }, 10 + 2, 0,
     10, 2, 3 + 4 + 5 + 6},
    {"LastWholeFourBytes", [](const std::string &p) { return Put(p, kTen); }, 10 + 6, 0, 10, 6,
     7 + 8 + 9 + 0xF0},
    {"PastTheEndMovesBackFour", [](const std::string &p) { return Put(p, kTen); }, 10 + 7, 0, 10, 3,
     4 + 5 + 6 + 7},
    {"SmallOffsetPastTheEndTakesTheLastFour",
     [](const std::string &p) { return Put(p, "\x01\x02\x03\x04\x05"); }, 5 + 3, 0, 5, 1,
     2 + 3 + 4 + 5},
    {"TwoByteFileSumsBothBytesAndTwoZeros", [](const std::string &p) { return Put(p, "\x10\x20"); },
     2 + 1, 0, 2, 0, 0x30},
    {"StoredPositionBelowSize", [](const std::string &p) { return Put(p, kTen); }, 9, 0x3200, 0, 0,
     0},
    {"MissingFile", [](const std::string &) { return true; }, 10, 0x2700, 0, 0, 0},
};

class CksumSample : public CksumOnAppliance, public ::testing::WithParamInterface<SampleCase> {};

TEST_P(CksumSample, GivesTheTableValues)
{
    const SampleCase &tc = GetParam();
    std::string got = Inside(appl(), [&]() -> std::string {
        (void)mkdir("/sample", 0755);
        std::string path = std::string("/sample/") + tc.name;
        (void)unlink(path.c_str());
        if (!tc.make(path)) return "cannot make the file";
        long pos = tc.position, sum = -1, size = -1;
        int code = VEXACksumSample(path.c_str(), &pos, &sum, &size);
        if (code != 0) return Hex(code);
        return "size=" + std::to_string(size) + " pos=" + std::to_string(pos) +
               " sum=" + std::to_string(sum);
    });
    if (tc.code != 0) {
        EXPECT_EQ(Hex(tc.code), got);
    } else {
        EXPECT_EQ("size=" + std::to_string(tc.size) + " pos=" + std::to_string(tc.positionOut) +
                      " sum=" + std::to_string(tc.sum),
                  got);
    }
}

INSTANTIATE_TEST_SUITE_P(Types, CksumSample, ::testing::ValuesIn(kSampleCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CksumOnAppliance, RandomOffsetsSampleTheSameBytesAgainAtTheirStoredPosition)
{
    // Sizes around the four sampled bytes, where the offset rule matters.
    std::string got = Inside(appl(), []() -> std::string {
        (void)mkdir("/again", 0755);
        std::string bad;
        for (size_t size : {1, 2, 3, 4, 5, 7, 8, 64, 1000}) {
            std::string path = "/again/f" + std::to_string(size);
            std::string content = Bytes(size, (unsigned)size);
            if (!Put(path, content)) return "cannot write";
            for (int i = 0; i < 40; ++i) {
                long pos = -1, sum = 0, len = 0;
                if (VEXACksumSample(path.c_str(), &pos, &sum, &len) != 0)
                    return "first sample failed";
                long stored = len + pos, pos2 = stored, sum2 = 0, len2 = 0;
                if (VEXACksumSample(path.c_str(), &pos2, &sum2, &len2) != 0)
                    return "second sample failed";
                // Four whole bytes inside the file, or from 0 in a shorter one.
                bool blInside = size < 4 ? pos == 0 : pos >= 0 && pos + 4 <= (long)size;
                if (!blInside || pos2 != pos || sum2 != sum || sum != SumAt(content, pos) ||
                    len != (long)size)
                    bad += " size " + std::to_string(size) + " offset " + std::to_string(pos) +
                           "->" + std::to_string(pos2);
            }
        }
        return bad;
    });
    EXPECT_EQ("", got);
}

// ---------------------------------------------------------------------------
// VEXACksumCheckDir against lists of every kind.
// ---------------------------------------------------------------------------

const std::string kAlpha = Bytes(300, 1);
const std::string kBeta = Bytes(77, 2);
const long kAlphaOffset = 10, kBetaOffset = 40;

std::string AlphaBetaLines()
{
    return RegularLine("alpha", kAlpha, kAlphaOffset) + RegularLine("beta", kBeta, kBetaOffset);
}

std::string Totals(long sizes, long positions, long sums)
{
    return "# Vexacksum " + std::to_string(sizes) + " " + std::to_string(positions) + " " +
           std::to_string(sums) + "\n";
}

std::string AlphaBetaTotals(long extraSizes = 0)
{
    return Totals(300 + 77 + extraSizes, 300 + kAlphaOffset + 77 + kBetaOffset,
                  SumAt(kAlpha, kAlphaOffset) + SumAt(kBeta, kBetaOffset));
}

// Writes alpha and beta into the directory.
bool PutAlphaBeta(const std::string &dir)
{
    return Put(dir + "/alpha", kAlpha) && Put(dir + "/beta", kBeta);
}

struct CheckCase {
    const char *name;
    // Fills the directory (inside the appliance) and returns the list.
    std::function<std::string(const std::string &dir)> arrange;
    int code;
};
void PrintTo(const CheckCase &c, std::ostream *os)
{
    *os << c.name;
}

const CheckCase kCheckCases[] = {
    {"OnlyATotalsLine", [](const std::string &) { return Totals(0, 0, 0); }, 0x3800},
    {"EmptyList", [](const std::string &) { return std::string(); }, 0x3800},
    {"FileLinesWithoutTotals",
     [](const std::string &dir) { return PutAlphaBeta(dir) ? AlphaBetaLines() : "x"; }, 0},
    {"BlanksAndTabsAndTrailingFields",
     [](const std::string &dir) {
         std::string line = RegularLine("alpha", kAlpha, kAlphaOffset);
         line.pop_back();
         std::string spaced = " \t" + line;
         for (size_t at = spaced.find(' ', 3); at != std::string::npos;
              at = spaced.find(' ', at + 3))
             spaced.replace(at, 1, " \t ");
         return PutAlphaBeta(dir) ? spaced + " anything after the fifth field\n" : "x";
     },
     0},
    {"RightTotalsThenJunkIsIgnored",
     [](const std::string &dir) {
         return PutAlphaBeta(dir) ? AlphaBetaLines() + AlphaBetaTotals() + "junk\n\n# Other 1 2 3\n"
                                  : "x";
     },
     0},
    {"TotalsWithoutBlankAfterTheHash",
     [](const std::string &dir) {
         std::string totals = AlphaBetaTotals();
         totals.erase(1, 1);
         return PutAlphaBeta(dir) ? AlphaBetaLines() + totals : "x";
     },
     0},
    {"WrongSizeTotal",
     [](const std::string &dir) {
         return PutAlphaBeta(dir) ? AlphaBetaLines() + AlphaBetaTotals(1) : "x";
     },
     0x3800},
    {"TotalsWithAnotherTag",
     [](const std::string &dir) {
         std::string totals = AlphaBetaTotals();
         totals.replace(2, 9, "vexacksum");
         return PutAlphaBeta(dir) ? AlphaBetaLines() + totals : "x";
     },
     0x3800},
    {"TotalsMissingAField",
     [](const std::string &dir) {
         return PutAlphaBeta(dir) ? AlphaBetaLines() + "# Vexacksum 377 427\n" : "x";
     },
     0x3800},
    {"EmptyLineAfterGoodLines",
     [](const std::string &dir) { return PutAlphaBeta(dir) ? AlphaBetaLines() + "\n" : "x"; },
     0x3800},
    {"SymbolicLink",
     [](const std::string &dir) {
         // Length 11; field 4 = 11 + 5, field 5 = field 4 - field 2.
         return symlink("target-name", (dir + "/lnk").c_str()) == 0 ? "0 11 lnk 16 5\n" : "x";
     },
     0},
    {"SymbolicLinkWithAnotherSum",
     [](const std::string &dir) {
         return symlink("target-name", (dir + "/lnk").c_str()) == 0 ? "0 11 lnk 16 6\n" : "x";
     },
     0x3800},
    {"EmptyFileWithItsFixedSum",
     [](const std::string &dir) {
         return Put(dir + "/empty", "") ? Crc("") + " 0 empty 0 2767\n" : "x";
     },
     0},
    {"EmptyFileWithAnyOtherSum",
     [](const std::string &dir) {
         return Put(dir + "/empty", "") ? Crc("") + " 0 empty 0 0\n" : "x";
     },
     0x3800},
    {"TwoByteFile",
     [](const std::string &dir) {
         return Put(dir + "/two", "\x10\x20") ? Crc("\x10\x20") + " 2 two 3 48\n" : "x";
     },
     0},
    {"DeviceNodesAndFifo",
     [](const std::string &dir) {
         bool ok = mknod((dir + "/blk").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0 &&
                   mknod((dir + "/chr").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 &&
                   mkfifo((dir + "/fifo").c_str(), 0600) == 0;
         return ok ? "0 0 blk 117 2552\n0 0 chr 130 1814\n0 0 fifo 51 1824\n" : "x";
     },
     0},
    {"StoredPositionBelowSize",
     [](const std::string &dir) {
         std::string line = RegularLine("alpha", kAlpha, kAlphaOffset);
         return PutAlphaBeta(dir) ? line.replace(line.find(" 310 "), 5, " 299 ") : "x";
     },
     0x3200},
    {"ChangedByteOutsideTheSampleCaughtByTheCrc",
     [](const std::string &dir) {
         std::string changed = kAlpha;
         changed[200] = (char)(changed[200] ^ 0x5A);
         return Put(dir + "/alpha", changed) ? RegularLine("alpha", kAlpha, kAlphaOffset) : "x";
     },
     0x3800},
    {"ChangedSizeCaughtBySize",
     [](const std::string &dir) {
         return Put(dir + "/alpha", kAlpha + "more") ? RegularLine("alpha", kAlpha, kAlphaOffset)
                                                     : "x";
     },
     0x3800},
    {"LineCutBeforeTheFifthField",
     [](const std::string &dir) {
         return PutAlphaBeta(dir) ? Crc(kAlpha) + " 300 alpha 310\n" : "x";
     },
     0x3800},
    {"ListedFileMissing",
     [](const std::string &dir) { return Put(dir + "/beta", kBeta) ? AlphaBetaLines() : "x"; },
     0x2700},
    {"SecondLineFailsAfterAGoodOne",
     [](const std::string &dir) {
         std::string changed = kBeta;
         changed[50] = (char)(changed[50] ^ 0x01);
         return Put(dir + "/alpha", kAlpha) && Put(dir + "/beta", changed) ? AlphaBetaLines() : "x";
     },
     0x3800},
};

class CksumCheckDir : public CksumOnAppliance, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CksumCheckDir, GivesTheResultCode)
{
    const CheckCase &tc = GetParam();
    std::string got = Inside(appl(), [&]() -> std::string {
        std::string dir = std::string("/check/") + tc.name;
        (void)mkdir("/check", 0755);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return "cannot make " + dir;
        std::string list = tc.arrange(dir);
        if (!Put(dir + "/checksum.vexa", list)) return "cannot write the list";
        return Hex(VEXACksumCheckDir(dir.c_str()));
    });
    EXPECT_EQ(Hex(tc.code), got);
}

INSTANTIATE_TEST_SUITE_P(Lists, CksumCheckDir, ::testing::ValuesIn(kCheckCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CksumOnAppliance, NoDirectoryOrNoListFails)
{
    std::string got = Inside(appl(), []() -> std::string {
        (void)mkdir("/nolist", 0755);
        return Hex(VEXACksumCheckDir(nullptr)) + " " + Hex(VEXACksumCheckDir("")) + " " +
               Hex(VEXACksumCheckDir("/nolist"));
    });
    EXPECT_EQ("0x3100 0x3100 0x0900", got);
}

TEST_F(CksumOnAppliance, FailingChecksumProgramFailsTheCheck)
{
    // The checker hands the program the path under the directory and
    // always asks for algorithm 3.
    appl().SetProgramCall("/usr/bin/cksum", {"-o", "3", "/cksumfails/alpha"}, 1);
    std::string got = Inside(appl(), []() -> std::string {
        (void)mkdir("/cksumfails", 0755);
        if (!PutAlphaBeta("/cksumfails") || !Put("/cksumfails/checksum.vexa", AlphaBetaLines()))
            return "cannot arrange";
        return Hex(VEXACksumCheckDir("/cksumfails"));
    });
    EXPECT_EQ("0x8100", got);
}

TEST_F(CksumOnAppliance, ScratchRecordIsANewFileEvenWhereALinkWaited)
{
    // Someone left a link at the fixed scratch name pointing at a file the
    // tool must never write; the check replaces the link with its own file.
    std::string got = Inside(appl(), []() -> std::string {
        (void)mkdir("/scratch", 0755);
        if (!Put("/etc/victim", "keep me\n")) return "cannot arrange";
        (void)unlink(VEXA_CKSUM_TMP_FILE);
        if (symlink("/etc/victim", VEXA_CKSUM_TMP_FILE) != 0) return "cannot link";
        if (!PutAlphaBeta("/scratch") || !Put("/scratch/checksum.vexa", AlphaBetaLines()))
            return "cannot arrange";
        int code = VEXACksumCheckDir("/scratch");
        struct stat st;
        if (lstat(VEXA_CKSUM_TMP_FILE, &st) != 0) return "no scratch record";
        std::ifstream victim("/etc/victim");
        std::string victimText((std::istreambuf_iterator<char>(victim)),
                               std::istreambuf_iterator<char>());
        std::ifstream record(VEXA_CKSUM_TMP_FILE);
        std::string recordLine;
        std::getline(record, recordLine);
        char szMode[16];
        snprintf(szMode, sizeof(szMode), "%o", (unsigned)(st.st_mode & 07777));
        return Hex(code) + (S_ISREG(st.st_mode) ? " regular " : " not-regular ") + szMode + " [" +
               victimText + "] " + recordLine;
    });
    // The record holds the last file examined, as the program printed it.
    EXPECT_EQ("0x0000 regular 600 [keep me\n] " + Crc(kBeta) + " 77 /scratch/beta", got);
}

// ---------------------------------------------------------------------------
// The writer: its lines verify, and their stored positions sample again.
// ---------------------------------------------------------------------------

TEST_F(CksumOnAppliance, WrittenLinesVerifyAndReadAsTheProgramPrintsThem)
{
    const std::vector<std::pair<std::string, std::string>> files = {
        {"kernel", Bytes(5000, 7)}, {"tiny", "abc"}, {"four", "wxyz"}, {"empty", ""}};
    std::string got = Inside(appl(), [&]() -> std::string {
        (void)mkdir("/writer", 0755);
        char szCwd[256];
        if (!getcwd(szCwd, sizeof(szCwd))) return "no cwd";
        std::string list, report;
        for (int round = 0; round < 10; ++round) {
            list.clear();
            for (const auto &f : files) {
                if (!Put("/writer/" + f.first, f.second)) return "cannot write";
                char szLine[512];
                int code = VEXACksumLineMake("/writer", f.first.c_str(), szLine, sizeof(szLine));
                if (code != 0) return "writer failed " + Hex(code);
                // "crc size name" exactly as the program prints it for the name.
                std::string head =
                    Crc(f.second) + " " + std::to_string(f.second.size()) + " " + f.first + " ";
                if (std::string(szLine).compare(0, head.size(), head) != 0)
                    return "line " + std::string(szLine);
                long stored = 0, sum = 0;
                if (sscanf(szLine + head.size(), "%ld %ld", &stored, &sum) != 2) return "fields";
                long pos = stored, sum2 = 0, size = 0;
                std::string path = "/writer/" + f.first;
                if (VEXACksumSample(path.c_str(), &pos, &sum2, &size) != 0 || sum2 != sum ||
                    pos != stored - (long)f.second.size())
                    report += " resample " + f.first;
                list += szLine;
            }
            if (!Put("/writer/checksum.vexa", list)) return "cannot write the list";
            int code = VEXACksumCheckDir("/writer");
            if (code != 0) report += " check " + Hex(code);
        }
        char szCwdAfter[256];
        if (!getcwd(szCwdAfter, sizeof(szCwdAfter)) || strcmp(szCwd, szCwdAfter) != 0)
            report += " cwd moved";
        return report;
    });
    EXPECT_EQ("", got);
}

TEST_F(CksumOnAppliance, WriterReportsAFailingProgramAndATooSmallBuffer)
{
    // A program that ran but failed, or printed nothing, is a failed child
    // (not a program that could not be started).
    appl().SetProgramCall("/usr/bin/cksum", {"-o", "3", "broken"}, 1);
    appl().SetProgramCall("/usr/bin/cksum", {"-o", "3", "silent"}, 0, "");
    std::string got = Inside(appl(), []() -> std::string {
        (void)mkdir("/writer2", 0755);
        if (!Put("/writer2/broken", "x") || !Put("/writer2/silent", "x") ||
            !Put("/writer2/fine", "12345"))
            return "cannot write";
        char szLine[512];
        char szSmall[8];
        return Hex(VEXACksumLineMake("/writer2", "broken", szLine, sizeof(szLine))) + " " +
               Hex(VEXACksumLineMake("/writer2", "silent", szLine, sizeof(szLine))) + " " +
               Hex(VEXACksumLineMake("/writer2", "fine", szSmall, sizeof(szSmall))) + " [" +
               szSmall + "]";
    });
    EXPECT_EQ("0x2A00 0x2A00 0x0100 []", got);
}

TEST_F(CksumOnAppliance, PatchBuilderListsVerify)
{
    // The simulator's patch builder writes lines as the appliance's writers
    // do; the checker must accept its list (with the totals line) as is.
    appl().InstallPatch("/volume1/built");
    std::string got =
        Inside(appl(), []() -> std::string { return Hex(VEXACksumCheckDir("/volume1/built")); });
    EXPECT_EQ("0x0000", got);
}

// ---------------------------------------------------------------------------
// The list's own rules (line framing, totals, sums), on a directory whose
// files the verifier judges without the checksum program: a FIFO "p" and a
// symbolic link "l3" to "abc". The verifier still writes its scratch record
// at the fixed "/tmp/cksum.tmp", so these run inside the appliance too.
// ---------------------------------------------------------------------------

class CksumListRules : public CksumOnAppliance {
protected:
    // The result of verifying the directory against each list in turn, as
    // Hex(code); a body that could not arrange the directory answers with
    // one line saying why.
    std::vector<std::string> Check(const std::vector<std::string> &lists)
    {
        const std::string dir = std::string("/listrules/") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::string got = Inside(appl(), [&]() -> std::string {
            (void)mkdir("/listrules", 0755);
            if (mkdir(dir.c_str(), 0755) != 0) return "cannot make " + dir;
            if (mkfifo((dir + "/p").c_str(), 0600) != 0 ||
                symlink("abc", (dir + "/l3").c_str()) != 0)
                return "cannot make the FIFO and the link";
            std::string codes;
            for (const std::string &list : lists) {
                if (!Put(dir + "/" VEXA_CKSUM_LIST_NAME, list)) return "cannot write the list";
                codes += Hex(VEXACksumCheckDir(dir.c_str())) + "\n";
            }
            return codes;
        });
        std::vector<std::string> codes;
        std::istringstream in(got);
        for (std::string line; std::getline(in, line);) codes.push_back(line);
        return codes;
    }
};

TEST_F(CksumListRules, AcceptsMatchingLinesAndTotals)
{
    std::vector<std::string> got =
        Check({"0 0 p 7 1824\n0 3 l3 5 2\n#Vexacksum 3 12 1826\n", "0 3 l3 3 0\n0 0 p 0 1824",
               "0 3 l3 5 2\n#Vexacksum 3 5 3\n", "#Vexacksum 0 0 0\n"});
    ASSERT_EQ(4u, got.size()) << ::testing::PrintToString(got);
    EXPECT_EQ(Hex(0), got[0]);
    EXPECT_EQ(Hex(0), got[1]);
    EXPECT_EQ(Hex(VEXA_CKSUM_ERR_MISMATCH), got[2]);
    EXPECT_EQ(Hex(VEXA_CKSUM_ERR_MISMATCH), got[3]);
}

// Regression (found writing the fuzz target's rules): a line longer than the
// 512-byte line buffer was read in two pieces, each checked as a line of its
// own. Here the whole line names l3 with the sum 10, which does not match, yet
// its first piece ended in "1" (a matching sum) and its second piece was a
// matching line for p.
TEST_F(CksumListRules, RejectsALineLongerThanTheLineBuffer)
{
    std::string head = "0 3 l3 4 ";
    std::string line = head + std::string(510 - head.size(), ' ') + "10 0 p 0 1824\n";
    ASSERT_EQ('1', line[510]);
    // The longest line that fits still counts.
    std::string fits = head + "1" + std::string(510 - head.size() - 1, ' ') + "\n";
    ASSERT_EQ(511u, fits.size());
    std::vector<std::string> got = Check({line, fits});
    ASSERT_EQ(2u, got.size()) << ::testing::PrintToString(got);
    EXPECT_EQ(Hex(VEXA_CKSUM_ERR_MISMATCH), got[0]);
    EXPECT_EQ(Hex(0), got[1]);
}

// Regression (found writing the fuzz target's rules): a NUL byte ended the
// line early, so a field cut by it ("1824" of "1824\0" "5") was read as the
// whole field.
TEST_F(CksumListRules, RejectsALineWithANulByte)
{
    static const char kCutField[] =
        "0 0 p 0 1824\0"
        "5\n";
    static const char kLastLine[] = "0 0 p 0 1824\n0 0 p 0 1824\0\n";
    std::vector<std::string> got = Check({std::string(kCutField, sizeof(kCutField) - 1),
                                          std::string(kLastLine, sizeof(kLastLine) - 1)});
    ASSERT_EQ(2u, got.size()) << ::testing::PrintToString(got);
    EXPECT_EQ(Hex(VEXA_CKSUM_ERR_MISMATCH), got[0]);
    EXPECT_EQ(Hex(VEXA_CKSUM_ERR_MISMATCH), got[1]);
}

// Regression (review): the position total of a long list ran past the range
// of long long, undefined behaviour (the sanitizer build aborts there; other
// builds wrapped around and accepted a list without a totals line). Such a
// list cannot describe real files; it is refused. (A totals line could not
// state the sum anyway: its numbers have at most 15 characters.)
TEST_F(CksumListRules, RejectsTotalsThatRunPastTheirRange)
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
    std::string withTotals = list + "#Vexacksum " + std::to_string(3LL * nLines) + " " +
                             std::to_string((long long)ullPositions) + " " +
                             std::to_string((long long)ullSums) + "\n";
    std::vector<std::string> got = Check({list, withTotals});
    ASSERT_EQ(2u, got.size()) << ::testing::PrintToString(got);
    EXPECT_EQ(Hex(VEXA_CKSUM_ERR_MISMATCH), got[0]);
    EXPECT_EQ(Hex(VEXA_CKSUM_ERR_MISMATCH), got[1]);
}

}  // namespace

namespace {

// Output of a command run on this machine (the partition image is this
// machine's file), "" when it cannot run.
std::string HostOutput(const std::string &cmd)
{
    FILE *fp = popen(cmd.c_str(), "r");
    if (!fp) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) out.append(buf, n);
    (void)pclose(fp);
    return out;
}

bool PutHost(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return (bool)out.flush();
}

TEST(CksumCheckDirReadError, ListThatCannotBeReadMidWayFails)
{
    // A list on the real ext2 boot partition whose indirect block (the map of
    // everything after its first twelve blocks) is damaged: the first lines
    // read and verify, then reading the list fails. That is a failure, not a
    // pass.
    APPLTEST_REQUIRE_APPLIANCE();
    Appliance appl;
    const std::string image = appl.PartitionImage("vexaboot2");
    const std::string stage = appl.WorkDir() + "/readerr-stage";
    ASSERT_EQ(0, mkdir(stage.c_str(), 0700));

    const std::string name(200, 'n');  // long lines: few checks per page
    const std::string line = RegularLine(name, kAlpha, kAlphaOffset);
    std::string list;
    while (list.size() < 32 * 1024) list += line;
    ASSERT_TRUE(PutHost(stage + "/data", kAlpha));
    ASSERT_TRUE(PutHost(stage + "/list", list));
    ASSERT_TRUE(PutHost(stage + "/cmds", "mkdir readerr\nwrite " + stage + "/data readerr/" + name +
                                             "\nwrite " + stage + "/list readerr/checksum.vexa\n"));
    HostOutput("/sbin/debugfs -w -f '" + stage + "/cmds' '" + image + "' 2>&1");

    const std::string stats = HostOutput("/sbin/debugfs -R stats '" + image + "' 2>/dev/null");
    const std::string inode =
        HostOutput("/sbin/debugfs -R 'stat readerr/checksum.vexa' '" + image + "' 2>/dev/null");
    std::smatch size, ind;
    ASSERT_TRUE(std::regex_search(stats, size, std::regex("Block size:\\s+([0-9]+)"))) << stats;
    ASSERT_TRUE(std::regex_search(inode, ind, std::regex("\\(IND\\):([0-9]+)"))) << inode;
    const long blockSize = std::stol(size[1]);
    ASSERT_LE(12 * blockSize, 16 * 1024) << "the damage must come after the first pages";
    {
        int fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string garbage((size_t)blockSize, '\xFF');
        EXPECT_EQ((ssize_t)blockSize,
                  pwrite(fd, garbage.data(), garbage.size(), std::stol(ind[1]) * blockSize));
        close(fd);
    }

    std::string got = Inside(appl, []() -> std::string {
        if (VEXABootPartitionUnlock() != 0) return "unlock failed";
        int code = VEXACksumCheckDir("/tmp/bootmnt/readerr");
        (void)VEXABootPartitionLock();
        return Hex(code);
    });
    EXPECT_EQ("0x0A00", got);
    size_t nChecked = 0;
    for (const auto &argv : appl.Calls("/usr/bin/cksum"))
        if (!argv.empty() && argv.back() == "/tmp/bootmnt/readerr/" + name) ++nChecked;
    EXPECT_GT(nChecked, 0u) << "no line was verified before the read failed";
}

}  // namespace
