// The ICU-typed pieces of the Unicode case handling (unicode_*.cpp): the
// shared collator and UTF-16 upper-casing. Not part of the library's public
// interface, so that users of vlibc.h need neither ICU's headers nor its
// types.
#ifndef VLIBC_UNICODE_INTERNAL_H
#define VLIBC_UNICODE_INTERNAL_H

#include <unicode/ucol.h>
#include <unicode/utypes.h>

#include "vlibc.h"

// The process-wide root-locale collator, created on first use; null (0x0900)
// when it cannot be opened.
UCollator *VLIBCUnicodeOpenCollator(void);
// Upper-cases src into *ppDst (capacity cchDst units, reallocated when too
// small). Result length in UTF-16 units or -1.
int VLIBCUnicodeUtf16StrUpper(const UChar *src, UChar **ppDst, int cchDst);

#endif  // VLIBC_UNICODE_INTERNAL_H
