// The framework's own multi-language text: a keyed collection of language
// entries (PI::CPiMap, made concrete by PI::CMultiLanguageString), the iterator
// that walks it (PI::CPIIterator) and the entry (PI::CMultiLanguageData).
//
// Collection states:
//   open   - no live iterator: every operation is allowed;
//   locked - one or more live iterators: Add, SetText, Remove and Clear answer
//            KY_R_ACCESS_DENIED, reading and CreateIterator stay allowed.
//   CreateIterator moves open -> locked; the destruction of the last iterator
//   (CPIIterator's destructor, through UnregisterIterator) moves it back.
//
// Iterator states:
//   valid   - from creation;
//   invalid - after Invalidate, which the collection's destructor calls for
//             every iterator still registered; Reset, MoveNext and Current
//             then answer KY_R_INCONSISTENT_CONFIGURATION.
//   Each iterator holds a reference on its collection, so with counting done
//   right the collection outlives its iterators and invalidation never fires.
//
// No object here takes a lock: one thread at a time, or under the owner's
// lock. Only the reference counts are atomic.
#pragma once

#include "framework/kycomponent.h"
#include "framework/kycompptr.h"
#include "kycore/kyresult.h"
#include "framework/kystring.h"
#include <pi/multilanguage.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <new>
#include <vector>

namespace PI
{
// The collection as its iterators see it.
template <class TEntry> class CCollectionBase
{
public:
    CCollectionBase() = default;
    CCollectionBase(const CCollectionBase&) = delete;
    CCollectionBase& operator=(const CCollectionBase&) = delete;

    // Null out: KY_R_INVALID_POINTER. Otherwise *entry is set to null, and a
    // position at or past the end answers KY_R_NOT_EXISTING; else *entry
    // receives the entry at that position (ascending key order) with one
    // reference.
    virtual KYRESULT ElementAt(uint32_t position, TEntry** entry) = 0;
    virtual bool HasIterators() = 0;
    virtual ~CCollectionBase() = default;
};

// The iterator as its collection sees it.
class CIterBase
{
public:
    virtual void Invalidate() = 0;

protected:
    CIterBase() = default;
    ~CIterBase() = default;
};

template <class TEntry, class TCollection, class TIterator> class CPIIterator;

// The keyed collection. GetText and SetText stay abstract: the concrete class
// knows how entries are made from text.
template <class TEntry, class TCollection, class TIterator>
class CPiMap : public CCollectionBase<TEntry>, public TCollection, public CKyAtomicRefCount
{
public:
    using Iterator = CPIIterator<TEntry, TCollection, TIterator>;

    CPiMap() = default;

    uint32_t AddRef() override { return this->IncrementRef(); }
    uint32_t Release() override
    {
        const uint32_t remaining = this->DecrementRef();
        if (remaining == 0)
            delete this;
        return remaining;
    }
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        return KyQueryInterface(iid, ppv, {KyFace<TCollection>(TCollection::Id, this)});
    }

    KYRESULT Get(uint32_t languageId, TEntry** entry) override
    {
        if (entry == nullptr || *entry != nullptr)
            return KY_R_INVALID_POINTER;
        const auto found = m_Entries.find(languageId);
        if (found == m_Entries.end())
            return KY_R_NOT_EXISTING;
        found->second.CopyTo(entry);
        return KY_R_OK;
    }

    KYRESULT Add(TEntry* entry) override
    {
        if (entry == nullptr)
            return KY_R_INVALID_POINTER;
        if (HasIterators())
            return KY_R_ACCESS_DENIED;
        uint32_t languageId = 0;
        // An entry that cannot name its language is not stored under a
        // guessed id.
        const KYRESULT rc = entry->GetLanguage(&languageId);
        if (rc < 0)
            return rc;
        return Store(languageId, entry);
    }

    KYRESULT Remove(uint32_t languageId) override
    {
        if (HasIterators())
            return KY_R_ACCESS_DENIED;
        m_Entries.erase(languageId);
        return KY_R_OK;
    }

    KYRESULT CreateIterator(TIterator** iterator) override
    {
        if (iterator == nullptr)
            return KY_R_INVALID_POINTER;
        // Room for the registration first, so that registering cannot fail
        // once the iterator exists.
        try
        {
            m_Iterators.reserve(m_Iterators.size() + 1);
        }
        catch (const std::bad_alloc&)
        {
            return KY_R_OUT_OF_MEMORY;
        }
        Iterator* created = new (std::nothrow) Iterator(this);
        if (created == nullptr)
            return KY_R_OUT_OF_MEMORY;
        m_Iterators.push_back(created);
        created->AddRef();
        *iterator = created;
        return KY_R_OK;
    }

    KYRESULT Count(uint32_t* count) override
    {
        if (count == nullptr)
            return KY_R_INVALID_POINTER;
        *count = static_cast<uint32_t>(m_Entries.size());
        return KY_R_OK;
    }

    KYRESULT Clear() override
    {
        if (HasIterators())
            return KY_R_ACCESS_DENIED;
        m_Entries.clear();
        return KY_R_OK;
    }

