/*
 * Supplies the language entry and the collection's text access: SetText wraps the text in a new
 * entry and files it under the language id, and GetText finds that entry and asks it for the text.
 */
#include "framework/multilanguage.h"

namespace PI
{
CMultiLanguageData::CMultiLanguageData(uint32_t languageId, KYSTR text)
    : m_LanguageId(languageId), m_Text(text)
{
}

uint32_t CMultiLanguageData::AddRef()
{
    return this->IncrementRef();
}

uint32_t CMultiLanguageData::Release()
{
    // The count is kept in a local because no member may be touched after the delete.
    const uint32_t remaining = this->DecrementRef();
    if (remaining == 0)
        delete this;
    return remaining;
}

KYRESULT CMultiLanguageData::QueryInterface(const KYUUID& iid, void** ppv)
{
    return KyQueryInterface(iid, ppv, {KyFace<IMultiLanguageData>(IID_IMultiLanguageData, this)});
}

KYRESULT CMultiLanguageData::GetLanguage(uint32_t* languageId)
{
    if (languageId == nullptr)
        return KY_R_INVALID_ARGUMENTS;
    *languageId = m_LanguageId;
    return KY_R_OK;
}

KYRESULT CMultiLanguageData::GetText(KYSTR* text)
{
    if (text == nullptr)
        return KY_R_INVALID_ARGUMENTS;
    *text = m_Text.AllocKYSTR();
    return KY_R_OK;
}

KYRESULT CMultiLanguageString::GetText(uint32_t languageId, KYSTR* text)
{
    // Find lends the entry without adding a reference, so nothing is released here.
    IMultiLanguageData* entry = Find(languageId);
    if (entry == nullptr)
        return KY_R_NOT_EXISTING;
    return entry->GetText(text);
}

KYRESULT CMultiLanguageString::SetText(uint32_t languageId, KYSTR text)
{
    CKyCompPtr<IMultiLanguageData> entry;
    try
    {
        entry = new CMultiLanguageData(languageId, text);
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
    // Store does not check for iterators itself, so the lock must be tested before it; on refusal
    // the smart pointer frees the new entry.
    if (HasIterators())
        return KY_R_ACCESS_DENIED;
    // A second SetText for language 7 replaces the first entry, so the count stays 1.
    return Store(languageId, entry.Get());
}
} // namespace PI
