// Core library of the component framework: text handles, UUID, REF, SREF and
// blob handles, variants, error texts and critical sections.
//
// Contract of this library (what its callers may rely on):
//
// Texts
//   KYCHAR is wchar_t. A KYSTR is a pointer to NUL-terminated wide text whose
//   storage this library owns; on Linux the text is UTF-32. A KYSTR may be read
//   directly as wide text. Every function that takes a KYSTR for reading also
//   accepts a plain NUL-terminated wide text and reads null as "".
//   Every KYSTR this library hands out is "new": the receiver destroys it once
//   with KyDestroyString.
//   UTF-8 conversions validate: invalid UTF-8 (bad lead or continuation bytes,
//   overlong forms, truncated sequences) fails with KY_R_INVALID_ARGUMENTS;
//   surrogate code points and code points above U+10FFFF are refused in both
//   directions.
//   KyCompareString is a strict weak order by code point, case-sensitive; a null
//   handle compares as ""; it never fails for valid or null handles.
//   A length argument of 0xFFFFFFFF means "up to the terminator"; reading also
//   stops at a terminator (a zero byte for UTF-8) met before the length.
//
// Variants
//   KYVARIANT is 16 bytes: the 16-bit type word, six reserved bytes, the 64-bit
//   value. The low 12 bits of the type word are the type code, 0x4000 marks a
//   value held by reference (the value is then a pointer to the referenced
//   value, which the variant does not own: for an integer type a pointer to an
//   integer of the width the type holds (BOOL and UINT8 one byte, INT32 and
//   UINT32 four, UINT16, TIMESPAN64 and DATETIME64 eight), for a handle or
//   interface type a pointer to the handle or interface pointer, for
//   KY_VT_VARIANT a pointer to a KYVARIANT). KY_VT_BOOL true is 1 in the first
//   value byte, false is 0. KY_VT_UINT16 (code 9) is the 64-bit unsigned integer
//   that report file sizes carry: its full 64-bit value survives copies.
//   KY_VT_VARIANT holds a pointer to a heap KYVARIANT (from malloc) that the
//   variant owns.
//   KyVariantClear frees what a variant owns (text, UUID, REF, blob handle, one
//   reference of an interface, a nested variant) and never what a by-reference
//   value points to. KyVariantCopy clears the destination and makes it a deep
//   copy (a by-reference source stays a reference to the same value);
//   KyVariantCopyInd copies a by-reference source as the value it refers to.
//   Copies and conversions follow at most 32 nested variants (and 32 steps of
//   a by-reference chain); a deeper source is refused with
//   KY_R_INVALID_ARGUMENTS and the destination left as it was. KyVariantClear
//   frees a nested chain of any depth.
//   A type word whose code is not one of the KY_VT_ codes below, or with bits
//   other than 0x4000 above the type code, is refused by copies and
//   conversions; KyVariantClear only empties it.
//
//   KyVariantChangeType(dst, src, 0, vt) conversion matrix (anything not listed
//   fails with KY_R_INVALID_ARGUMENTS and leaves dst unchanged; dst may be src):
//     same type code              -> deep copy
//     integer  -> integer         (BOOL, INT32, UINT8, UINT32, UINT16(64-bit),
//                                  TIMESPAN64, DATETIME64): value kept; a value
//                                  that does not fit the target's range fails
//                                  (overflow, negative to unsigned); BOOL
//                                  accepts only 0 and 1 and gives 0 or 1
//     STR      -> integer          the whole text is a decimal number with an
//                                  optional sign ("" or trailing characters fail),
//                                  range-checked as above; "true"/"false" are
//                                  not numbers
//     any value -> STR             integers in decimal, BOOL as "1"/"0",
//                                  UUID as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}",
//                                  REF as "%u.%u.%u.%u.%u.%u", DATETIME64 as
//                                  ISO 8601 UTC "YYYY-MM-DDTHH:MM:SS.fffffffZ"
//                                  (years 1 to 9999, others fail),
//                                  TIMESPAN64 as its 100-ns tick count,
//                                  BLOB as its bytes up to the first zero byte
//                                  taken as UTF-8 (invalid fails), a null UUID,
//                                  REF or blob handle as "",
//                                  VARIANT as its nested value, EMPTY as "";
//                                  UNKNOWN (interface) fails
//     STR      -> UUID             strict form of KyUUIDFromString
//     STR      -> REF              "%u.%u.%u.%u.%u.%u", six parts, nothing after
//     STR      -> BLOB             the text's UTF-8 bytes, without terminator
//     VARIANT  -> any              the nested value converted
//   A by-reference source is converted as the value it refers to. Out of
//   storage: KY_R_OUT_OF_MEMORY.
//   Date and time values (KY_VT_DATETIME64) are 100-ns ticks since
//   1601-01-01T00:00:00Z; time spans (KY_VT_TIMESPAN64) are 100-ns ticks.
//
// UUIDs
//   A UUID handle is a pointer to a heap KYUUID. KyUUIDFromString is strict:
//   a braced 8-4-4-4-12 hexadecimal form, either case, nothing after the closing
//   brace; on failure the target is left untouched. KyGenerateUUID gives random
//   version-4 ids and may be called from many threads at once.
//
// REF, SREF, blobs
//   A REF handle points to six 32-bit parts. KyStringToREF reads exactly six
//   dot-separated decimal parts of 32 bits (no sign, no blanks, nothing after)
//   and leaves the handle null on failure; KyCopyREF leaves the destination
//   null when it fails (a null source fails). An SREF is an opaque handle made
//   from a text; KyGetSREFString reads its text back (owned by the SREF, valid
//   until it is destroyed). A blob handle points to a KYBLOBDATA: the size in
//   bytes, then the bytes; KyCreateBlob with null bytes gives a blob of size
//   bytes that are all 0.
//
// Errors
//   Null out-pointers and required arguments answer KY_R_INVALID_POINTER,
//   refused values KY_R_INVALID_ARGUMENTS, exhausted storage
//   KY_R_OUT_OF_MEMORY (a function that answers a handle answers null).
//   KyErrorInfoGetText and KyErrorInfoGetDescription know every KY_R_ code:
//   the text is its name ("KY_R_FAIL"); an unknown code answers
//   KY_R_NOT_EXISTING with a null text.
//
// Critical sections
//   Plain mutual exclusion between threads, not re-entrant. A section that is
//   entered or left without being initialised ends the process with a message
//   on stderr: those functions cannot report a failure.
//
// Destroy functions accept null and do nothing for it. Live handles are
// counted; see kycore_testing.h.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
struct IKyUnknown;
#define KY_EXTERN_C extern "C"
#else
typedef struct IKyUnknown IKyUnknown;
#define KY_EXTERN_C
#endif

