// The module's class table: which class id makes which component.
#include "framework/keshservicemodule.h"
#include "objectmodel/objecttypefactoryinitializerimpl.h"
#include "service/keshservicelib/keshservice.h"

namespace KESH
{
// Compared in this order: the service first, then the initializer.
std::vector<KyServedClass> KyModuleServedClasses()
{
    return {
        {CLSID_KESHService, &CKESHService::CreateComponent},
        {CLSID_ObjectTypeFactoryInitializerImpl, &CObjectTypeFactoryInitializerImpl::CreateComponent},
    };
}
} // namespace KESH
