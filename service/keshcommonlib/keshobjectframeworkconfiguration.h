// The settings of the service's object store, handed to the object
// framework's Initialize. Immutable once built: every getter answers from
// constants, except the component name it is built with.
#pragma once

#include "framework/kycomponent.h"
#include "kycore/kyresult.h"
#include "framework/kystring.h"
#include <pi/objectframework.h>

#include <cstdint>

namespace KESH
{
class CKESHObjectFrameworkConfiguration : public PI::IObjectFrameworkConfiguration, public CKyAtomicRefCount
{
public:
    // The component "Reporting".
    CKESHObjectFrameworkConfiguration();
    // The component named by UTF-8 text; a text that does not convert leaves
    // the name empty.
    explicit CKESHObjectFrameworkConfiguration(const char* componentUtf8);

    uint32_t AddRef() override;
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;

    // Every getter answers KY_R_INVALID_ARGUMENTS for a null out-pointer, and
    // the unsupported ones KY_R_NOT_SUPPORTED without writing anything.
    KYRESULT GetComponent(KYSTR* pComponent) override;
    KYRESULT GetLoggingConfiguration(IKyUnknown** ppLoggingConfiguration) override;
    KYRESULT Reserved5(void* reserved) override;
    KYRESULT GetLoggingSupport(uint8_t* pLogAccessSupport) override;
    KYRESULT GetLoggingServiceId(KYUUID* pServiceId) override;
    KYRESULT GetRdfBuildNumer(uint32_t* pRdfBuildNumber) override;
    // Kind 1 (SQL Server) and 2 (SQLite) name the reporting storage; any other
    // kind is not supported.
    KYRESULT GetStorageInstanceName(uint32_t kind, KYSTR* pInstanceName) override;
    KYRESULT GetStorageSupport(uint8_t* pPersistencySupport) override;
    KYRESULT GetTransientSupport(uint8_t* pTransientSupport) override;

protected:
    ~CKESHObjectFrameworkConfiguration() override = default;

private:
    CKyString m_Component;
};
} // namespace KESH
