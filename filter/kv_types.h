// The integer names the filter's records and steps are written in (the
// Windows-style names of the printer's wire records), TRUE/FALSE, and small
// helpers to read and write those records and raster header fields.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

typedef int32_t BOOL;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef int32_t LONG;
typedef char TCHAR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#if defined(__GNUC__)
#define KV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KV_PRINTF(fmt, args)
#endif

// Little-endian field writers and readers for wire records.
inline void PutLE32(BYTE *p, DWORD v)
{
    p[0] = (BYTE)(v & 0xFF);
    p[1] = (BYTE)((v >> 8) & 0xFF);
    p[2] = (BYTE)((v >> 16) & 0xFF);
    p[3] = (BYTE)((v >> 24) & 0xFF);
}
inline DWORD GetLE32(const BYTE *p)
{
    return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) | ((DWORD)p[3] << 24);
}

// A raster header's enumerated fields (Duplex, Tumble, Orientation, Collate,
// cupsColorSpace, cupsColorOrder, ...) hold whatever 32-bit number the raster
// carries, and libcups passes them on unchecked. A number outside the
// enumeration must not be read as the enum type (that read is undefined and
// the sanitizer build stops on it), so these fields are read as the plain
// number they travel as.
template <typename E>
inline unsigned HeaderNumber(const E &field)
{
    static_assert(std::is_enum_v<E> && sizeof(E) == sizeof(unsigned));
    unsigned v;
    memcpy(&v, &field, sizeof(v));
    return v;
}
