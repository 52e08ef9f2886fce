// Per-thread error state: code, source file and line of the last library
// failure. Only failures write it; successful calls leave it alone so a caller
// can read it right after a call reported failure.
#include "vlibc.h"

namespace {
struct ErrorState {
    int code;
    const char *szFile;
    int line;
};
thread_local ErrorState tlsError = {0, "", 0};
}  // namespace

void VLIBCErrSet(int code, const char *szFile, int line)
{
    tlsError.code = code;
    tlsError.szFile = szFile ? szFile : "";
    tlsError.line = line;
}

int VLIBCErrGet(void) { return tlsError.code; }

const char *VLIBCErrGetFile(void) { return tlsError.szFile; }

int VLIBCErrGetLine(void) { return tlsError.line; }
