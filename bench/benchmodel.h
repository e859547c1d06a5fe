// The type model and the transaction reply the store benchmarks share.
// Each benchmark defines BenchModel::Fail, which names the program.
#pragma once

#include "host/typefactory/typeregistry.h"

#include "framework/kycompptr.h"
#include "framework/kyuuid.h"
#include "framework/kyvariant.h"
#include <pi/objectframework.h>
#include <pi/objecttype.h>

#include <cstdint>
#include <string>

namespace BenchModel
{
constexpr uint32_t kFirstAttribute = 30;
constexpr uint32_t kAttributes = 5;
const CKyUUID kRuntime{1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

inline CKyUUID Id(uint32_t n)
{
    return CKyUUID(n, 0xBE, 0xCE, {1, 2, 3, 4, 5, 6, 7, 8});
}

// Reports the failure and ends the program.
void Fail(const char* what);

// Root with the framework's own attributes, Runtime at the top of the tree,
// and the concrete Alpha and Beta below the abstract Item, which has five
// stored attributes (texts and numbers) and the Parent relation.
inline void DefineTypes()
{
    static bool defined = false;
    if (defined)
        return;
    defined = true;
    CKyCompPtr<PI::IObjectTypeFactory> factory = HostRuntime::TypeFactory::CreateFactory();
    auto define =
        [&](const wchar_t* name, PI::ObjectKind kind, uint32_t typeId, const wchar_t* base, bool isAbstract)
    {
        CKyCompPtr<PI::IObjectTypeBuilder> builder;
        if (factory->CreateObjectType(name, kind, typeId, 1, base, isAbstract ? 1 : 0, builder.PutOut()) < 0)
            Fail("a type was refused");
        return builder;
    };
    {
        auto root = define(L"Root", PI::ObjectKind::BaseObject, 0, L"", true);
        root->AddProvidedAttribute(13, L"Ref", PI::AttributeType::Ref, L"PIOstraAttributeProvider");
        root->AddProvidedAttribute(19, L"GlobalId", PI::AttributeType::Uuid, L"PIOstraAttributeProvider");
    }
    define(L"Runtime", PI::ObjectKind::System, 0, L"Root", false);
    {
        auto item = define(L"Item", PI::ObjectKind::Object, 0, L"Root", true);
        KYVARIANT empty;
        KyVariantInit(&empty);
        for (uint32_t n = 0; n < kAttributes; ++n)
        {
            const std::wstring name = L"Value" + std::to_wstring(n);
            item->AddAttribute(kFirstAttribute + n, name.c_str(),
                               n % 2 == 0 ? PI::AttributeType::String : PI::AttributeType::UInt32, empty);
        }
        CKyCompPtr<PI::IRelationBuilder> parent;
        if (item->AddRelation(6, L"Parent", 21, L"ParentGlobalId", L"Children", 1, parent.PutOut()) < 0)
            Fail("the Parent relation was refused");
        parent->AddTargetType(L"Runtime");
    }
    define(L"Alpha", PI::ObjectKind::Object, 0x100, L"Item", false);
    define(L"Beta", PI::ObjectKind::Object, 0x200, L"Item", false);
}

class CReply final : public PI::ITransactionReply
{
public:
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    KYRESULT QueryInterface(const KYUUID&, void** ppv) override
    {
        *ppv = this;
        return 0;
    }
    KYRESULT OnBegin(KYRESULT result, PI::ITransaction* transaction) override
    {
        Result = result;
        Transaction = transaction;
        return 0;
    }
    KYRESULT OnCommit(KYRESULT result, IKyUnknown*) override
    {
        Result = result;
        return 0;
    }
    KYRESULT OnRollback(KYRESULT result, IKyUnknown*) override
    {
        Result = result;
        return 0;
    }
    KYRESULT Result = 1;
    CKyCompPtr<PI::ITransaction> Transaction;
};
} // namespace BenchModel
