// The key vault's machine fingerprints derived from given inputs: the MAC
// address list with its count, the processor identification, the cpuinfo
// text without its clock lines, and the output lengths every fingerprint
// accepts. Expected digests are computed here straight from the bytes the
// inputs stand for.
#include <sodium.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vexasdk.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Runs sodium_init once for the suite; it returns 0, or 1 when already done, and a negative value
// only on failure.
class VaultFingerprint : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

// The expected digest: unkeyed BLAKE2b through crypto_generichash of the given bytes, 16 output
// bytes unless asked otherwise.
Bytes Blake2b(const std::string &data, size_t cbOut = 16)
{
    Bytes out(cbOut);
    crypto_generichash(out.data(), cbOut, reinterpret_cast<const unsigned char *>(data.data()),
                       data.size(), nullptr, 0);
    return out;
}

// A read-only stream over text (kept alive by the caller).
struct TextStream {
    // Empty text is read from /dev/null because fmemopen may refuse a buffer of size zero; the
    // stream reads text_, this object's own copy, so it stays valid as long as the object does.
    explicit TextStream(const std::string &text) : text_(text)
    {
        fp = text_.empty() ? fopen("/dev/null", "r")
                           : fmemopen(const_cast<char *>(text_.data()), text_.size(), "r");
    }
    ~TextStream()
    {
        // Closes the stream only if it was opened.
        if (fp) fclose(fp);
    }
    // Declared before fp, so the copy exists before the constructor body opens a stream on it.
    std::string text_;
    FILE *fp;
};

// The network fingerprint of a count text and an address text; empty when
// the derivation refuses.
Bytes Network(const std::string &count, const std::string &addresses)
{
    // One stream for the count text and one for the address list, both closed when this function
    // returns.
    TextStream c(count), a(addresses);
    Bytes out(16);
    // A refusal becomes an empty vector, which never equals a 16-byte digest.
    if (!VEXAVaultFingerprintNetworkFrom(c.fp, a.fp, out.data(), out.size())) return {};
    return out;
}

// The cpuinfo fingerprint of the text, empty when the derivation refuses, as in Network.
Bytes Cpuinfo(const std::string &text)
{
    TextStream s(text);
    Bytes out(16);
    if (!VEXAVaultFingerprintCpuinfoFrom(s.fp, out.data(), out.size())) return {};
    return out;
}

// The two addresses the cases spell in hex, six bytes each; the length is given because the data
// starts with a zero byte.
const std::string kTwoMacBytes("\x00\x11\x32\x9a\x4b\x01\x00\x11\x32\x9a\x4b\x02", 12);

struct NetworkCase {
    const char *name;
    std::string count;
    std::string addresses;
    bool ok;  // true: the digest of kTwoMacBytes
};

class NetworkFingerprint : public VaultFingerprint,
                           public ::testing::WithParamInterface<NetworkCase> {};

// Accepted cases must hash exactly those twelve bytes; all others must refuse.
TEST_P(NetworkFingerprint, HashesSixBytesPerListedAddress)
{
    const NetworkCase &c = GetParam();
    Bytes got = Network(c.count, c.addresses);
    if (c.ok)
        EXPECT_EQ(Blake2b(kTwoMacBytes), got);
    else
        EXPECT_TRUE(got.empty());
}

// Hex digits may be in either case and the count line needs no newline, but each of the counted
// address lines must be twelve hex digits and a newline; lines after the count are ignored, and
// only counts from 1 to 65535 are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkFingerprint,
    ::testing::Values(
        NetworkCase{"LowerCase", "2\n", "0011329a4b01\n0011329a4b02\n", true},
        NetworkCase{"UpperCase", "2\n", "0011329A4B01\n0011329A4B02\n", true},
        NetworkCase{"MixedCase", "2", "0011329a4B01\n0011329A4b02\n", true},
        NetworkCase{"LinesBeyondTheCountIgnored", "2\n",
                    "0011329a4b01\n0011329a4b02\nnot an address\n", true},
        NetworkCase{"Separators", "2\n", "00:11:32:9a:4b:01\n0011329a4b02\n", false},
        NetworkCase{"SeparatorsOnSecondLine", "2\n", "0011329a4b01\n00:11:32:9a:4b:02\n", false},
        NetworkCase{"TooFewLines", "3\n", "0011329a4b01\n0011329a4b02\n", false},
        NetworkCase{"LastLineWithoutNewline", "2\n", "0011329a4b01\n0011329a4b02", false},
        NetworkCase{"ShortLine", "1\n", "0011329a4b0\n", false},
        NetworkCase{"NotHexadecimal", "1\n", "0011329g4b01\n", false},
        // Found by fuzzing: the line's length was right but not its digits.
        NetworkCase{"ThirteenDigitsAtTheEnd", "1\n", "0011329a4b013", false},
        NetworkCase{"BlankInsideTheDigits", "1\n", "0 11329a4b01\n", false},
        NetworkCase{"SignInsideTheDigits", "1\n", "-011329a4b01\n", false},
        NetworkCase{"CountZero", "0\n", "0011329a4b01\n", false},
        NetworkCase{"CountNotANumber", "two\n", "0011329a4b01\n", false},
        NetworkCase{"CountEmpty", "", "0011329a4b01\n", false},
        NetworkCase{"CountTooLarge", "65536\n", "0011329a4b01\n", false}),
    [](const ::testing::TestParamInfo<NetworkCase> &info) { return std::string(info.param.name); });

