// Names and descriptions of the result codes.
#include "kycore_internal.h"

#include "kycore/kyresult.h"

#include <cwchar>

namespace
{

// Turns a result code into its symbolic name or a short description. Both exported functions look
// the code up in one constant table and pass the chosen text, or null for an unlisted code, to a
// shared helper that makes the caller's string and picks the result.
struct CErrorText
{
    KYRESULT Code;
    const KYCHAR* Name;
    const KYCHAR* Description;
};

// A code missing here has neither name nor description; of two rows with the same code, only the
// first would be found.
constexpr CErrorText kErrorTexts[] = {
    {KY_R_OK, L"KY_R_OK", L"success"},
    {KY_R_FAIL, L"KY_R_FAIL", L"generic failure"},
    {KY_R_NOT_SUPPORTED, L"KY_R_NOT_SUPPORTED", L"the operation is not supported"},
    {KY_R_INVALID_ARGUMENTS, L"KY_R_INVALID_ARGUMENTS", L"an argument is invalid"},
    {KY_R_ACCESS_DENIED, L"KY_R_ACCESS_DENIED", L"the request is refused"},
    {KY_R_INVALID_POINTER, L"KY_R_INVALID_POINTER", L"a pointer argument is null"},
    {KY_R_NO_INIT, L"KY_R_NO_INIT", L"not initialised yet"},
    {KY_R_NO_INTERFACE, L"KY_R_NO_INTERFACE", L"the interface is not answered"},
    {KY_R_INVALID_OBJECT_STATE, L"KY_R_INVALID_OBJECT_STATE", L"a needed plug-in or member is missing"},
    {KY_R_UNEXPECTED, L"KY_R_UNEXPECTED", L"unexpected state"},
    {KY_R_INCONSISTENT_CONFIGURATION, L"KY_R_INCONSISTENT_CONFIGURATION", L"inconsistent data"},
    {KY_R_NOT_IMPLEMENTED, L"KY_R_NOT_IMPLEMENTED", L"the kind of value is not handled"},
    {KY_R_EMPTY_VALUE, L"KY_R_EMPTY_VALUE", L"the value is empty"},
    {KY_R_NOT_EXISTING, L"KY_R_NOT_EXISTING", L"not found"},
    {KY_R_OUT_OF_MEMORY, L"KY_R_OUT_OF_MEMORY", L"storage exhausted"},
    {KY_R_CLASS_NOT_AVAILABLE, L"KY_R_CLASS_NOT_AVAILABLE", L"the module serves no such class"},
};

// The returned pointer refers to the static table, so it stays valid and must not be freed.
const CErrorText* Find(KYRESULT code)
{
    for (const CErrorText& entry : kErrorTexts)
        if (entry.Code == code)
            return &entry;
    return nullptr;
}

KYRESULT Answer(const KYCHAR* text, KYSTR* out)
{
    if (!out)
        return KY_R_INVALID_POINTER;
    *out = nullptr;
    // Reached with *out already null, so an unlisted code leaves no stale pointer behind.
    if (!text)
        return KY_R_NOT_EXISTING;
    *out = KyCreateString(text);
    return *out ? KY_R_OK : KY_R_OUT_OF_MEMORY;
}

} // namespace

KYCORE_API KYRESULT KyErrorInfoGetText(KYRESULT code, KYSTR* text)
{
    // The result reports the lookup, not the code: asking for KY_R_NOT_EXISTING finds its row and
    // answers KY_R_OK.
    const CErrorText* entry = Find(code);
    return Answer(entry ? entry->Name : nullptr, text);
}

KYCORE_API KYRESULT KyErrorInfoGetDescription(KYRESULT code, KYSTR* text)
{
    const CErrorText* entry = Find(code);
    return Answer(entry ? entry->Description : nullptr, text);
}
