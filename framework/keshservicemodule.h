// The module frame: the module object that creates and keeps one instance per
// served class id, the scope lock over its critical section, and the three
// entry points the host calls.
//
// Calling order of the host: load (module object built, map empty, section
// initialised), KyInitModule, any number of KyCreateInstanceModule calls from
// any threads, KyExitModule once after the last of them has returned, unload.
#pragma once

#include "framework/kycompptr.h"
#include "framework/kyuuid.h"
#include "kycore/kyresult.h"
#include <kycore/kycore.h>
#include <kycore/kyunknown.h>

#include <cstddef>
#include <map>
#include <vector>

#define KESH_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

KESH_MODULE_EXPORT KYRESULT KyInitModule();
KESH_MODULE_EXPORT KYRESULT KyCreateInstanceModule(const KYUUID& clsid, IKyUnknown* outer, const KYUUID& iid,
                                                   KYSTR name, void** out);
KESH_MODULE_EXPORT KYRESULT KyExitModule();

// Holds a core-library critical section for the lifetime of the scope, also
// when an exception leaves it.
class CKyCriticalSectionLock
{
public:
    explicit CKyCriticalSectionLock(KYCRITICAL_SECTION& section) noexcept : m_Section(section)
    {
        KyEnterCriticalSection(&m_Section);
    }
    ~CKyCriticalSectionLock() { KyLeaveCriticalSection(&m_Section); }
    CKyCriticalSectionLock(const CKyCriticalSectionLock&) = delete;
    CKyCriticalSectionLock& operator=(const CKyCriticalSectionLock&) = delete;

private:
    KYCRITICAL_SECTION& m_Section;
};

namespace KESH
{
// A class factory: builds the object, stores the class id and a copy of the
// name, and answers the asked interface with the receiver's one reference.
using KyClassFactory = KYRESULT (*)(const KYUUID& classId, const KYUUID& iid, KYSTR name, void** out);

struct KyServedClass
{
    KYUUID ClassId;
    KyClassFactory Factory;
};

// The module's class table, defined by the service layer: the classes the
// module serves, compared in the order given.
std::vector<KyServedClass> KyModuleServedClasses();

class CKESHServiceModule
{
public:
    // Serves the classes of the module's class table.
    CKESHServiceModule();
    // Serves the given classes, compared in the given order.
    explicit CKESHServiceModule(std::vector<KyServedClass> classes);
    CKESHServiceModule(const CKESHServiceModule&) = delete;
    CKESHServiceModule& operator=(const CKESHServiceModule&) = delete;
    virtual ~CKESHServiceModule();

    // Reserved for the host's component framework; nothing calls them.
    virtual KYRESULT Reserved1();
    virtual KYRESULT Reserved2();

    // The asked interface of the one instance kept for the class id; the
    // instance is created at the first request. Aggregation is not supported.
    virtual KYRESULT CreateInstance(const KYUUID& classId, IKyUnknown* outer, const KYUUID& iid, KYSTR name,
                                    void** out);

    // Drops the references the map keeps; an instance the host still holds
    // lives on until the host releases it.
    void ReleaseInstances();

    size_t KeptInstanceCount();

private:
    // Key order of CKyUUID: the 32-bit part, the two 16-bit parts, then the
    // eight bytes, all unsigned.
    using ClassMap = std::map<CKyUUID, CKyCompPtr<IKyUnknown>>;

    KYRESULT CreateServedInstance(const KyServedClass& served, const KYUUID& classId, const KYUUID& iid,
                                  KYSTR name, void** out);

    ClassMap m_ClassMap;
    KYCRITICAL_SECTION m_CriticalSection{};
    std::vector<KyServedClass> m_Classes;
};

// The module's one module object, built when the module is loaded.
CKESHServiceModule& KyServiceModule();
} // namespace KESH