#define KYCORE_API KY_EXTERN_C __attribute__((visibility("default")))

typedef int32_t KYRESULT;
typedef wchar_t KYCHAR;
typedef KYCHAR* KYSTR;

// 16-byte id: a 32-bit part, two 16-bit parts, then eight bytes.
typedef struct KYUUID
{
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} KYUUID;

typedef struct KYREFDATA
{
    uint32_t Parts[6];
} KYREFDATA;
typedef KYREFDATA* KYREF;

typedef struct KYSREFDATA* KYSREF;

// Published blob layout: the size, then the bytes (Bytes has Size entries).
typedef struct KYBLOBDATA
{
    uint64_t Size;
    uint8_t* Bytes;
} KYBLOBDATA;
typedef KYBLOBDATA* KYBLOB;

enum
{
    KY_VT_EMPTY = 0,
    KY_VT_BOOL = 1,
    KY_VT_INT32 = 4,
    KY_VT_UINT8 = 6,
    KY_VT_UINT32 = 8,
    KY_VT_UINT16 = 9,
    KY_VT_TIMESPAN64 = 12,
    KY_VT_DATETIME64 = 13,
    KY_VT_BLOB = 21,
    KY_VT_UNKNOWN = 25,
    KY_VT_VARIANT = 48,
    KY_VT_UUID = 49,
    KY_VT_STR = 50,
    KY_VT_REF = 51,
    KY_VT_TYPEMASK = 0xFFF,
    KY_VT_BYREF = 0x4000
};

typedef struct KYVARIANT
{
    uint16_t vt;
    uint16_t wReserved1;
    uint16_t wReserved2;
    uint16_t wReserved3;
    union
    {
        int64_t llVal;
        uint64_t ullVal;
        int32_t lVal;
        uint32_t ulVal;
        uint8_t bVal;
        uint8_t boolVal;
        KYSTR strVal;
        KYUUID* uuidVal;
        KYREF refVal;
        KYBLOB blobVal;
        IKyUnknown* punkVal;
        struct KYVARIANT* pvarVal;
        void* byref;
    };
} KYVARIANT;

#ifdef __cplusplus
static_assert(sizeof(KYVARIANT) == 16, "KYVARIANT must be 16 bytes");
static_assert(offsetof(KYVARIANT, llVal) == 8, "the value follows six reserved bytes");
static_assert(sizeof(KYUUID) == 16, "KYUUID must be 16 bytes");
#endif

