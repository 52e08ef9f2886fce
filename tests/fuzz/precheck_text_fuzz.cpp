// The precheck's patch texts on fuzz input: a template is filled at its first
// "%s" only, never read as a format ("%n" and friends are text), the result
// never runs past its buffer, and a reason value never keeps a line feed.
//
// Input: one byte choosing the buffer size, then the template, a NUL byte,
// and the value.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "precheck/precheck.h"

namespace {

// The rule as written: everything up to the first "%s", the value, the rest.
std::string Model(const std::string &tmpl, const std::string &value, size_t cbOut)
{
    size_t at = tmpl.find("%s");
    std::string full =
        at == std::string::npos ? tmpl : tmpl.substr(0, at) + value + tmpl.substr(at + 2);
    return full.substr(0, cbOut - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const size_t cbOut = 1 + data[0] * 4;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t nul = rest.find('\0');
    std::string tmpl = rest.substr(0, nul);
    std::string value = nul == std::string::npos ? "" : rest.substr(nul + 1);
    value = value.substr(0, value.find('\0'));

    // A guard byte after the buffer catches a write past its end.
    std::vector<char> out(cbOut + 1, '\x7f');
    UPDTSubstituteTemplate(tmpl.c_str(), value.c_str(), out.data(), cbOut);
    FUZZ_CHECK(out[cbOut] == '\x7f', "wrote past the %zu-byte buffer", cbOut);
    FUZZ_CHECK(memchr(out.data(), '\0', cbOut) != nullptr, "result not terminated");
    FUZZ_CHECK(std::string(out.data()) == Model(tmpl, value, cbOut),
               "template [%s] value [%s] gave [%s]", tmpl.c_str(), value.c_str(), out.data());

    std::string line = tmpl;
    UPDTReasonOneLine(&line[0]);
    FUZZ_CHECK(line.find('\n') == std::string::npos, "a line feed stayed in [%s]", line.c_str());
    FUZZ_CHECK(line.size() == tmpl.size(), "the text changed its length");
    return 0;
}
