// CKyString: the module's text. The text is a core-library handle held in a
// shared, reference-counted block (CKyStringData); copies made by construction
// share the block, every change builds a new block, and a block's handle never
// changes once the block exists. A string without a block, or whose block holds
// a null handle, reads as "".
//
// Assignments build the new block before they release the old one, so assigning
// a string its own text (or its own handle) never reads freed memory.
//
// Allocation of a block may throw std::bad_alloc; interface methods catch it at
// their boundary. Nothing else here reports an error: a failed conversion gives
// the empty text.
#pragma once

#include <kycore/kycore.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

// The shared block of a string: one text handle and the count of the strings
// that share it. It is always on the heap and deletes itself at count 0.
class CKyStringData
{
public:
    // A block with a null handle.
    CKyStringData() noexcept = default;

    // A block holding the first maxLength characters of text (all of them when
    // maxLength is negative); a null text gives the empty text.
    CKyStringData(const KYCHAR* text, int32_t maxLength)
    {
        uint32_t length = 0;
        if (text != nullptr)
        {
            length = KyStringLen(text);
            if (maxLength >= 0 && static_cast<uint32_t>(maxLength) < length)
                length = static_cast<uint32_t>(maxLength);
        }
        m_Handle = KyCreateStringLen(text, length);
    }

    CKyStringData(const CKyStringData&) = delete;
    CKyStringData& operator=(const CKyStringData&) = delete;

    // Builds a block (count 1) that takes over the handle. When the block cannot
    // be allocated the handle is destroyed before std::bad_alloc leaves.
    static CKyStringData* Adopt(KYSTR handle)
    {
        CKyStringData* block = new (std::nothrow) CKyStringData();
        if (block == nullptr)
        {
            if (handle != nullptr)
                KyDestroyString(handle);
            throw std::bad_alloc();
        }
        block->m_Handle = handle;
        return block;
    }

    KYSTR Handle() const noexcept { return m_Handle; }
    uint32_t Count() const noexcept { return m_Count.load(std::memory_order_relaxed); }

    // A new sharer only needs the count to be exact, not ordered: it already
    // holds a reference through the string it copies from.
    void AddRef() noexcept { m_Count.fetch_add(1, std::memory_order_relaxed); }

