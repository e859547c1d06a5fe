// What the value suites share: a fresh host with the module's own object model
// defined by its initializer, a service whose private operations a test calls
// through KESH::CKESHServiceTestAccess, the store of the reporting instance with
// its HmiRuntime object, and helpers to build the values a client sends.
//
//   class MyTest : public ValuesTest::CValuesTest {};
//   TEST_F(MyTest, X) { StartStore(); auto tx = Begin(); ... Access::SetRelation(Service(), tx, ...); }
//
// The store's replies come inside the calls (a suite with threads may choose
// another mode); every core-library handle a test makes is destroyed again by
// its end.
#pragma once

#include "host/filetransfer/filetransfer.h"
#include "host/objectframework/objectframework_testing.h"
#include "host/typefactory/typeregistry.h"

#include "framework/kyarray.h"
#include "framework/kycompptr.h"
#include "framework/kymap.h"
#include "framework/kystring.h"
#include "framework/kyuuid.h"
#include "framework/kyvariant.h"
#include "objectmodel/objectmodel.h"
#include "objectmodel/objecttypefactoryinitializerimpl.h"
#include "service/keshservicelib/keshservice.h"
#include "support/servicefixture.h"
#include "support/servicetestaccess.h"
#include "support/tracecapture.h"
#include <kycore/kycore_testing.h>
#include <pi/objectframework.h>
#include <pi/objecttype.h>
#include <veld/veldfoundation.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ValuesTest
{
namespace Testing = HostRuntime::ObjectFrameworkTesting;

inline CKyUUID Id(uint32_t n)
{
    return CKyUUID(n, 0x4B1D, 0x4E5A, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
}
inline const CKyUUID kRuntimeId = Id(1);

// ---- values a client may send -------------------------------------------------

inline CKyVariant Str(const wchar_t* text)
{
    return CKyVariant(text);
}
inline CKyVariant U32(uint32_t value)
{
    return CKyVariant::FromUInt32(value);
}
inline CKyVariant Uuid(const CKyUUID& id)
{
    return CKyVariant::FromUUID(id);
}
inline CKyVariant Ref(const wchar_t* text)
{
    return CKyVariant::FromREF(CKyREF::FromString(text));
}
inline CKyVariant Blob(std::string_view bytes)
{
    return CKyVariant::FromBlob(CKyBlob(bytes.data(), bytes.size()));
}
// A KY_VT_UUID value with no UUID behind it.
inline CKyVariant UuidWithoutHandle()
{
    KYVARIANT raw;
    KyVariantInit(&raw);
    raw.vt = KY_VT_UUID;
    raw.uuidVal = nullptr;
    CKyVariant value;
    value.Attach(raw);
    return value;
}
// A value held by reference: the variant points at storage the caller keeps.
inline CKyVariant ByRef(uint16_t type, void* target)
{
    KYVARIANT raw;
    KyVariantInit(&raw);
    raw.vt = static_cast<uint16_t>(type | KY_VT_BYREF);
    raw.byref = target;
    CKyVariant value;
    value.Attach(raw);
    return value;
}
// A KY_VT_VARIANT value holding the inner value.
inline CKyVariant Nested(const CKyVariant& inner)
{
    auto* held = static_cast<KYVARIANT*>(std::malloc(sizeof(KYVARIANT)));
    KyVariantInit(held);
    KyVariantCopy(held, inner.Ptr());
    KYVARIANT raw;
    KyVariantInit(&raw);
    raw.vt = KY_VT_VARIANT;
    raw.pvarVal = held;
    CKyVariant value;
    value.Attach(raw);
    return value;
}
inline CKyVariant Unknown(IKyUnknown* object)
{
    return CKyVariant::FromUnknown(object);
}

// An attribute map as the host hands it over.
inline CKyCompPtr<IKyMapStringToVariant> Map(std::vector<std::pair<const wchar_t*, CKyVariant>> entries)
{
    CKyMapStringToVariant map;
    for (auto& [key, value] : entries)
        map.SetAt(CKyString(key), value);
    CKyCompPtr<IKyMapStringToVariant> snapshot;
    EXPECT_EQ(0, map.CreateEnum(snapshot.PutOut()));
    return snapshot;
}
inline CKyCompPtr<IKyArrayIUnknown> Maps(const std::vector<CKyCompPtr<IKyMapStringToVariant>>& maps)
{
    CKyCompPtr<IKyArrayIUnknown> array;
    CreateArrayIUnknown(maps, array.PutOut());
    return array;
}

// Arrays of texts, REFs and UUIDs, as the frame builds them.
inline CKyCompPtr<IKyArrayString> Texts(std::initializer_list<const wchar_t*> texts)
{
    CKyCompPtr<KyInternal::CKyArrayInterfaceImpl<IKyArrayString>> array(
        new KyInternal::CKyArrayInterfaceImpl<IKyArrayString>());
    for (const wchar_t* text : texts)
        array->Append(CKyString(text));
    return CKyCompPtr<IKyArrayString>(array.Get());
}
inline CKyCompPtr<IKyArrayREF> Refs(std::initializer_list<const wchar_t*> refs)
{
    CKyCompPtr<KyInternal::CKyArrayInterfaceImpl<IKyArrayREF>> array(
        new KyInternal::CKyArrayInterfaceImpl<IKyArrayREF>());
    for (const wchar_t* text : refs)
        array->Append(CKyREF::FromString(text));
    return CKyCompPtr<IKyArrayREF>(array.Get());
}
inline CKyCompPtr<IKyArrayUUID> Uuids(std::initializer_list<CKyUUID> ids)
{
    CKyCompPtr<KyInternal::CKyArrayInterfaceImpl<IKyArrayUUID>> array(
        new KyInternal::CKyArrayInterfaceImpl<IKyArrayUUID>());
    for (const CKyUUID& id : ids)
        array->Append(id);
    return CKyCompPtr<IKyArrayUUID>(array.Get());
}
inline CKyCompPtr<IKyArrayVariant> Variants(const std::vector<CKyVariant>& values)
{
    CKyCompPtr<IKyArrayVariant> array;
    EXPECT_EQ(0, CKyArrayVariant::Create(values, array.PutOut()));
    return array;
}

// The text of a call-failed line up to its error formatter: "Call <call>
// returned Error. ResultCode: 0x8000000X".
inline std::string CallFailed(const std::string& call, KYRESULT rc)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", static_cast<uint32_t>(rc));
    return "Call " + call + " returned Error. ResultCode: " + code;
}

class CValuesTest : public KyTest::ServiceTest
{
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        Trace().SetLevel("KESH", "KESHService", 7);
        Testing::Control().Replies().SetMode(HostSupport::EReplyMode::Inline);
    }

    void TearDown() override
    {
        if (m_FileTransfer)
        {
            Access::SetFileTransferSource(Service(), nullptr);
            EXPECT_EQ(0, m_FileTransfer->Deactivate());
            m_FileTransfer = nullptr;
        }
        m_Manager = nullptr;
        ServiceTest::TearDown();
        EXPECT_TRUE(m_Handles.Balanced()) << m_Handles.DeltaText();
    }

    CKyCompPtr<PI::IObjectType> Type(const wchar_t* name)
    {
        CKyCompPtr<PI::IObjectType> type;
        EXPECT_EQ(0, HostRuntime::TypeFactory::CreateFactory()->GetObjectType(name, type.PutOut()))
            << CKyString(name).ToUtf8();
        return type;
    }

    // The store of the reporting instance with its HmiRuntime object, handed
    // to the service, which is then ready.
    void StartStore()
    {
        MakeReadyWithoutStartup(kRuntimeId);
        m_Manager = Access::TransactionManager(Service());
        ASSERT_TRUE(m_Manager);
    }

    // The file transfer source, created by its key, activated, initialised and
    // handed to the service, as the start-up does.
    void StartFileTransfer()
    {
        CKyCompPtr<IKyUnknown> plugin;
        ASSERT_EQ(0, CreateMainPluginByKey(HostRuntime::CN_FileTransferSource, plugin.PutOut()));
        ASSERT_EQ(0, plugin.QueryInterface(PI::IID_IFileTransferSource, m_FileTransfer));
        ASSERT_EQ(0, m_FileTransfer->Activate());
        ASSERT_EQ(0, m_FileTransfer->Initialize(nullptr));
        Access::SetFileTransferSource(Service(), m_FileTransfer);
    }
    HostSupport::CPluginControl& FileTransfer() { return HostRuntime::CFileTransferSource::Control(); }

    // Committed objects, below the HmiRuntime object, with their attributes.
    void SeedBelowRuntime(std::vector<Testing::CSeedObject> objects)
    {
        for (Testing::CSeedObject& object : objects)
            if (CKyUUID(object.Parent).IsNull())
                object.Parent = kRuntimeId;
        ASSERT_EQ(0, Seed(objects));
    }

    // Transactions through the service's own begin, commit and rollback.
    CKyCompPtr<PI::ITransaction> Begin()
    {
        CKyCompPtr<PI::ITransaction> transaction;
        EXPECT_EQ(0, Access::BeginTransaction(Service(), transaction.PutOut()));
        return transaction;
    }
    KYRESULT Commit(PI::ITransaction* transaction)
    {
        return Access::CommitTransaction(Service(), transaction);
    }
    KYRESULT Rollback(PI::ITransaction* transaction)
    {
        return Access::RollbackTransaction(Service(), transaction);
    }
    CKyCompPtr<PI::ITransactionObject> Get(PI::ITransaction* transaction, const CKyUUID& id)
    {
        CKyCompPtr<PI::ITransactionObject> object;
        EXPECT_EQ(0, transaction->Get(id, object.PutOut()));
        return object;
    }
    CKyCompPtr<PI::ITransactionObject> Create(PI::ITransaction* transaction, const wchar_t* typeName,
                                              const CKyUUID& id)
    {
        CKyCompPtr<PI::ITransactionObject> runtime = Get(transaction, kRuntimeId);
        CKyCompPtr<PI::ITransactionObject> object;
        EXPECT_EQ(0, transaction->Create(id, typeName, runtime, object.PutOut()))
            << CKyString(typeName).ToUtf8();
        return object;
    }

    // The committed model.
    CKyCompPtr<PI::IObject> Committed(const CKyUUID& id, KYRESULT* result = nullptr)
    {
        CKyCompPtr<PI::IObjectModel> model;
        EXPECT_EQ(0, m_Manager->GetModel(model.PutOut()));
        CKyCompPtr<PI::IObject> object;
        const KYRESULT rc = model->Get(id, object.PutOut());
        if (result != nullptr)
            *result = rc;
        else
            EXPECT_EQ(0, rc);
        return object;
    }
    std::vector<CKyUUID> OfType(const wchar_t* typeName)
    {
        CKyCompPtr<PI::IObjectModel> model;
        EXPECT_EQ(0, m_Manager->GetModel(model.PutOut()));
        CKyCompPtr<PI::IObjectArray> objects;
        std::vector<CKyUUID> ids;
        if (model->Get(typeName, objects.PutOut()) < 0)
            return ids;
        for (CKyCompPtr<PI::IObject> object : CKyArrayRange<PI::IObjectArray>(objects))
        {
            KYUUID id{};
            object->GetUuid(&id);
            ids.push_back(id);
        }
        return ids;
    }
    // The global ids the committed object links under the relation name, in order.
    std::vector<CKyUUID> Linked(PI::IObject* object, const wchar_t* relationName)
    {
        std::vector<CKyUUID> ids;
        CKyCompPtr<PI::ILinkAccess> links;
        EXPECT_EQ(0, object->GetLinkAccess(links.PutOut()));
        CKyCompPtr<PI::ILinkedObjectCollection> linked;
        EXPECT_EQ(0, links->GetLinkedObjects(relationName, linked.PutOut()));
        uint32_t count = 0;
        EXPECT_EQ(0, linked->Count(&count));
        for (uint32_t i = 0; i < count; ++i)
        {
            CKyCompPtr<PI::IObject> element;
            EXPECT_EQ(0, linked->ElementAt(i, element.PutOut()));
            KYUUID id{};
            element->GetUuid(&id);
            ids.push_back(id);
        }
        return ids;
    }
    // The ids a transaction object's relation links right now, in order.
    std::vector<CKyUUID> Linked(PI::ITransactionObject* object, uint32_t relationId)
    {
        std::vector<CKyUUID> ids;
        CKyCompPtr<PI::IObjectType> type;
        EXPECT_EQ(0, object->GetObjectType(type.PutOut()));
        CKyCompPtr<PI::IRelationInfo> relation;
        EXPECT_EQ(0, type->GetRelation(relationId, relation.PutOut()));
        CKyCompPtr<PI::ILinkAccess> links;
        EXPECT_EQ(0, object->GetLinkAccess(links.PutOut()));
        CKyCompPtr<PI::ILinkCollection> collection;
        EXPECT_EQ(0, links->GetLinkedObjects(relation, collection.PutOut()));
        uint32_t count = 0;
        EXPECT_EQ(0, collection->Count(&count));
        for (uint32_t i = 0; i < count; ++i)
        {
            CKyCompPtr<PI::ITransactionObject> element;
            EXPECT_EQ(0, collection->ElementAt(i, element.PutOut()));
            KYUUID id{};
            element->GetUuid(&id);
            ids.push_back(id);
        }
        return ids;
    }
    template <class Object> CKyVariant Read(Object* object, uint32_t attributeId, KYRESULT* result = nullptr)
    {
        CKyCompPtr<PI::IAttributeAccess> access;
        EXPECT_EQ(0, object->GetAttributeAccess(access.PutOut()));
        CKyVariant value;
        const KYRESULT rc = access->GetAttribute(attributeId, value.PutOut());
        if (result != nullptr)
            *result = rc;
        else
            EXPECT_EQ(0, rc);
        return value;
    }
    template <class Object> std::wstring ReadText(Object* object, uint32_t attributeId)
    {
        return std::wstring(CKyString(Read(object, attributeId).Get()).View());
    }

    // Rendered lines of the service engine at this level or below (errors 2,
    // warnings 3), in write order.
    std::vector<std::string> LinesUpTo(uint32_t level)
    {
        std::vector<std::string> texts;
        for (const TraceCapture::Line& line : Trace().Lines("KESH", "KESHService"))
            if (line.Level() <= level)
                texts.push_back(line.Text);
        return texts;
    }

    CKyCompPtr<PI::ITransactionManager> m_Manager;
    CKyCompPtr<PI::IFileTransferSource> m_FileTransfer;

private:
    KyLiveHandleCheck m_Handles;
};
} // namespace ValuesTest
