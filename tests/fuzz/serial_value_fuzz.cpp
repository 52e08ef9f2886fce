// The kernel's serial values (vexa_conf::SerialNumberFromFile, the reader
// behind VEXAInfoGetSerialNumber, VEXAGetSerial and VEXAGetCustomSerial) on
// fuzz input. Properties: never crashes, never writes past the caller's
// buffer (the sanitizer watches an exactly sized heap buffer), and gives
// what the rule says: the first 35 bytes up to a NUL, one trailing line feed
// removed, copied when shorter than the buffer, else an all-zero buffer.
//
// Input: one byte choosing the buffer size (1 to 48), then the file's bytes.
#include <stdint.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "conf/conf_internal.h"
#include "fuzz_support.h"
#include "vexasdk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::QuietSyslog();
    if (size < 1) return 0;
    const int cbBuf = 1 + data[0] % 48;
    const std::string content(reinterpret_cast<const char *>(data) + 1, size - 1);
    const std::string path = fuzz::ScratchDir() + "/vexa_serial";
    (void)unlink(path.c_str());
    FUZZ_CHECK(fuzz::WriteFile(path, content), "cannot write %s", path.c_str());

    std::vector<char> buf((size_t)cbBuf, '\x5A');
    const int ret = vexa_conf::SerialNumberFromFile(path.c_str(), buf.data(), cbBuf);
    FUZZ_CHECK(ret == 0, "result %d", ret);

    std::string want = content.substr(0, 35);
    want = want.substr(0, want.find('\0'));
    if (!want.empty() && want.back() == '\n') want.pop_back();
    if (want.size() < (size_t)cbBuf) {
        FUZZ_CHECK(std::string(buf.data()) == want && buf[want.size()] == '\0',
                   "value [%s], want [%s]", buf.data(), want.c_str());
    } else {
        for (char c : buf) FUZZ_CHECK(c == '\0', "a value too long left bytes in the buffer");
    }
    return 0;
}
