// The patch's VERSION on fuzz input, read by the tool's own rules: the read
// never crashes, fails only with the patch's two error numbers, and what it
// accepts is a usable descriptor (a build number, a version number above 99,
// terminated texts).
//
// Input: the file's bytes.
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include "common/exit_status.h"
#include "common/version.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::QuietSyslog();
    const std::string dir = fuzz::ScratchDir();
    FUZZ_CHECK(
        fuzz::WriteFile(dir + "/VERSION", std::string(reinterpret_cast<const char *>(data), size)),
        "cannot write the fixture");
    UPDT_PATCH_VERSION ver;
    memset(&ver, 0x5a, sizeof(ver));
    int error = -12345;
    int rc = GetPatchVersion(dir.c_str(), &ver, &error);
    if (rc != 0) {
        FUZZ_CHECK(rc == -1, "result %d", rc);
        FUZZ_CHECK(error == UPDT_ERR_PATCH_VERSION || error == UPDT_ERR_PATCH_UNIQUE, "error %d",
                   error);
        return 0;
    }
    FUZZ_CHECK(size > 0, "an empty VERSION was accepted");
    FUZZ_CHECK(ver.buildNumber != 0 && ver.versionNumber > 99, "accepted build %d version %d",
               ver.buildNumber, ver.versionNumber);
    FUZZ_CHECK(memchr(ver.szUnique, '\0', sizeof(ver.szUnique)) != nullptr,
               "unique not terminated");
    FUZZ_CHECK(memchr(ver.szProductVersion, '\0', sizeof(ver.szProductVersion)) != nullptr,
               "product version not terminated");
    FUZZ_CHECK(ver.versionNumber == ver.major * 100 + ver.minor % 100, "version number %d of %d.%d",
               ver.versionNumber, ver.major, ver.minor);
    return 0;
}
