// Shared pieces of the appliance-facts units: the reader of a kernel serial
// value, apart from its fixed path under /proc/sys/kernel.
//
// Not part of the public API; include only from lib/sdk/conf/*.cpp (and the
// fuzz target of the reader).
#ifndef VEXA_CONF_INTERNAL_H
#define VEXA_CONF_INTERNAL_H

namespace vexa_conf {

// Reads the serial value at szPath as VEXAInfoGetSerialNumber does: at most
// 35 bytes, taken up to a NUL byte, one trailing line feed removed. 0 with
// the value in szBuf when it is shorter than cbBuf; 0 with szBuf all zero
// and 0x0D00 recorded when it is not; -1 when the file cannot be opened or
// read. szBuf and cbBuf (at least 1) are the caller's, unchecked.
int SerialNumberFromFile(const char *szPath, char *szBuf, int cbBuf);

}  // namespace vexa_conf

#endif  // VEXA_CONF_INTERNAL_H