// Address i is "0000" plus i in eight hex digits, and its bytes are two zeros then i big-endian: i
// = 0x1234 gives "000000001234" and 00 00 00 00 12 34.
TEST_F(VaultFingerprint, NetworkAcceptsTheLargestCount)
{
    std::string addresses, bytes;
    for (unsigned i = 0; i < 65535; ++i) {
        char szLine[16];
        // Twelve digits, a newline and the terminator take 14 of the 16 bytes.
        snprintf(szLine, sizeof(szLine), "0000%08x\n", i);
        addresses += szLine;
        const unsigned char rgb[6] = {0,
                                      0,
                                      (unsigned char)(i >> 24),
                                      (unsigned char)(i >> 16),
                                      (unsigned char)(i >> 8),
                                      (unsigned char)i};
        bytes.append(reinterpret_cast<const char *>(rgb), 6);
    }
    // 65535 is accepted, while the CountTooLarge case shows that 65536 is refused.
    EXPECT_EQ(Blake2b(bytes), Network("65535\n", addresses));
}

TEST_F(VaultFingerprint, NullStreamsAreRefused)
{
    // The same valid stream is passed in one position while the other is null.
    TextStream s("1\n");
    unsigned char rgOut[16];
    EXPECT_FALSE(VEXAVaultFingerprintNetworkFrom(nullptr, s.fp, rgOut, sizeof(rgOut)));
    EXPECT_FALSE(VEXAVaultFingerprintNetworkFrom(s.fp, nullptr, rgOut, sizeof(rgOut)));
    EXPECT_FALSE(VEXAVaultFingerprintCpuinfoFrom(nullptr, rgOut, sizeof(rgOut)));
    // A null text is refused like a null stream.
    EXPECT_FALSE(VEXAVaultFingerprintText(nullptr, rgOut, sizeof(rgOut)));
}

// Two processor blocks; their "cpu MHz" and "bogomips" lines are the clock lines.
const char kCpuinfo[] =
    "processor\t: 0\n"
    "vendor_id\t: GenuineIntel\n"
    "model name\t: Intel(R) Atom(TM) CPU C3538 @ 2.10GHz\n"
    "cpu MHz\t\t: 2100.000\n"
    "flags\t\t: fpu vme de pse\n"
    "bogomips\t: 4200.00\n"
    "\n"
    "processor\t: 1\n"
    "cpu MHz\t\t: 800.123\n"
    "bogomips\t: 4200.00\n";

// Changes only the first occurrence and returns the text unchanged when from is absent.
std::string Replace(std::string text, const std::string &from, const std::string &to)
{
    size_t pos = text.find(from);
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
}

