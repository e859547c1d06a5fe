#include "framework/keshservicemodule.h"

#include <new>
#include <utility>

namespace KESH
{
CKESHServiceModule::CKESHServiceModule() : CKESHServiceModule(KyModuleServedClasses()) {}

CKESHServiceModule::CKESHServiceModule(std::vector<KyServedClass> classes) : m_Classes(std::move(classes))
{
    KyInitializeCriticalSection(&m_CriticalSection);
}

CKESHServiceModule::~CKESHServiceModule()
{
    ReleaseInstances();
    KyDeleteCriticalSection(&m_CriticalSection);
}

KYRESULT CKESHServiceModule::Reserved1()
{
    return KY_R_OK;
}

KYRESULT CKESHServiceModule::Reserved2()
{
    return KY_R_OK;
}

KYRESULT CKESHServiceModule::CreateInstance(const KYUUID& classId, IKyUnknown* outer, const KYUUID& iid,
                                            KYSTR name, void** out)
{
    for (const KyServedClass& served : m_Classes)
    {
        if (!KyIsEqualUUID(classId, served.ClassId))
            continue;
        if (outer != nullptr)
            return KY_R_FAIL;
        try
        {
            return CreateServedInstance(served, classId, iid, name, out);
        }
        catch (const std::bad_alloc&)
        {
            return KY_R_OUT_OF_MEMORY;
        }
        catch (...)
        {
            return KY_R_FAIL;
        }
    }
    return KY_R_CLASS_NOT_AVAILABLE;
}

// Holds the section from the lookup through the factory, the query, the insert
// and the map's own AddRef, so concurrent first requests make one instance.
KYRESULT CKESHServiceModule::CreateServedInstance(const KyServedClass& served, const KYUUID& classId,
                                                  const KYUUID& iid, KYSTR name, void** out)
{
    CKyCriticalSectionLock lock(m_CriticalSection);

    const CKyUUID key(classId);
    const auto kept = m_ClassMap.find(key);
    if (kept != m_ClassMap.end())
        return kept->second->QueryInterface(iid, out);

    if (out == nullptr)
        return KY_R_FAIL;
    *out = nullptr;
    const KYRESULT rc = served.Factory(classId, iid, name, out);
    if (rc < 0)
        return rc;
    // A factory that reports success must have made something.
    if (*out == nullptr)
        return KY_R_UNEXPECTED;

    // Every face starts with its IKyUnknown part, so the face handed out is
    // also the instance's IKyUnknown.
    IKyUnknown* instance = static_cast<IKyUnknown*>(*out);
    try
    {
        m_ClassMap.emplace(key, CKyCompPtr<IKyUnknown>(instance));
    }
    catch (...)
    {
        // Nothing is kept, so the caller must not be left holding an instance
        // that a second request would duplicate.
        *out = nullptr;
        instance->Release();
        return KY_R_OUT_OF_MEMORY;
    }
    return rc;
}

void CKESHServiceModule::ReleaseInstances()
{
    // The entries are taken out first: a Release that re-enters the module
    // finds an empty map instead of a walk in progress.
    ClassMap taken;
    {
        CKyCriticalSectionLock lock(m_CriticalSection);
        taken.swap(m_ClassMap);
    }
    for (auto& entry : taken)
        entry.second.Release();
}

size_t CKESHServiceModule::KeptInstanceCount()
{
    CKyCriticalSectionLock lock(m_CriticalSection);
    return m_ClassMap.size();
}

namespace
{
CKESHServiceModule s_Module;
} // namespace

CKESHServiceModule& KyServiceModule()
{
    return s_Module;
}
} // namespace KESH

KYRESULT KyInitModule()
{
    return KY_R_OK;
}

KYRESULT KyCreateInstanceModule(const KYUUID& clsid, IKyUnknown* outer, const KYUUID& iid, KYSTR name,
                                void** out)
{
    // Copies, so an id that lives in memory the call writes to stays intact.
    const KYUUID classId = clsid;
    const KYUUID interfaceId = iid;
    try
    {
        return KESH::KyServiceModule().CreateInstance(classId, outer, interfaceId, name, out);
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}

KYRESULT KyExitModule()
{
    KESH::KyServiceModule().ReleaseInstances();
    return KY_R_OK;
}
