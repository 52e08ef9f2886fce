// The volume table row (vexa_volume::ParseTableRow, the parser VolumeTableEnum
// runs on every line of the storage service's table) on fuzz input.
// Properties: never crashes, accepts exactly the lines of six columns with a
// known location, and fills the row as the column rules say (device and
// mount point cut at 127 characters, "crashed", "building" and the container
// words mapped, everything else to the normal values).
//
// Input: one line (cut at its first NUL, as the table reader hands it on).
#include <stdint.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vexasdk.h"
#include "volume/volume_internal.h"

namespace {

std::vector<std::string> Columns(const std::string &line)
{
    std::vector<std::string> cols;
    size_t i = 0;
    auto isSep = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    while (i < line.size()) {
        while (i < line.size() && isSep(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !isSep(line[i])) ++i;
        if (i > start) cols.push_back(line.substr(start, i - start));
    }
    return cols;
}

unsigned Location(const std::string &s)
{
    if (s == "loc-internal") return VOLUME_TYPE_INTERNAL;
    if (s == "loc-eunit") return VOLUME_TYPE_EUNIT;
    if (s == "loc-usb") return VOLUME_TYPE_USB;
    if (s == "loc-esata") return VOLUME_TYPE_SATA;
    return 0;
}

unsigned Container(const std::string &s)
{
    if (s == "cnr-cross") return VOLTAB_CNR_CROSS;
    if (s == "cnr-internal") return VOLTAB_CNR_INTERNAL;
    if (s == "cnr-eunit") return VOLTAB_CNR_EUNIT;
    return VOLTAB_CNR_OTHER;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::QuietSyslog();
    std::string line(reinterpret_cast<const char *>(data), size);
    line = line.substr(0, line.find('\0'));

    // A small list, so that long lines make it grow.
    VLIBSzList *pCols = VLIBCSzListAlloc(16);
    FUZZ_CHECK(pCols, "list allocation");
    VOLTAB_ROW row;
    memset(&row, 0x5A, sizeof(row));
    const bool ok = vexa_volume::ParseTableRow(line.c_str(), &pCols, &row);
    VLIBCSzListFree(pCols);

    const std::vector<std::string> cols = Columns(line);
    const bool want = cols.size() == 6 && Location(cols[4]) != 0;
    FUZZ_CHECK(ok == want, "parser %d, rules %d for [%s]", ok, want, line.c_str());
    if (!ok) return 0;
    FUZZ_CHECK(row.szDevPath == cols[0].substr(0, 127), "device [%s]", row.szDevPath);
    FUZZ_CHECK(row.szMountPoint == cols[1].substr(0, 127), "mount point [%s]", row.szMountPoint);
    FUZZ_CHECK(row.status == (cols[2] == "crashed" ? VOLTAB_STATUS_CRASHED : VOLTAB_STATUS_NORMAL),
               "status %u", row.status);
    FUZZ_CHECK(row.task == (cols[3] == "building" ? VOLTAB_TASK_BUILDING : VOLTAB_TASK_NONE),
               "task %u", row.task);
    FUZZ_CHECK(row.location == Location(cols[4]), "location %u", row.location);
    FUZZ_CHECK(row.containerType == Container(cols[5]), "container %u", row.containerType);
    FUZZ_CHECK(row.pNext == nullptr, "pNext set");
    return 0;
}