    KYRESULT ElementAt(uint32_t position, TEntry** entry) override
    {
        if (entry == nullptr)
            return KY_R_INVALID_POINTER;
        *entry = nullptr;
        if (position >= m_Entries.size())
            return KY_R_NOT_EXISTING;
        std::next(m_Entries.begin(), static_cast<std::ptrdiff_t>(position))->second.CopyTo(entry);
        return KY_R_OK;
    }

    bool HasIterators() override { return !m_Iterators.empty(); }

    // Called by an iterator as it goes away.
    void UnregisterIterator(CIterBase* iterator) noexcept
    {
        const auto found = std::find(m_Iterators.begin(), m_Iterators.end(), iterator);
        if (found != m_Iterators.end())
            m_Iterators.erase(found);
    }

protected:
    ~CPiMap() override
    {
        for (CIterBase* iterator : m_Iterators)
            iterator->Invalidate();
    }

    // Stores the entry under the id with one reference, releasing the entry
    // held there before; storing the held entry again changes nothing.
    KYRESULT Store(uint32_t languageId, TEntry* entry) noexcept
    {
        try
        {
            m_Entries[languageId] = entry;
        }
        catch (const std::bad_alloc&)
        {
            return KY_R_OUT_OF_MEMORY;
        }
        return KY_R_OK;
    }

    // Read access for the concrete class.
    TEntry* Find(uint32_t languageId) const noexcept
    {
        const auto found = m_Entries.find(languageId);
        return found != m_Entries.end() ? found->second.Get() : nullptr;
    }

private:
    std::vector<CIterBase*> m_Iterators;
    std::map<uint32_t, CKyCompPtr<TEntry>> m_Entries;
};

// A position in a CPiMap. It holds a reference on the collection for its whole
// life and registers itself with it, which locks the collection against
// changes.
template <class TEntry, class TCollection, class TIterator>
class CPIIterator : public TIterator, public CIterBase, public CKyAtomicRefCount
{
public:
    using Collection = CPiMap<TEntry, TCollection, TIterator>;

    // The collection registers the iterator; see CPiMap::CreateIterator.
    explicit CPIIterator(Collection* collection) noexcept : m_Collection(collection), m_Link(collection) {}

    uint32_t AddRef() override { return this->IncrementRef(); }
    uint32_t Release() override
    {
        const uint32_t remaining = this->DecrementRef();
        if (remaining == 0)
            delete this;
        return remaining;
    }
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        return KyQueryInterface(iid, ppv, {KyFace<TIterator>(TIterator::Id, this)});
    }

    KYRESULT Reset() override
    {
        if (!Usable())
            return KY_R_INCONSISTENT_CONFIGURATION;
        m_Position = 0;
        return Probe();
    }

    // The position advances also past the end, so a later Current keeps
    // answering KY_R_NOT_EXISTING.
    KYRESULT MoveNext() override
    {
        if (!Usable())
            return KY_R_INCONSISTENT_CONFIGURATION;
        ++m_Position;
        return Probe();
    }

    KYRESULT Current(TEntry** entry) override
    {
        if (entry == nullptr)
            return KY_R_INVALID_POINTER;
        if (!m_Collection)
            return KY_R_INCONSISTENT_CONFIGURATION;
        *entry = nullptr;
        if (m_Invalid)
            return KY_R_INCONSISTENT_CONFIGURATION;
        return m_Link->ElementAt(m_Position, entry);
    }

    void Invalidate() override { m_Invalid = true; }

protected:
    ~CPIIterator() override
    {
        if (m_Link != nullptr)
            m_Link->UnregisterIterator(this);
        m_Link = nullptr;
        // Last: this may be the collection's final reference.
        m_Collection.Release();
    }

private:
    bool Usable() const noexcept { return m_Collection && m_Link != nullptr && !m_Invalid; }

    // Whether an entry exists at the position; the entry itself is not kept.
    KYRESULT Probe() noexcept
    {
        CKyCompPtr<TEntry> entry;
        return m_Link->ElementAt(m_Position, entry.PutOut());
    }

    CKyCompPtr<TCollection> m_Collection;
    Collection* m_Link = nullptr;
    uint32_t m_Position = 0;
    bool m_Invalid = false;
};

// One language entry: a language id and a copy of its text.
class CMultiLanguageData : public IMultiLanguageData, public CKyAtomicRefCount
{
public:
    // A null text leaves the entry without text (it reads as "").
    CMultiLanguageData(uint32_t languageId, KYSTR text);

    uint32_t AddRef() override;
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;

    KYRESULT GetLanguage(uint32_t* languageId) override;
    KYRESULT GetText(KYSTR* text) override;

protected:
    ~CMultiLanguageData() override = default;

private:
    uint32_t m_LanguageId;
    CKyString m_Text;
};

// The multi-language text. Built with no entries and count 0.
class CMultiLanguageString final
    : public CPiMap<IMultiLanguageData, IMultiLanguageString, IMultiLanguageStringIterator>
{
public:
    CMultiLanguageString() = default;

    KYRESULT GetText(uint32_t languageId, KYSTR* text) override;
    KYRESULT SetText(uint32_t languageId, KYSTR text) override;

private:
    ~CMultiLanguageString() override = default;
};
} // namespace PI
