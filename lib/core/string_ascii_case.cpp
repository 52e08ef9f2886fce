// Comparing configuration words ignoring ASCII case.
#include "vlibc.h"

namespace {
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }
}  // namespace

int VLIBCStrAsciiCaseEqual(const char *szA, const char *szB)
{
    if (!szA || !szB) return 0;
    for (; *szA && *szB; ++szA, ++szB) {
        if (AsciiLower(*szA) != AsciiLower(*szB)) return 0;
    }
    // Equal only when both strings end together: "Ab" against "abc" stops after two letters,
    // compares '\0' with 'c' and gives 0.
    return *szA == *szB ? 1 : 0;
}
