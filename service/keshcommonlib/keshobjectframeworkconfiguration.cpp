/*
 * Answers the object framework's questions about the store from fixed values and one component
 * name set at construction. Each getter with an out-pointer checks it first, then either writes
 * its answer or returns KY_R_NOT_SUPPORTED, so a caller has to look at the returned code before it
 * reads its variable. No lock is taken, because after construction no method changes anything but
 * the atomic reference count. That count also decides when the object is destroyed.
 */
#include "service/keshcommonlib/keshobjectframeworkconfiguration.h"

#include "framework/kytrace.h"

#include <new>

namespace KESH
{
namespace
{
// Traces the refused out-pointer and answers the precondition's code.
KYRESULT RefuseNull(const char* function, const char* condition)
{
    // The code goes into the trace as text and back to the caller as a value, so the two have to
    // be changed together.
    KY_TRACE_PRECONDITION(KyTrace::CommonLibEngine, function, condition, "KY_R_INVALID_ARGUMENTS");
    return KY_R_INVALID_ARGUMENTS;
}
} // namespace

CKESHObjectFrameworkConfiguration::CKESHObjectFrameworkConfiguration()
    : CKESHObjectFrameworkConfiguration("Reporting")
{
}

CKESHObjectFrameworkConfiguration::CKESHObjectFrameworkConfiguration(const char* componentUtf8)
    : m_Component(componentUtf8)
{
}

uint32_t CKESHObjectFrameworkConfiguration::AddRef()
{
    return IncrementRef();
}

uint32_t CKESHObjectFrameworkConfiguration::Release()
{
    // The count is kept in a local because the object and its counter are gone once the delete has
    // run.
    const uint32_t remaining = DecrementRef();
    if (remaining == 0)
        delete this;
    return remaining;
}

KYRESULT CKESHObjectFrameworkConfiguration::QueryInterface(const KYUUID& iid, void** ppv)
{
    return KyQueryInterface(
        iid, ppv, {KyFace<PI::IObjectFrameworkConfiguration>(PI::IID_IObjectFrameworkConfiguration, this)});
}

KYRESULT CKESHObjectFrameworkConfiguration::GetComponent(KYSTR* pComponent)
{
    if (pComponent == nullptr)
        return RefuseNull("KESH::CKESHObjectFrameworkConfiguration::GetComponent", "pComponent != nullptr");
    *pComponent = m_Component.AllocKYSTR();
    return KY_R_OK;
}

KYRESULT CKESHObjectFrameworkConfiguration::GetLoggingConfiguration(IKyUnknown** ppLoggingConfiguration)
{
    if (ppLoggingConfiguration == nullptr)
        return RefuseNull("KESH::CKESHObjectFrameworkConfiguration::GetLoggingConfiguration",
                          "ppLoggingConfiguration != nullptr");
    // The null check comes before this refusal, so a caller can tell a bad pointer from a setting
    // that is not offered.
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHObjectFrameworkConfiguration::Reserved5(void*)
{
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHObjectFrameworkConfiguration::GetLoggingSupport(uint8_t* pLogAccessSupport)
{
    if (pLogAccessSupport == nullptr)
        return RefuseNull("KESH::CKESHObjectFrameworkConfiguration::GetLoggingSupport",
                          "pLogAccessSupport != nullptr");
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHObjectFrameworkConfiguration::GetLoggingServiceId(KYUUID* pServiceId)
{
    if (pServiceId == nullptr)
        return RefuseNull("KESH::CKESHObjectFrameworkConfiguration::GetLoggingServiceId",
                          "pServiceId != nullptr");
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHObjectFrameworkConfiguration::GetRdfBuildNumer(uint32_t* pRdfBuildNumber)
{
    if (pRdfBuildNumber == nullptr)
        return RefuseNull("KESH::CKESHObjectFrameworkConfiguration::GetRdfBuildNumer",
                          "pRdfBuildNumber != nullptr");
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHObjectFrameworkConfiguration::GetStorageInstanceName(uint32_t kind, KYSTR* pInstanceName)
{
    if (pInstanceName == nullptr)
        return RefuseNull("KESH::CKESHObjectFrameworkConfiguration::GetStorageInstanceName",
                          "pInstanceName != nullptr");
    // Kind 1 picks the SQL Server name and kind 2 the SQLite one. For kind 3 the default branch
    // leaves before any text is allocated, and *pInstanceName keeps what it held.
    const char* name = nullptr;
    switch (kind)
    {
    case PI::StorageKind::SqlServer:
        name = "StorageManager_Reporting_SqlServer";
        break;
    case PI::StorageKind::Sqlite:
        name = "StorageManager_Reporting_Sqlite";
        break;
    default:
        return KY_R_NOT_SUPPORTED;
    }
    // Memory can run out here; the exception becomes a code so that it does not leave through the
    // interface.
    try
    {
        *pInstanceName = CKyString(name).AllocKYSTR();
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
    return KY_R_OK;
}

// The only support flag that is answered with a value; the logging and transient ones are refused.
KYRESULT CKESHObjectFrameworkConfiguration::GetStorageSupport(uint8_t* pPersistencySupport)
{
    if (pPersistencySupport == nullptr)
        return RefuseNull("KESH::CKESHObjectFrameworkConfiguration::GetStorageSupport",
                          "pPersistencySupport != nullptr");
    *pPersistencySupport = 1;
    return KY_R_OK;
}

KYRESULT CKESHObjectFrameworkConfiguration::GetTransientSupport(uint8_t* pTransientSupport)
{
    if (pTransientSupport == nullptr)
        return RefuseNull("KESH::CKESHObjectFrameworkConfiguration::GetTransientSupport",
                          "pTransientSupport != nullptr");
    return KY_R_NOT_SUPPORTED;
}
} // namespace KESH
