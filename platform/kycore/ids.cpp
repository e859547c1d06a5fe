// UUID, REF, SREF and blob handles.
#include "kycore_internal.h"

#include "kycore/kyresult.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <random>
#include <string>
#include <sys/random.h>

// Creates, copies, parses, formats and frees UUID, REF, SREF and blob handles. A create function
// allocates and reports the pointer to KyCore::NoteCreated; the matching destroy function ignores
// null, calls NoteDestroyed and only then frees, since a freed address may be reused at once by
// another thread. SREFs come from new and end in delete, while the others come from calloc or
// malloc and end in free. REF text is parsed into a local value first, so bad text allocates no
// handle.
struct KYSREFDATA
{
    std::wstring Text;
};

namespace
{

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads exactly the given number of digits, most significant first; "1F" becomes 1, then 16 + 15 =
// 31. The caller must supply that many readable characters and ask for at most 16, the capacity of
// value. After a failure, value holds only the digits read so far.
bool ParseHex(const char* text, size_t digits, uint64_t& value)
{
    value = 0;
    for (size_t i = 0; i < digits; ++i)
    {
        const int v = HexValue(text[i]);
        if (v < 0)
            return false;
        value = (value << 4) | static_cast<uint64_t>(v);
    }
    return true;
}

void FillRandom(void* bytes, size_t count)
{
    auto* p = static_cast<unsigned char*>(bytes);
    size_t done = 0;
    while (done < count)
    {
        // The kernel may return fewer bytes than asked, so the loop continues from where it
        // stopped. Bytes already received are kept when a later call fails, and the fallback below
        // fills only the rest.
        const ssize_t got = getrandom(p + done, count - done, 0);
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    if (done == count)
        return;
    // Without the kernel's generator: a per-thread engine seeded from
    // random_device, so concurrent callers share no state.
    thread_local std::mt19937_64 engine = []
    {
        // Opening the device may throw, which KyGenerateUUID catches. The engine is then not
        // initialised, and the next call on this thread tries again.
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    for (; done < count; ++done)
        p[done] = static_cast<unsigned char>(engine());
}

} // namespace

namespace KyCore
{

bool ParseUuid(const char* text, size_t length, KYUUID& uuid) noexcept
{
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (length != 38 || text[0] != '{' || text[9] != '-' || text[14] != '-' || text[19] != '-' ||
        text[24] != '-' || text[37] != '}')
        return false;
    // Locals take the parts so that a bad digit in the last group leaves uuid as it was.
    uint64_t d1, d2, d3, d4a, d4b;
    if (!ParseHex(text + 1, 8, d1) || !ParseHex(text + 10, 4, d2) || !ParseHex(text + 15, 4, d3) ||
        !ParseHex(text + 20, 4, d4a) || !ParseHex(text + 25, 12, d4b))
        return false;
    uuid.Data1 = static_cast<uint32_t>(d1);
    uuid.Data2 = static_cast<uint16_t>(d2);
    uuid.Data3 = static_cast<uint16_t>(d3);
    // The last eight bytes are stored in reading order, whatever the byte order of the machine:
    // group 8A2B gives 0x8A, then 0x2B. The twelve-digit group follows the same way, its first
    // byte taken with a shift of 40 and its last with 0.
    uuid.Data4[0] = static_cast<uint8_t>(d4a >> 8);
    uuid.Data4[1] = static_cast<uint8_t>(d4a);
    for (int i = 0; i < 6; ++i)
        uuid.Data4[2 + i] = static_cast<uint8_t>(d4b >> (8 * (5 - i)));
    return true;
}

std::wstring FormatUuid(const KYUUID& u)
{
    // Holds the 38 characters and the terminator.
    wchar_t buf[40];
    std::swprintf(buf, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", u.Data1, u.Data2, u.Data3,
                  u.Data4[0], u.Data4[1], u.Data4[2], u.Data4[3], u.Data4[4], u.Data4[5], u.Data4[6],
                  u.Data4[7]);
    return buf;
}

bool ParseRef(const KYCHAR* text, KYREFDATA& ref) noexcept
{
    if (!text)
        return false;
    KYREFDATA parsed{};
    const KYCHAR* p = text;
    for (int part = 0; part < 6; ++part)
    {
        // A dot is required before each part but the first, so a leading dot fails.
        if (part > 0)
        {
            if (*p != L'.')
                return false;
            ++p;
        }
        // Requires at least one digit, which refuses an empty part as in "1..2". Leading zeros are
        // accepted.
        if (*p < L'0' || *p > L'9')
            return false;
        uint64_t value = 0;
        for (; *p >= L'0' && *p <= L'9'; ++p)
        {
            value = value * 10 + static_cast<uint64_t>(*p - L'0');
            // Tested after every digit, so value never exceeds 32 bits before the next
            // multiplication and cannot wrap: 4294967295 passes, 4294967296 is refused.
            if (value > 0xFFFFFFFFu)
                return false;
        }
        parsed.Parts[part] = static_cast<uint32_t>(value);
    }
    // Refuses a seventh part and trailing characters, spaces included.
    if (*p != L'\0')
        return false;
    ref = parsed;
    return true;
}

std::wstring FormatRef(const KYREFDATA& r)
{
    // Six parts of up to ten digits, five dots and the terminator need 66 characters.
    wchar_t buf[72];
    std::swprintf(buf, 72, L"%u.%u.%u.%u.%u.%u", r.Parts[0], r.Parts[1], r.Parts[2], r.Parts[3], r.Parts[4],
                  r.Parts[5]);
    return buf;
}

} // namespace KyCore

// UUIDs

KYCORE_API KYRESULT KyUUIDFromString(const char* utf8, KYUUID* uuid)
{
    if (!utf8 || !uuid)
        return KY_R_INVALID_POINTER;
    return KyCore::ParseUuid(utf8, std::strlen(utf8), *uuid) ? KY_R_OK : KY_R_INVALID_ARGUMENTS;
}

KYCORE_API KYUUID* KyCreateUUID(void)
{
    // Zeroed memory, so a new handle holds the all-zero UUID until it is filled in.
    auto* uuid = static_cast<KYUUID*>(std::calloc(1, sizeof(KYUUID)));
    if (uuid)
        KyCore::NoteCreated(KY_HANDLE_UUID, uuid);
    return uuid;
}

KYCORE_API KYUUID* KyGenerateUUID(void)
{
    KYUUID* uuid = KyCreateUUID();
    if (!uuid)
        return nullptr;
    try
    {
        // Writes over the whole structure, so the version and variant bits must be set afterwards.
        FillRandom(uuid, sizeof(KYUUID));
    }
    catch (...)
    {
        // Goes through the destroy function rather than free, so that the count raised by
        // KyCreateUUID comes down again.
        KyDestroyUUID(uuid);
        return nullptr;
    }
    // Version 4 in the high nibble of the third part, variant 10xx in the
    // first byte of the last eight.
    uuid->Data3 = static_cast<uint16_t>((uuid->Data3 & 0x0FFF) | 0x4000);
    // For example, a Data3 of 0xABCD has become 0x4BCD, and a first byte of 0xFF becomes 0xBF
    // here.
    uuid->Data4[0] = static_cast<uint8_t>((uuid->Data4[0] & 0x3F) | 0x80);
    return uuid;
}

KYCORE_API void KyDestroyUUID(KYUUID* uuid)
{
    if (!uuid)
        return;
    KyCore::NoteDestroyed(KY_HANDLE_UUID, uuid, "KyDestroyUUID");
    std::free(uuid);
}

// REF

KYCORE_API KYREF KyCreateREF(void)
{
    auto* ref = static_cast<KYREF>(std::calloc(1, sizeof(KYREFDATA)));
    if (ref)
        KyCore::NoteCreated(KY_HANDLE_REF, ref);
    return ref;
}

KYCORE_API KYRESULT KyCopyREF(KYREF source, KYREF* destination)
{
    if (!destination)
        return KY_R_INVALID_POINTER;
    *destination = nullptr;
    // The destination is already null at this point, so each later failure leaves the caller with
    // a null handle rather than an old value.
    if (!source)
        return KY_R_INVALID_POINTER;
    KYREF copy = KyCreateREF();
    if (!copy)
        return KY_R_OUT_OF_MEMORY;
    *copy = *source;
    *destination = copy;
    return KY_R_OK;
}

KYCORE_API void KyDestroyREF(KYREF ref)
{
    if (!ref)
        return;
    KyCore::NoteDestroyed(KY_HANDLE_REF, ref, "KyDestroyREF");
    std::free(ref);
}

KYCORE_API KYRESULT KyStringToREF(const KYCHAR* text, KYREF* ref)
{
    if (!ref)
        return KY_R_INVALID_POINTER;
    *ref = nullptr;
    KYREFDATA parsed{};
    // Null counts as empty text, which fails because a REF needs six numbers.
    if (!KyCore::ParseRef(text ? text : L"", parsed))
        return KY_R_INVALID_ARGUMENTS;
    KYREF made = KyCreateREF();
    if (!made)
        return KY_R_OUT_OF_MEMORY;
    *made = parsed;
    *ref = made;
    return KY_R_OK;
}

// SREF

KYCORE_API KYRESULT KyStringToSREF(const KYCHAR* text, KYSREF* sref)
{
    if (!sref)
        return KY_R_INVALID_POINTER;
    *sref = nullptr;
    try
    {
        // The text is stored as given, without any check of its form; null becomes empty text.
        auto* made = new KYSREFDATA{text ? text : L""};
        KyCore::NoteCreated(KY_HANDLE_SREF, made);
        *sref = made;
        return KY_R_OK;
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
}

KYCORE_API const KYCHAR* KyGetSREFString(KYSREF sref)
{
    // The pointer belongs to the handle and is good only until KyDestroySREF.
    return sref ? sref->Text.c_str() : nullptr;
}

KYCORE_API void KyDestroySREF(KYSREF sref)
{
    if (!sref)
        return;
    KyCore::NoteDestroyed(KY_HANDLE_SREF, sref, "KyDestroySREF");
    delete sref;
}

// Blobs: one allocation, the header followed by the bytes.

KYCORE_API KYBLOB KyCreateBlob(uint64_t size, const void* bytes)
{
    // Keeps the sum of header and bytes from wrapping to a small allocation, and also refuses
    // sizes that size_t cannot hold.
    if (size > SIZE_MAX - sizeof(KYBLOBDATA))
        return nullptr;
    auto* blob = static_cast<KYBLOB>(std::malloc(sizeof(KYBLOBDATA) + static_cast<size_t>(size)));
    if (!blob)
        return nullptr;
    blob->Size = size;
    // Bytes points just past the header in the same block, so one free releases both. Copying the
    // header alone would leave the copy pointing into the old blob, which is why KyCopyBlob builds
    // a new one.
    blob->Bytes = reinterpret_cast<uint8_t*>(blob + 1);
    // Without source bytes the content is zeroed. Size 0 still yields a real handle that must be
    // destroyed.
    if (size != 0 && bytes)
        std::memcpy(blob->Bytes, bytes, static_cast<size_t>(size));
    else if (size != 0)
        std::memset(blob->Bytes, 0, static_cast<size_t>(size));
    KyCore::NoteCreated(KY_HANDLE_BLOB, blob);
    return blob;
}

KYCORE_API KYBLOB KyCopyBlob(KYBLOB blob)
{
    // Null in gives null out, the same result as running out of memory; a caller that must tell
    // them apart checks first, as DeepCopy does.
    if (!blob)
        return nullptr;
    return KyCreateBlob(blob->Size, blob->Bytes);
}

KYCORE_API void KyDestroyBlob(KYBLOB blob)
{
    if (!blob)
        return;
    KyCore::NoteDestroyed(KY_HANDLE_BLOB, blob, "KyDestroyBlob");
    std::free(blob);
}
