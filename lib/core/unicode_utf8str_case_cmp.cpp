// Case-insensitive comparison and upper-casing of UTF-8 text by Unicode rules
// (root locale, full case mapping: "ß" upper-cases to "SS").
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include "unicode_internal.h"
#include "vlib_holders.h"
#include "vlibc.h"

namespace {

std::atomic<UCollator *> g_pCollator{nullptr};

using U16Buf = vlib::MallocPtr<UChar>;

// malloc of n elements of T, null with 0x0200 on failure or when the count
// does not fit ICU's 32-bit lengths.
template <typename T>
T *AllocUnits(long long n)
{
    if (n <= 0 || n > INT32_MAX) {
        VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    T *p = static_cast<T *>(malloc(sizeof(T) * (size_t)n));
    if (!p) VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
    return p;
}

// UTF-8 to UTF-16 into a new buffer of 2 * length + 1 units. Null on failure
// (0x0200, or 0x8000 for text that is not UTF-8); *pcch gets the length.
UChar *ToUtf16(const char *sz, int32_t *pcch)
{
    size_t cb = strlen(sz);
    if (cb > INT32_MAX / 2 - 1) {
        VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    int32_t cap = (int32_t)(2 * cb + 1);
    UChar *pBuf = AllocUnits<UChar>(cap);
    if (!pBuf) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(pBuf, cap, pcch, sz, (int32_t)cb, &status);
    if (U_FAILURE(status)) {
        free(pBuf);
        VLIBC_ERR_SET(VLIB_ERR_UNICODE);
        return nullptr;
    }
    return pBuf;
}

// UTF-8 text upper-cased as UTF-16 into a new buffer; null on failure.
UChar *Utf8ToUpper16(const char *sz, int32_t *pcch)
{
    int32_t cch16;
    U16Buf src(ToUtf16(sz, &cch16));
    if (!src) return nullptr;
    UChar *pUpper = AllocUnits<UChar>(2LL * cch16 + 1);
    if (!pUpper) return nullptr;
    int cch = VLIBCUnicodeUtf16StrUpper(src.get(), &pUpper, 2 * cch16 + 1);
    if (cch < 0) {
        free(pUpper);
        return nullptr;
    }
    *pcch = cch;
    return pUpper;
}

}  // namespace

UCollator *VLIBCUnicodeOpenCollator(void)
{
    UCollator *pColl = g_pCollator.load(std::memory_order_acquire);
    if (pColl) return pColl;
    UErrorCode status = U_ZERO_ERROR;
    pColl = ucol_open("", &status);
    if (U_FAILURE(status) || !pColl) {
        if (pColl) ucol_close(pColl);
        VLIBC_ERR_SET(VLIB_ERR_OPEN);
        return nullptr;  // tried again on the next call
    }
    // Two threads racing on first use: one collator wins, the other is closed.
    UCollator *pExpected = nullptr;
    if (!g_pCollator.compare_exchange_strong(pExpected, pColl, std::memory_order_acq_rel)) {
        ucol_close(pColl);
        return pExpected;
    }
    return pColl;
}

int VLIBCUnicodeUtf16StrUpper(const UChar *src, UChar **ppDst, int cchDst)
{
    if (!src || !ppDst || !*ppDst || cchDst < 1) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t cch = u_strToUpper(*ppDst, cchDst, src, -1, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR || (U_SUCCESS(status) && cch >= cchDst)) {
        // Full case mapping can lengthen the text; grow to the reported length.
        UChar *pGrown = static_cast<UChar *>(realloc(*ppDst, sizeof(UChar) * ((size_t)cch + 1)));
        if (!pGrown) {
            VLIBC_ERR_SET(VLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        *ppDst = pGrown;
        cchDst = cch + 1;
        status = U_ZERO_ERROR;
        cch = u_strToUpper(*ppDst, cchDst, src, -1, "", &status);
    }
    if (U_FAILURE(status) || cch >= cchDst) {
        VLIBC_ERR_SET(VLIB_ERR_UNICODE);
        return -1;
    }
    return cch;
}

int VLIBCUnicodeUtf8StrCaseCmp(const char *szA, const char *szB)
{
    if (!szA || !szB) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -2;
    }
    UCollator *pColl = VLIBCUnicodeOpenCollator();
    if (!pColl) return -2;
    int32_t cchA, cchB;
    U16Buf upperA(Utf8ToUpper16(szA, &cchA));
    if (!upperA) return -2;
    U16Buf upperB(Utf8ToUpper16(szB, &cchB));
    if (!upperB) return -2;
    switch (ucol_strcoll(pColl, upperA.get(), cchA, upperB.get(), cchB)) {
    case UCOL_LESS:
        return -1;
    case UCOL_GREATER:
        return 1;
    default:
        return 0;
    }
}

int VLIBCUnicodeUtf8StrUpper(const char *szSrc, char *szDst, int cbDst)
{
    if (!szSrc || cbDst < 0 || (!szDst && cbDst > 0)) {
        VLIBC_ERR_SET(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!*szSrc) {
        if (cbDst > 0) szDst[0] = '\0';
        return 0;
    }
    int32_t cch16;
    U16Buf upper(Utf8ToUpper16(szSrc, &cch16));
    if (!upper) return -1;
    long long cap = 6LL * cch16 + 1;  // at most 3 bytes per UTF-16 unit, with room to spare
    vlib::MallocPtr<char> out(AllocUnits<char>(cap));
    if (!out) return -1;
    UErrorCode status = U_ZERO_ERROR;
    int32_t cb;
    u_strToUTF8(out.get(), (int32_t)cap, &cb, upper.get(), cch16, &status);
    if (U_FAILURE(status)) {
        VLIBC_ERR_SET(VLIB_ERR_UNICODE);
        return -1;
    }
    if (cb < cbDst) {
        memcpy(szDst, out.get(), (size_t)cb + 1);
    } else if (cbDst > 0) {
        szDst[0] = '\0';  // does not fit: the length tells the caller
    }
    return cb;
}
