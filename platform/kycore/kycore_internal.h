// Internals shared by the sources of the core library: handle bookkeeping,
// allocation and the UTF-8 codec.
#pragma once

#include <kycore/kycore.h>
#include <kycore/kycore_testing.h>

#include <cstddef>
#include <string>

namespace KyCore
{

// Bookkeeping of every handle this library hands out. The live count of each
// kind is always kept; exact tracking (which pointers are alive) only while a
// test switches it on.
void NoteCreated(KyHandleKind kind, const void* handle) noexcept;
// Checks the handle against the tracking (aborting on a handle that is unknown
// or already destroyed) and lowers the live count. Call before freeing.
void NoteDestroyed(KyHandleKind kind, const void* handle, const char* function) noexcept;

// Text handles: malloc'ed arrays of length + 1 characters.
KYSTR AllocString(size_t length) noexcept;
KYSTR MakeString(const KYCHAR* text, size_t length) noexcept;

// Decodes length bytes of UTF-8 (stopping early at a zero byte). False for
// invalid input: bad lead or continuation bytes, overlong forms, truncated
// sequences, surrogates, code points above U+10FFFF.
bool DecodeUtf8(const char* utf8, size_t length, std::wstring& out);
// Encodes up to length characters (stopping early at the terminator). False
// for a character that is no Unicode scalar value.
bool EncodeUtf8(const KYCHAR* text, size_t length, std::string& out);

// Parses the braced 8-4-4-4-12 form; false (uuid untouched) otherwise.
bool ParseUuid(const char* text, size_t length, KYUUID& uuid) noexcept;
std::wstring FormatUuid(const KYUUID& uuid);
// Parses exactly six dot-separated decimal 32-bit parts.
bool ParseRef(const KYCHAR* text, KYREFDATA& ref) noexcept;
std::wstring FormatRef(const KYREFDATA& ref);

} // namespace KyCore