// Storage of a critical section; prepared in place by KyInitializeCriticalSection.
typedef struct KYCRITICAL_SECTION
{
    void* Impl;
} KYCRITICAL_SECTION;

// Texts
KYCORE_API KYSTR KyCreateString(const KYCHAR* text);
// With text: the first len characters (0xFFFFFFFF: up to the terminator; a len
// past the terminator stops there). Without text: writable room for len
// characters plus the terminator, initialised to "" (0xFFFFFFFF: no room).
KYCORE_API KYSTR KyCreateStringLen(const KYCHAR* text, uint32_t len);
KYCORE_API KYSTR KyCopyString(const KYCHAR* str);
KYCORE_API void KyDestroyString(KYSTR str);
KYCORE_API uint32_t KyStringLen(const KYCHAR* str);
KYCORE_API KYRESULT KyCompareString(const KYCHAR* a, const KYCHAR* b, int32_t* comparison);
KYCORE_API KYSTR KyAppendStrings(const KYCHAR* first, const KYCHAR* second);
// len: bytes to read, 0xFFFFFFFF = up to the terminator. 0 on success with a new
// KYSTR in *out; a failure leaves *out null.
KYCORE_API KYRESULT KyCreateKYSTRfromUTF8(const char* utf8, uint32_t len, KYSTR* out);
KYCORE_API KYRESULT KyCreateKYSTRfromWCHAR(const wchar_t* text, uint32_t len, KYSTR* out);
// With a null buffer: *size receives the bytes needed, terminator included. With
// a buffer: *size is its capacity in bytes; the NUL-terminated UTF-8 text is
// written and *size receives the bytes written, terminator included. A buffer
// that is too small fails with KY_R_INVALID_ARGUMENTS and writes nothing.
KYCORE_API KYRESULT KyCreateUTF8fromKYSTR(const KYCHAR* str, uint32_t len, char* buffer, uint32_t* size);

// UUIDs
KYCORE_API KYRESULT KyUUIDFromString(const char* utf8, KYUUID* uuid);
KYCORE_API KYUUID* KyGenerateUUID(void);
KYCORE_API KYUUID* KyCreateUUID(void);
KYCORE_API void KyDestroyUUID(KYUUID* uuid);

// REF
KYCORE_API KYREF KyCreateREF(void);
KYCORE_API KYRESULT KyCopyREF(KYREF source, KYREF* destination);
KYCORE_API void KyDestroyREF(KYREF ref);
KYCORE_API KYRESULT KyStringToREF(const KYCHAR* text, KYREF* ref);

// SREF
KYCORE_API KYRESULT KyStringToSREF(const KYCHAR* text, KYSREF* sref);
KYCORE_API const KYCHAR* KyGetSREFString(KYSREF sref);
KYCORE_API void KyDestroySREF(KYSREF sref);

// Blobs
KYCORE_API KYBLOB KyCreateBlob(uint64_t size, const void* bytes);
KYCORE_API KYBLOB KyCopyBlob(KYBLOB blob);
KYCORE_API void KyDestroyBlob(KYBLOB blob);

// Variants
KYCORE_API KYRESULT KyVariantInit(KYVARIANT* variant);
KYCORE_API KYRESULT KyVariantClear(KYVARIANT* variant);
KYCORE_API KYRESULT KyVariantCopy(KYVARIANT* destination, const KYVARIANT* source);
KYCORE_API KYRESULT KyVariantCopyInd(KYVARIANT* destination, const KYVARIANT* source);
KYCORE_API KYRESULT KyVariantChangeType(KYVARIANT* destination, const KYVARIANT* source, uint16_t flags,
                                        uint16_t type);

// Error texts: a new text naming / describing the code; for an unknown code
// KY_R_NOT_EXISTING and a null text.
KYCORE_API KYRESULT KyErrorInfoGetText(KYRESULT code, KYSTR* text);
KYCORE_API KYRESULT KyErrorInfoGetDescription(KYRESULT code, KYSTR* text);

// Critical sections: mutual exclusion between threads; not re-entrant.
KYCORE_API void KyInitializeCriticalSection(KYCRITICAL_SECTION* section);
KYCORE_API void KyEnterCriticalSection(KYCRITICAL_SECTION* section);
KYCORE_API void KyLeaveCriticalSection(KYCRITICAL_SECTION* section);
KYCORE_API void KyDeleteCriticalSection(KYCRITICAL_SECTION* section);
