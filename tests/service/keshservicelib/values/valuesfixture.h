// What the value suites share: a fresh host with the module's own object model
// defined by its initializer, a service whose private operations a test calls
// through KESH::CKESHServiceTestAccess, the store of the reporting instance with
// its HmiRuntime object, and helpers to build the values a client sends.
//
//   class MyTest : public ValuesTest::CValuesTest {};
//   TEST_F(MyTest, X) { StartStore(); auto tx = Begin(); ... Service().SetRelation(tx, ...); }
//
// The store's replies come inside the calls (a suite with threads may choose
// another mode); every core-library handle a test makes is destroyed again by
// its end.
#pragma once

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
#include "support/hostfixture.h"
#include "support/tracecapture.h"
#include <kycore/kycore_testing.h>
#include <pi/objectframework.h>
#include <pi/objecttype.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace KESH
{
// The service's private state and operations, for tests only.
class CKESHServiceTestAccess
{
public:
    explicit CKESHServiceTestAccess(CKESHService& service) : m_Service(service) {}

    void SetTransactionManager(PI::ITransactionManager* manager)
    {
        std::lock_guard lock(m_Service.m_ServiceMutex);
        m_Service.m_TransactionManager = manager;
    }
    void SetRuntimeId(const CKyUUID& id)
    {
        std::lock_guard lock(m_Service.m_ServiceMutex);
        m_Service.m_RuntimeId = id;
    }
    void SetInitialized(bool ready) { m_Service.m_Initialized.store(ready, std::memory_order_release); }
    void SetFileTransferSource(PI::IFileTransferSource* source)
    {
        std::lock_guard lock(m_Service.m_ServiceMutex);
        m_Service.m_FileTransferSource = source;
    }

    // Validation.
    KYRESULT AttributeValidation(PI::IObjectType* type, uint32_t attributeId, const CKyVariant& value)
    {
        return m_Service.AttributeValidation(CKyCompPtr<PI::IObjectType>(type), attributeId, value);
    }
    bool ValidateVarType(uint16_t varType, uint32_t expected, bool warn, const CKyString& message)
    {
        return m_Service.ValidateVarType(varType, expected, warn, message);
    }
    bool IsMandatoryStringEmpty(const CKyVariant& value, uint32_t attributeId)
    {
        return m_Service.IsMandatoryStringEmpty(value, attributeId);
    }

    // Writing.
    KYRESULT AdjustAttributeType(CKyVariant& value, uint32_t attributeType)
    {
        return m_Service.AdjustAttributeType(value, attributeType);
    }
    KYRESULT SetAttribute(PI::ITransactionObject* object, uint32_t attributeId, const CKyVariant& value)
    {
        return m_Service.SetAttribute(object, attributeId, value);
    }
    KYRESULT SetRelation(PI::ITransaction* transaction, PI::ITransactionObject* object, uint32_t relationId,
                         const CKyVariant& value)
    {
        return m_Service.SetRelation(transaction, object, relationId, value);
    }
    KYRESULT DecodeLinkedObjectIds(const CKyVariant& value, std::vector<CKyREF>& refs,
                                   std::vector<CKyUUID>& uuids)
    {
        return m_Service.DecodeLinkedObjectIds(value, refs, uuids);
    }

    // Routing and creation.
    KYRESULT SetAttributesAndRelations(PI::ITransaction* transaction, PI::ITransactionObject* object,
                                       uint32_t attributeId, const CKyVariant& value)
    {
        return m_Service.SetAttributesAndRelations(transaction, object, attributeId, value);
    }
    KYRESULT SetAttributesAndRelations(PI::ITransaction* transaction, PI::ITransactionObject* object,
                                       IKyMapStringToVariant* map)
    {
        return m_Service.SetAttributesAndRelations(transaction, object, map);
    }
    bool SkipAttribute(uint32_t attributeId, const CKyVariant& value)
    {
        return m_Service.SkipAttribute(attributeId, value);
    }
    KYRESULT GetIsRelation(PI::ITransactionObject* object, uint32_t& attributeId, bool& isRelation)
    {
        return m_Service.GetIsRelation(object, attributeId, isRelation);
    }
    KYRESULT CreateObjectsFromIkyArrayIUnknown(IKyArrayIUnknown* maps)
    {
        return m_Service.CreateObjectsFromIkyArrayIUnknown(maps);
    }
    KYRESULT CreateObjectFromIKyUnknown(PI::ITransaction* transaction, IKyUnknown* element)
    {
        return m_Service.CreateObjectFromIKyUnknown(transaction, element);
    }

    // Transactions.
    KYRESULT BeginTransaction(PI::ITransaction** transaction)
    {
        return m_Service.BeginTransaction(transaction);
    }
    KYRESULT CommitTransaction(PI::ITransaction* transaction)
    {
        return m_Service.CommitTransaction(transaction);
    }
    KYRESULT RollbackTransaction(PI::ITransaction* transaction)
    {
        return m_Service.RollbackTransaction(transaction);
    }

    // Files.
    KYRESULT UploadFile(const CKyString& source, CKyString& fileId)
    {
        CKyString copy(source.c_str());
        return m_Service.UploadFile(copy.GetHandle(), fileId);
    }
    KYRESULT GetSourceFilePathFromTemplate(PI::IObject* reportTemplate, CKyString& path)
    {
        return m_Service.GetSourceFilePathFromTemplate(reportTemplate, path);
    }

private:
    CKESHService& m_Service;
};
} // namespace KESH