    // Acquire-release so that the thread that deletes the block sees every use
    // of it made on other threads before their release.
    void Release() noexcept
    {
        if (m_Count.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

private:
    ~CKyStringData()
    {
        if (m_Handle != nullptr)
            KyDestroyString(m_Handle);
    }

    KYSTR m_Handle = nullptr;
    std::atomic<uint32_t> m_Count{1};
};

namespace KyInternal
{
// The capacity (in characters) of each formatting try: 1024 times 2, then
// times 3, 4, 5, 6 and 7.
inline constexpr int KyFormatTries = 6;
inline constexpr size_t KyFormatInitialCapacity = 1024;

// Runs the formatting tries. tryFormat(buffer, capacity) formats into a buffer
// of capacity characters (at most capacity - 1 of text) and answers the text
// length, or a negative value with errno set. A negative answer means "too
// small" and leads to the next, bigger try, except for errors that no bigger
// buffer cures (an encoding error, an invalid format, a length beyond int):
// those end the tries with no text. When even the sixth try does not fit, its
// buffer is kept cut to capacity - 1 characters.
// Answers the buffer (null: no text) and, in capacity, the size of its try.
template <class TryFormat>
std::unique_ptr<KYCHAR[]> KyFormatWithRetries(TryFormat&& tryFormat, size_t& capacity) noexcept
{
    capacity = KyFormatInitialCapacity;
    for (int attempt = 1; attempt <= KyFormatTries; ++attempt)
    {
        capacity *= static_cast<size_t>(attempt + 1);
        // Value-initialised, so a formatter that fails part-way never leaves
        // unwritten memory in the text.
        std::unique_ptr<KYCHAR[]> buffer(new (std::nothrow) KYCHAR[capacity]());
        if (!buffer)
            return nullptr;
        errno = 0;
        const int written = tryFormat(buffer.get(), capacity);
        if (written >= 0 && static_cast<size_t>(written) < capacity)
        {
            buffer[static_cast<size_t>(written)] = L'\0';
            return buffer;
        }
        if (written < 0 && (errno == EILSEQ || errno == EINVAL || errno == EOVERFLOW))
            return nullptr;
        buffer[capacity - 1] = L'\0';
        if (attempt == KyFormatTries)
            return buffer;
    }
    return nullptr;
}
} // namespace KyInternal

class CKyString
{
public:
    CKyString() noexcept = default;
    CKyString(std::nullptr_t) noexcept {}

    // Copies a text handle (KyCopyString); null gives no block. The caller keeps
    // its handle.
    CKyString(KYSTR handle) { Reset(handle != nullptr ? KyCopyString(handle) : nullptr, handle != nullptr); }

    // Copies a wide text (KyCreateString); null gives no block.
    CKyString(const KYCHAR* text)
    {
        Reset(text != nullptr ? KyCreateString(text) : nullptr, text != nullptr);
    }

    // The characters of the view (up to an embedded terminator).
    explicit CKyString(std::wstring_view text)
    {
        const size_t length = text.size() < 0xFFFFFFFEu ? text.size() : 0xFFFFFFFEu;
        Reset(KyCreateStringLen(text.empty() ? L"" : text.data(), static_cast<uint32_t>(length)), true);
    }

    // Reads the text as UTF-8. Only an answer of exactly 0 gives a block; any
    // handle written with another answer is destroyed.
    explicit CKyString(const char* utf8)
    {
        if (utf8 == nullptr)
            return;
        KYSTR handle = nullptr;
        const KYRESULT rc = KyCreateKYSTRfromUTF8(utf8, 0xFFFFFFFFu, &handle);
        if (rc != 0)
        {
            if (handle != nullptr)
                KyDestroyString(handle);
            return;
        }
        Reset(handle, handle != nullptr);
    }

    // Takes over a block whose first reference the caller owns.
    explicit CKyString(CKyStringData* block) noexcept : m_Data(block) {}

    // The variant's text: an empty variant gives no block, a text variant a
    // copy of its text, any other the core library's conversion to text (no
    // block when that fails).
    explicit CKyString(const KYVARIANT& value) { m_Data = BuildFromVariant(value); }

    CKyString(const CKyString& other) noexcept : m_Data(other.m_Data)
    {
        if (m_Data != nullptr)
            m_Data->AddRef();
    }
    CKyString(CKyString&& other) noexcept : m_Data(std::exchange(other.m_Data, nullptr)) {}

    ~CKyString() { Clear(); }

    // An independent copy of the other's text ("" when it has none), not a
    // shared block.
    CKyString& operator=(const CKyString& other)
    {
        Reset(KyCopyString(other.c_str()), true);
        return *this;
    }
    CKyString& operator=(CKyString&& other) noexcept
    {
        if (this != &other)
        {
            CKyStringData* old = std::exchange(m_Data, std::exchange(other.m_Data, nullptr));
            if (old != nullptr)
                old->Release();
        }
        return *this;
    }
    CKyString& operator=(KYSTR handle)
    {
        Reset(handle != nullptr ? KyCopyString(handle) : nullptr, handle != nullptr);
        return *this;
    }
    CKyString& operator=(const KYCHAR* text)
    {
        Reset(text != nullptr ? KyCreateString(text) : nullptr, text != nullptr);
        return *this;
    }
    CKyString& operator=(std::nullptr_t) noexcept
    {
        Clear();
        return *this;
    }
    CKyString& operator=(const KYVARIANT& value)
    {
        CKyStringData* fresh = BuildFromVariant(value);
        CKyStringData* old = std::exchange(m_Data, fresh);
        if (old != nullptr)
            old->Release();
        return *this;
    }

    // Takes over a handle that the caller owns (for example one a core-library
    // call handed out as new); null gives no block.
    void Attach(KYSTR handle) { Reset(handle, handle != nullptr); }

    // Drops the block.
    void Clear() noexcept
    {
        CKyStringData* old = std::exchange(m_Data, nullptr);
        if (old != nullptr)
            old->Release();
    }

    // The handle for a host or core-library call; it stays owned by the string.
    // A string without a block first gets one with a null handle.
    KYSTR GetHandle()
    {
        if (m_Data == nullptr)
            m_Data = new CKyStringData();
        return m_Data->Handle();
    }

    // Read access: the text, "" when there is none.
    const KYCHAR* c_str() const noexcept
    {
        const KYSTR handle = Handle();
        return handle != nullptr ? handle : L"";
    }
    const KYCHAR* Get() const noexcept { return c_str(); }
    std::wstring_view View() const noexcept { return std::wstring_view(c_str()); }
    uint32_t Length() const noexcept { return KyStringLen(Handle()); }

    const CKyStringData* Data() const noexcept { return m_Data; }

    bool IsEmpty() const noexcept
    {
        const KYSTR handle = Handle();
        return handle == nullptr || KyStringLen(handle) == 0;
    }

    // A new handle holding a copy of the text; the receiver owns it.
    KYSTR AllocKYSTR() const
    {
        const KYSTR handle = Handle();
        return handle != nullptr ? KyCopyString(handle) : KyCreateString(L"");
    }

    // Appends the other's text when it has a block; a string without a block
    // gets an empty one in any case.
    void Append(const CKyString& other)
    {
        if (m_Data == nullptr)
            m_Data = new CKyStringData();
        if (other.m_Data == nullptr)
            return;
        Reset(KyAppendStrings(m_Data->Handle(), other.m_Data->Handle()), true);
    }

    // Appends a wide text (null reads as "").
    void AppendText(const KYCHAR* text)
    {
        const KYCHAR* current = c_str();
        const size_t currentLength = std::wcslen(current);
        const size_t textLength = text != nullptr ? std::wcslen(text) : 0;
        if (currentLength + textLength >= 0xFFFFFFFFu)
            throw std::length_error("CKyString::AppendText: text too long");
        const uint32_t total = static_cast<uint32_t>(currentLength + textLength);
        KYSTR combined = KyCreateStringLen(nullptr, total);
        if (combined == nullptr)
            throw std::bad_alloc();
        std::wmemcpy(combined, current, currentLength);
        if (textLength != 0)
            std::wmemcpy(combined + currentLength, text, textLength);
        combined[total] = L'\0';
        Reset(combined, true);
    }

    // printf-style formatting with a wide format (wide texts are %ls). The text
    // replaces the string's; a format that cannot be produced leaves the string
    // without a block.
    void Format(const KYCHAR* format, ...)
    {
        va_list args;
        va_start(args, format);
        FormatV(format, args);
        va_end(args);
    }

    void FormatV(const KYCHAR* format, va_list args)
    {
        if (format == nullptr)
        {
            Clear();
            return;
        }
        size_t capacity = 0;
        std::unique_ptr<KYCHAR[]> text = KyInternal::KyFormatWithRetries(
            [&](KYCHAR* buffer, size_t size)
            {
                va_list attempt;
                va_copy(attempt, args);
                const int written = std::vswprintf(buffer, size, format, attempt);
                va_end(attempt);
                return written;
            },
            capacity);
        if (!text)
        {
            Clear();
            return;
        }
        *this = static_cast<const KYCHAR*>(text.get());
    }

    // The text as UTF-8; "" when the core library cannot convert it. The result
    // ends at the first zero byte.
    std::string ToUtf8() const
    {
        const KYSTR handle = Handle();
        uint32_t size = 0xFFFFFFFFu;
        if (KyCreateUTF8fromKYSTR(handle, 0xFFFFFFFFu, nullptr, &size) < 0 || size == 0 ||
            size == 0xFFFFFFFFu)
            return std::string();
        std::string buffer(size, '\0');
        if (KyCreateUTF8fromKYSTR(handle, 0xFFFFFFFFu, buffer.data(), &size) < 0)
            return std::string();
        buffer.resize(std::strlen(buffer.c_str()));
        return buffer;
    }

    // Map order: the core library's comparison; a failed call counts as not
    // less.
    bool operator<(const CKyString& other) const noexcept
    {
        int32_t comparison = 1;
        KyCompareString(Handle(), other.Handle(), &comparison);
        return comparison < 0;
    }

    friend bool operator==(const CKyString& a, const CKyString& b) noexcept
    {
        return std::wcscmp(a.c_str(), b.c_str()) == 0;
    }
    friend bool operator==(const CKyString& a, const KYCHAR* b) noexcept
    {
        return std::wcscmp(a.c_str(), b != nullptr ? b : L"") == 0;
    }

private:
    KYSTR Handle() const noexcept { return m_Data != nullptr ? m_Data->Handle() : nullptr; }

    // Replaces the block by one that takes over handle (or by none when wanted
    // is false). The new block exists before the old one is released.
    void Reset(KYSTR handle, bool wanted)
    {
        CKyStringData* fresh = wanted ? CKyStringData::Adopt(handle) : nullptr;
        CKyStringData* old = std::exchange(m_Data, fresh);
        if (old != nullptr)
            old->Release();
    }

    static CKyStringData* BuildFromVariant(const KYVARIANT& value)
    {
        if (value.vt == KY_VT_EMPTY)
            return nullptr;
        if (value.vt == KY_VT_STR)
            return value.strVal != nullptr ? CKyStringData::Adopt(KyCopyString(value.strVal)) : nullptr;
        KYVARIANT text;
        KyVariantInit(&text);
        KYSTR copy = nullptr;
        if (KyVariantChangeType(&text, &value, 0, KY_VT_STR) >= 0 && text.vt == KY_VT_STR &&
            text.strVal != nullptr)
            copy = KyCopyString(text.strVal);
        KyVariantClear(&text);
        return copy != nullptr ? CKyStringData::Adopt(copy) : nullptr;
    }

    CKyStringData* m_Data = nullptr;
};

template <> struct std::hash<CKyString>
{
    size_t operator()(const CKyString& text) const noexcept
    {
        return std::hash<std::wstring_view>{}(text.View());
    }
};
