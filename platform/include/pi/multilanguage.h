// Texts in several languages: a set of entries keyed by a 32-bit language id
// (1031 German, 1033 English, ...), each entry a language id with its text,
// and an iterator that walks the entries in ascending language-id order.
//
// While an iterator over a text is alive, the text refuses changes (Add,
// SetText, Remove, Clear answer KY_R_ACCESS_DENIED); reading stays allowed.
// The objects take no lock: one thread at a time, or under the owner's lock.
#pragma once

#include <kycore/kycore.h>
#include <kycore/kyunknown.h>

namespace PI
{
// {4237C4EF-31A9-4C7E-9173-ED19B69CAF04}
inline constexpr KYUUID IID_IMultiLanguageData = {
    0x4237C4EF, 0x31A9, 0x4C7E, {0x91, 0x73, 0xED, 0x19, 0xB6, 0x9C, 0xAF, 0x04}};
// {31FE73DB-54DB-4B6C-AF13-67577A079EEF}
inline constexpr KYUUID IID_IMultiLanguageStringIterator = {
    0x31FE73DB, 0x54DB, 0x4B6C, {0xAF, 0x13, 0x67, 0x57, 0x7A, 0x07, 0x9E, 0xEF}};
// {1A50BD92-A0E5-4009-B878-5EEAE8C0BB6A}
inline constexpr KYUUID IID_IMultiLanguageString = {
    0x1A50BD92, 0xA0E5, 0x4009, {0xB8, 0x78, 0x5E, 0xEA, 0xE8, 0xC0, 0xBB, 0x6A}};

// One language entry. A null out-pointer answers KY_R_INVALID_ARGUMENTS.
struct IMultiLanguageData : IKyUnknown
{
    static constexpr const KYUUID& Id = IID_IMultiLanguageData;

    virtual KYRESULT GetLanguage(uint32_t* languageId) = 0;
    // *text receives a new KYSTR (the empty text when the entry has none).
    virtual KYRESULT GetText(KYSTR* text) = 0;

protected:
    ~IMultiLanguageData() = default;
};

// Walks the entries of one text. Reset and MoveNext answer KY_R_NOT_EXISTING
// when they land past the last entry; an iterator whose text is gone answers
// KY_R_INCONSISTENT_CONFIGURATION.
struct IMultiLanguageStringIterator : IKyUnknown
{
    static constexpr const KYUUID& Id = IID_IMultiLanguageStringIterator;

    virtual KYRESULT Reset() = 0;
    virtual KYRESULT MoveNext() = 0;
    // *entry must be null on entry to be useful; it receives the entry at the
    // current position with one reference, or null.
    virtual KYRESULT Current(IMultiLanguageData** entry) = 0;

protected:
    ~IMultiLanguageStringIterator() = default;
};

struct IMultiLanguageString : IKyUnknown
{
    static constexpr const KYUUID& Id = IID_IMultiLanguageString;

    // *entry must be null on entry (KY_R_INVALID_POINTER otherwise, so a held
    // pointer is never overwritten). Unknown id: KY_R_NOT_EXISTING.
    virtual KYRESULT Get(uint32_t languageId, IMultiLanguageData** entry) = 0;
    // *text receives a new KYSTR. Unknown id: KY_R_NOT_EXISTING.
    virtual KYRESULT GetText(uint32_t languageId, KYSTR* text) = 0;
    // Stores the entry under its own language id, replacing an entry held there.
    virtual KYRESULT Add(IMultiLanguageData* entry) = 0;
    // Stores a new entry made of the id and a copy of the text (null: empty).
    virtual KYRESULT SetText(uint32_t languageId, KYSTR text) = 0;
    // An id without an entry is no failure.
    virtual KYRESULT Remove(uint32_t languageId) = 0;
    virtual KYRESULT CreateIterator(IMultiLanguageStringIterator** iterator) = 0;
    virtual KYRESULT Count(uint32_t* count) = 0;
    virtual KYRESULT Clear() = 0;

protected:
    ~IMultiLanguageString() = default;
};
} // namespace PI