TEST_F(VaultFingerprint, CpuinfoLeavesOutOnlyTheClockLines)
{
    // The hashed text is the input with each clock line dropped whole, newline and all; the blank
    // line between the blocks stays.
    const std::string kept =
        "processor\t: 0\n"
        "vendor_id\t: GenuineIntel\n"
        "model name\t: Intel(R) Atom(TM) CPU C3538 @ 2.10GHz\n"
        "flags\t\t: fpu vme de pse\n"
        "\n"
        "processor\t: 1\n";
    EXPECT_EQ(Blake2b(kept), Cpuinfo(kCpuinfo));

    // Another clock: the same fingerprint, so the same legacy key.
    std::string otherClock =
        Replace(Replace(kCpuinfo, "2100.000", "1197.441"), "4200.00", "4199.87");
    // Replace touches only the first match, so the second block's clock and its bogomips value
    // stay unchanged; every changed part lies in a clock line, so the digest must still match.
    otherClock = Replace(otherClock, "800.123", "2099.999");
    EXPECT_EQ(Cpuinfo(kCpuinfo), Cpuinfo(otherClock));

    // Anything else changes it, down to a blank at a line's end.
    EXPECT_NE(Cpuinfo(kCpuinfo), Cpuinfo(Replace(kCpuinfo, "de pse\n", "de pse \n")));
    // Renumbering a processor lies outside the clock lines, so the digest changes.
    EXPECT_NE(Cpuinfo(kCpuinfo), Cpuinfo(Replace(kCpuinfo, "processor\t: 1", "processor\t: 2")));
    // Only the exact field names with their separators are clock lines.
    EXPECT_NE(Cpuinfo(kCpuinfo),
              Cpuinfo(Replace(kCpuinfo, "cpu MHz\t\t: 800.123", "cpu MHz\t: 800.123")));
}

// A 5000-character line is hashed whole, the bogomips line between is dropped, and the last line
// is hashed without a newline being added.
TEST_F(VaultFingerprint, CpuinfoKeepsALastLineWithoutNewlineAndLongLines)
{
    std::string longFlags = "flags\t\t: " + std::string(5000, 'x') + "\n";
    EXPECT_EQ(Blake2b("processor\t: 0\n" + longFlags + "power management:"),
              Cpuinfo("processor\t: 0\n" + longFlags + "bogomips\t: 1.00\npower management:"));
}

// The hashed input is the signature's four bytes in host order followed by the brand text without
// its terminator; a null brand hashes the signature alone.
TEST_F(VaultFingerprint, ProcessorHashesSignatureThenBrand)
{
    const uint32_t signature = 0x000506f1;
    const char *szBrand = "Intel(R) Atom(TM) CPU C3538 @ 2.10GHz";
    // Takes the signature's bytes as they lie in memory, in host byte order.
    std::string input(reinterpret_cast<const char *>(&signature), 4);
    Bytes out(16);
    ASSERT_TRUE(VEXAVaultFingerprintProcessorFrom(signature, szBrand, out.data(), out.size()));
    EXPECT_EQ(Blake2b(input + szBrand), out);
    ASSERT_TRUE(VEXAVaultFingerprintProcessorFrom(signature, nullptr, out.data(), out.size()));
    EXPECT_EQ(Blake2b(input), out);
    ASSERT_TRUE(VEXAVaultFingerprintProcessorFrom(signature + 1, szBrand, out.data(), out.size()));
    // A different signature with the same brand must give a different digest.
    EXPECT_NE(Blake2b(input + szBrand), out);
}

// 24 output bytes, hashed over the string's bytes without the terminator.
TEST_F(VaultFingerprint, TextHashesUpToTheTerminator)
{
    Bytes out(24);
    ASSERT_TRUE(VEXAVaultFingerprintText("2040PCN012345", out.data(), out.size()));
    EXPECT_EQ(Blake2b("2040PCN012345", 24), out);
}

// Every fingerprint takes 16 to 64 output bytes and nothing else.
TEST_F(VaultFingerprint, OutputLengthsOutside16To64AreRefused)
{
    // 65 bytes, so the largest length tried also fits the buffer even though it must be refused.
    unsigned char rgOut[65];
    for (size_t cb : {size_t(0), size_t(15), size_t(16), size_t(32), size_t(64), size_t(65)}) {
        SCOPED_TRACE(cb);
        const bool expected = cb >= 16 && cb <= 64;
        // New streams each round, since every call reads its streams.
        TextStream count("1\n"), macs("0011329a4b01\n"), cpuinfo(kCpuinfo);
        EXPECT_EQ(expected, VEXAVaultFingerprintText("serial", rgOut, cb));
        EXPECT_EQ(expected, VEXAVaultFingerprintNetworkFrom(count.fp, macs.fp, rgOut, cb));
        EXPECT_EQ(expected, VEXAVaultFingerprintProcessorFrom(1, "brand", rgOut, cb));
        EXPECT_EQ(expected, VEXAVaultFingerprintCpuinfoFrom(cpuinfo.fp, rgOut, cb));
        // The processor fingerprint without given inputs keeps the same length rule.
        EXPECT_EQ(expected, VEXAVaultFingerprintProcessor(rgOut, cb));
    }
    // A null output is refused even with a valid length.
    EXPECT_FALSE(VEXAVaultFingerprintProcessor(nullptr, 16));
}

}  // namespace
