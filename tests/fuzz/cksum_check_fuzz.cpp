// The boot-partition verifier (VEXACksumCheckDir) on a fuzzed checksum list
// in a private directory that holds a FIFO and two symbolic links: files the
// verifier judges without running the checksum program, so every line is
// checked in-process. Properties: the verifier never crashes, and it accepts
// a list only when an independent reading of the list's rules accepts it:
// every file line has five fields whose crc, size, position and sum match its
// file, a totals line (when present) follows a file line and carries the sums
// of the lines above it, and no line is empty, too long or holds a NUL byte.
// Lists that reach other kinds of files (regular files, directories: their
// checksum comes from the checksum program) are not run.
//
// Input: the bytes of checksum.vexa.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vexasdk.h"

namespace {

// The fixed answers of VEXACksumSample for files without content.
constexpr long long kFifoSum = 1824;
constexpr long long kCharDeviceSum = 1814;
constexpr long long kBlockDeviceSum = 2552;
constexpr size_t kCchLineMax = 510;  // characters before the newline (512-byte buffer)

enum class Verdict { kAccept, kReject, kUnknown };

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Blank-separated fields of a line (without its newline).
std::vector<std::string> Fields(const std::string &line)
{
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !IsBlank(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// A decimal number as the list writes it, read the way strtoll does
// (leading white space other than blanks and newline, a sign, digits, no
// overflow).
bool Number(const std::string &field, long long *pll)
{
    if (field.empty() || field.size() > 15) return false;
    size_t i = 0;
    while (i < field.size() && (field[i] == '\v' || field[i] == '\f' || field[i] == '\r')) ++i;
    bool blNeg = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) blNeg = field[i++] == '-';
    if (i == field.size()) return false;
    long long ll = 0;
    for (; i < field.size(); ++i) {
        if (field[i] < '0' || field[i] > '9') return false;
        ll = ll * 10 + (field[i] - '0');  // at most 15 digits: no overflow
    }
    *pll = blNeg ? -ll : ll;
    return true;
}

struct Sums {
    long long llSizes = 0, llPositions = 0, llSums = 0;
};

// One file line: accept, reject, or unknown for a file the checksum program
// would read.
Verdict FileLine(const std::string &dir, const std::string &line, Sums *pSums)
{
    std::vector<std::string> f = Fields(line);
    if (f.size() < 5) return Verdict::kReject;
    if (f[0].size() > 15 || f[1].size() > 15 || f[2].size() > 255 || f[3].size() > 15 ||
        f[4].size() > 15)
        return Verdict::kReject;
    long long llSize = 0, llPosition = 0, llSum = 0;
    if (!Number(f[1], &llSize) || !Number(f[3], &llPosition) || !Number(f[4], &llSum))
        return Verdict::kReject;
    const std::string path = dir + "/" + f[2];
    if (path.size() >= 256) return Verdict::kReject;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return Verdict::kReject;
    if (llPosition < 0) return Verdict::kReject;

    long long llFileSize = 0, llFileSum = 0;
    if (S_ISFIFO(st.st_mode)) {
        llFileSum = kFifoSum;
    } else if (S_ISCHR(st.st_mode)) {
        llFileSum = kCharDeviceSum;
    } else if (S_ISBLK(st.st_mode)) {
        llFileSum = kBlockDeviceSum;
    } else if (S_ISLNK(st.st_mode)) {
        llFileSize = st.st_size;
        if (llPosition < llFileSize) return Verdict::kReject;
        llFileSum = llPosition - llFileSize;  // a link's sum is its offset
    } else {
        return Verdict::kUnknown;
    }
    // The checksum record of these files is "0 <size>", compared as text.
    if (f[0] != "0" || f[1] != std::to_string(llFileSize)) return Verdict::kReject;
    if (llSum != llFileSum || llSize != llFileSize) return Verdict::kReject;
    pSums->llSizes += llFileSize;
    pSums->llPositions += llPosition;
    pSums->llSums += llFileSum;
    return Verdict::kAccept;
}

Verdict TotalsLine(const std::string &line, const Sums &sums, int nVerified)
{
    std::vector<std::string> f = Fields(line.substr(1));
    if (f.size() < 4 || f[0] != "Vexacksum") return Verdict::kReject;
    const long long rgllWant[3] = {sums.llSizes, sums.llPositions, sums.llSums};
    for (int i = 0; i < 3; ++i) {
        long long ll = 0;
        if (!Number(f[1 + i], &ll) || ll != rgllWant[i]) return Verdict::kReject;
    }
    return nVerified > 0 ? Verdict::kAccept : Verdict::kReject;
}

Verdict Model(const std::string &dir, const std::string &content)
{
    Sums sums;
    int nVerified = 0;
    for (const std::string &raw : fuzz::SplitLines(content)) {
        // The newline counts against the line buffer.
        if (raw.size() > kCchLineMax + 1) return Verdict::kReject;
        std::string line = raw;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (line.find('\0') != std::string::npos) return Verdict::kReject;
        if (line.empty()) return Verdict::kReject;
        if (line[0] == '#') return TotalsLine(line, sums, nVerified);
        Verdict v = FileLine(dir, line, &sums);
        if (v != Verdict::kAccept) return v;
        ++nVerified;
    }
    return nVerified > 0 ? Verdict::kAccept : Verdict::kReject;
}

const std::string &Dir()
{
    static const std::string dir = [] {
        const std::string d = fuzz::ScratchDir();
        FUZZ_CHECK(mkfifo((d + "/p").c_str(), 0600) == 0, "mkfifo");
        FUZZ_CHECK(symlink("abc", (d + "/l3").c_str()) == 0, "symlink");
        FUZZ_CHECK(symlink("0123456789", (d + "/l10").c_str()) == 0, "symlink");
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::QuietSyslog();
    const std::string &dir = Dir();
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string list = dir + "/" VEXA_CKSUM_LIST_NAME;
    // A fresh file each time: ext4 flushes a file rewritten over a truncation.
    (void)unlink(list.c_str());
    FUZZ_CHECK(fuzz::WriteFile(list, input), "cannot write the list");

    // A list that reaches a file the checksum program would read is left out
    // before the run: each such line starts a process.
    const Verdict want = Model(dir, input);
    if (want == Verdict::kUnknown) return 0;
    const int ret = VEXACksumCheckDir(dir.c_str());
    FUZZ_CHECK((ret == 0) == (want == Verdict::kAccept), "verifier %#x, rules %s", ret,
               want == Verdict::kAccept ? "accept" : "reject");
    return 0;
}
