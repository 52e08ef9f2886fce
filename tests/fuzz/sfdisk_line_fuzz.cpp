// The partition listing line of "/sbin/sfdisk -l -uS" (UPDTSfdiskLineParse,
// the parser RCPartitionConfigs runs on the program's first output line) on
// fuzz input. Properties: never crashes, fails exactly when the columns the
// rule needs are missing (device unless the line starts with a blank, start,
// end, size, type id followed by a blank or tab), stores nothing on failure,
// and otherwise gives the numbers read from their own columns.
//
// Input: the line, cut at 255 bytes and at its first NUL as the caller's
// 256-byte buffer holds it.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "update/update.h"

namespace {

constexpr size_t kCchLine = 255;

struct Words {
    std::vector<std::string> words;
    char chAfterLast = '\0';  // what follows the last word read
};

// Words of the line as the rule reads them: blanks and tabs separate, a
// newline, carriage return or the end finishes the line. At most n words.
Words ReadWords(const std::string &line, size_t n)
{
    Words w;
    size_t i = 0;
    const bool blNoDevice = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (blNoDevice) w.words.push_back("");  // stands in for the device column
    auto atEnd = [&](size_t k) { return k >= line.size() || line[k] == '\n' || line[k] == '\r'; };
    while (w.words.size() < n) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (!atEnd(i) && line[i] != ' ' && line[i] != '\t') ++i;
        if (i == start) break;
        w.words.push_back(line.substr(start, i - start));
    }
    w.chAfterLast = i < line.size() ? line[i] : '\0';
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string line(reinterpret_cast<const char *>(data), size < kCchLine ? size : kCchLine);
    line = line.substr(0, line.find('\0'));

    const unsigned long long kUnset = 0xA5A5A5A5A5A5A5A5ULL;
    unsigned long long ullStart = kUnset, ullType = kUnset;
    const long long llSize = UPDTSfdiskLineParse(line.c_str(), &ullStart, &ullType);

    Words w = ReadWords(line, 5);
    const bool blComplete = w.words.size() == 5 && (w.chAfterLast == ' ' || w.chAfterLast == '\t');
    if (!blComplete) {
        FUZZ_CHECK(llSize == -1, "incomplete line [%s] gave %lld", line.c_str(), llSize);
        FUZZ_CHECK(ullStart == kUnset && ullType == kUnset, "failure stored values");
        return 0;
    }
    FUZZ_CHECK(llSize == strtoll(w.words[3].c_str(), nullptr, 10), "size %lld of [%s]", llSize,
               w.words[3].c_str());
    FUZZ_CHECK(ullStart == strtoull(w.words[1].c_str(), nullptr, 10), "start %llu of [%s]",
               ullStart, w.words[1].c_str());
    FUZZ_CHECK(ullType == strtoull(w.words[4].c_str(), nullptr, 16), "type %llx of [%s]", ullType,
               w.words[4].c_str());
    // Null out-parameters are allowed.
    FUZZ_CHECK(UPDTSfdiskLineParse(line.c_str(), nullptr, nullptr) == llSize, "null outputs");
    return 0;
}