namespace ValuesTest
{
namespace Testing = HostRuntime::ObjectFrameworkTesting;

inline constexpr const KYCHAR* kInstance = L"StorageManager_Reporting_Sqlite";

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

class CValuesTest : public KyTest::FreshHostTest
{
protected:
    void SetUp() override
    {
        FreshHostTest::SetUp();
        m_Trace.emplace();
        m_Trace->SetLevel("KESH", "KESHService", 7);
        CKyCompPtr<IKyUnknown> initializer;
        ASSERT_EQ(0, CObjectTypeFactoryInitializerImpl::CreateComponent(
                         CLSID_ObjectTypeFactoryInitializerImpl, IID_IKyUnknown, nullptr,
                         initializer.PutOutVoid()));
        ASSERT_EQ(0, HostRuntime::TypeFactory::RunTypeInitializer(initializer));
        Testing::Control().Replies().SetMode(HostSupport::EReplyMode::Inline);
        m_Service = new KESH::CKESHService();
        m_Access.emplace(*m_Service);
    }

    void TearDown() override
    {
        m_Access.reset();
        m_Service = nullptr;
        m_Manager = nullptr;
        Testing::Control().Replies().Reset();
        Testing::Reset();
        FreshHostTest::TearDown();
        m_Trace.reset();
        EXPECT_TRUE(m_Handles.Balanced()) << m_Handles.DeltaText();
    }

    KESH::CKESHServiceTestAccess& Service() { return *m_Access; }
    KESH::CKESHService& ServiceObject() { return *m_Service; }
    TraceCapture& Trace() { return *m_Trace; }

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
        ASSERT_EQ(0, Testing::Seed(kInstance, {{L"HmiRuntime", kRuntimeId, {}, {}}}));
        ASSERT_EQ(0, Testing::OpenTransactionManager(kInstance, m_Manager.PutOut()));
        Service().SetTransactionManager(m_Manager);
        Service().SetRuntimeId(kRuntimeId);
        Service().SetInitialized(true);
    }

    // Committed objects, below the HmiRuntime object, with their attributes.
    void Seed(std::vector<Testing::CSeedObject> objects)
    {
        for (Testing::CSeedObject& object : objects)
            if (CKyUUID(object.Parent).IsNull())
                object.Parent = kRuntimeId;
        ASSERT_EQ(0, Testing::Seed(kInstance, objects));
    }

    // Transactions through the service's own begin, commit and rollback.
    CKyCompPtr<PI::ITransaction> Begin()
    {
        CKyCompPtr<PI::ITransaction> transaction;
        EXPECT_EQ(0, Service().BeginTransaction(transaction.PutOut()));
        return transaction;
    }
    KYRESULT Commit(PI::ITransaction* transaction) { return Service().CommitTransaction(transaction); }
    KYRESULT Rollback(PI::ITransaction* transaction) { return Service().RollbackTransaction(transaction); }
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

private:
    KyLiveHandleCheck m_Handles;
    std::optional<TraceCapture> m_Trace;
    CKyCompPtr<KESH::CKESHService> m_Service;
    std::optional<KESH::CKESHServiceTestAccess> m_Access;
};
} // namespace ValuesTest
