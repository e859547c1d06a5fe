// The registry is read from many host threads while a module may still be
// defining types: readers must see either the old or the new state, never a
// torn one.
#include "host/hostplugin.h"
#include "host/typefactory/typeregistry.h"

#include "framework/kycompptr.h"
#include <pi/objecttype.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace HostRuntime::TypeFactory;

namespace
{
// The root type with its global id, in a fresh registry.
void DefineRoot(PI::IObjectTypeFactory* factory)
{
    // The builder is let go when this function returns, so it does not add to the live builders
    // counted at the end of the test.
    CKyCompPtr<PI::IObjectTypeBuilder> root;
    ASSERT_EQ(0, factory->CreateObjectType(L"Root", PI::ObjectKind::BaseObject, 0, 1, L"", 1, root.PutOut()));
    ASSERT_EQ(
        0, root->AddProvidedAttribute(19, L"GlobalId", PI::AttributeType::Uuid, L"PIOstraAttributeProvider"));
}
} // namespace

TEST(TypeRegistryThreads, ReadersRunWhileTypesAreDefined)
{
    // The registry is one for the whole process. Types left by an earlier test would clash with
    // the names below and upset the counts.
    HostRuntimeResetPlugins();
    CKyCompPtr<PI::IObjectTypeFactory> factory = CreateFactory();
    // An ASSERT inside the helper returns from the helper only; this wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(DefineRoot(factory));

    constexpr int typeCount = 100;
    std::atomic<bool> done{false};
    // Readers only count their failures here; the test thread checks the sum after the join.
    std::atomic<int> failures{0};
    auto reader = [&]
    {
        // Every reader has a factory of its own, yet all of them work on the one registry.
        CKyCompPtr<PI::IObjectTypeFactory> own = CreateFactory();
        while (!done.load())
        {
            CKyCompPtr<PI::IObjectType> root;
            CKyCompPtr<PI::IAttributeInfo> globalId;
            if (own->GetObjectType(L"Root", root.PutOut()) < 0 ||
                root->GetAttribute(19u, globalId.PutOut()) < 0)
                ++failures;
            // The newest type is complete as far as a reader can see it.
            const std::vector<const CObjectTypeDef*> types = CTypeRegistry::Instance().Types();
            // Works because each new type derives from the one before it, so the last type's chain
            // takes in every type of the snapshot. With Root, Level0 and Level1 defined, the
            // snapshot has 3 types and the chain of Level1 is Level1, Level0, Root, also 3. A type
            // visible before its base or its GlobalId could be found would break this.
            const CObjectTypeDef& newest = *types.back();
            if (CTypeRegistry::Instance().FindAttribute(newest, L"GlobalId") == nullptr ||
                CTypeRegistry::Chain(newest).size() != types.size())
                ++failures;
            (void)CTypeRegistry::Instance().RelationSides(newest);
            (void)CTypeRegistry::Instance().SelfAndDerived(*types.front());
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back(reader);

    // Moves on to the newest type at the end of each turn, which makes the model one single chain.
    std::wstring base = L"Root";
    for (int i = 0; i < typeCount; ++i)
    {
        const std::wstring name = L"Level" + std::to_wstring(i);
        CKyCompPtr<PI::IObjectTypeBuilder> builder;
        ASSERT_EQ(0, factory->CreateObjectType(name.c_str(), PI::ObjectKind::Object,
                                               static_cast<uint32_t>(i + 1), 1, base.c_str(), 0,
                                               builder.PutOut()));
        KYVARIANT empty{};
        // Ids must be unique along a chain, and here all types share one. Attributes take 100 to
        // 199; relations take the pairs 1000 + 2i and 1001 + 2i, so Level99 has 1198 and 1199.
        ASSERT_EQ(0, builder->AddAttribute(static_cast<uint32_t>(100 + i), (name + L"Value").c_str(),
                                           PI::AttributeType::UInt32, empty));
        CKyCompPtr<PI::IRelationBuilder> relation;
        ASSERT_EQ(0, builder->AddRelation(static_cast<uint32_t>(1000 + 2 * i), (name + L"Up").c_str(),
                                          static_cast<uint32_t>(1001 + 2 * i), (name + L"UpId").c_str(),
                                          (name + L"Down").c_str(), 1, relation.PutOut()));
        // Each relation targets the type's own base, which is defined already, so the readers meet
        // targets that resolve.
        ASSERT_EQ(0, relation->AddTargetType(base.c_str()));
        base = name;
    }
    // Set only after the last definition, so the readers run for as long as the model grows.
    done = true;
    for (std::thread& thread : readers)
        thread.join();

    EXPECT_EQ(0, failures.load());
    const CObjectTypeDef* last = CTypeRegistry::Instance().FindType(base);
    ASSERT_NE(nullptr, last);
    // Root and the 100 levels make 101 types, while the relations along the chain are 100, since
    // Root has none.
    EXPECT_EQ(static_cast<size_t>(typeCount + 1), CTypeRegistry::Chain(*last).size());
    EXPECT_EQ(static_cast<size_t>(typeCount), CTypeRegistry::Instance().Relations(*last).size());
    // The builders went at the end of their loop turns; with the factory gone too, none may be
    // left.
    factory.Release();
    EXPECT_EQ(0u, LiveBuilderCount());
    HostRuntimeResetPlugins();
}

// Faces read while one type gains attributes and relations: once the
// definitions are done, a face held all along and a new one both answer the
// whole type, whatever they answered on the way.
TEST(TypeRegistryThreads, HeldFacesAnswerTheModelAsItStandsOnceTheDefinitionsAreDone)
{
    HostRuntimeResetPlugins();
    CKyCompPtr<PI::IObjectTypeFactory> factory = CreateFactory();
    ASSERT_NO_FATAL_FAILURE(DefineRoot(factory));
    // Stays open over the whole loop below: the type grows while readers already ask for it.
    CKyCompPtr<PI::IObjectTypeBuilder> growing;
    ASSERT_EQ(
        0, factory->CreateObjectType(L"Growing", PI::ObjectKind::Object, 1, 1, L"Root", 0, growing.PutOut()));
    // Taken before the type has any attribute or relation of its own, so a face that kept its
    // first answers would be found out at the end.
    CKyCompPtr<PI::IObjectType> held;
    ASSERT_EQ(0, factory->GetObjectType(L"Growing", held.PutOut()));

    constexpr uint32_t steps = 300;
    std::atomic<bool> done{false};
    // Results on Growing are dropped on purpose: halfway through, both found and not found are
    // right. These calls are there to run against the writer and to make the held face keep
    // answers that then go out of date.
    auto reader = [&](uint32_t offset)
    {
        for (uint32_t round = 0; !done.load(); ++round)
        {
            CKyCompPtr<PI::IRelationInfoArray> relations;
            (void)held->GetRelations(relations.PutOut());
            // Walks the ids 100 to 399 round and round, asking for many before they exist. With
            // offset 14, round 290 asks for 100 + 304 % 300 = 104.
            CKyCompPtr<PI::IAttributeInfo> attribute;
            (void)held->GetAttribute(100 + (round + offset) % steps, attribute.PutOut());
            CKyCompPtr<PI::IObjectType> root;
            CKyCompPtr<PI::IAttributeInfo> globalId;
            if (factory->GetObjectType(L"Root", root.PutOut()) >= 0)
                (void)root->GetAttribute(19u, globalId.PutOut());
        }
    };
    std::vector<std::thread> readers;
    // The offsets 0, 7, 14 and 21 set the readers apart, so they tend to ask for different ids at
    // a time.
    for (uint32_t i = 0; i < 4; ++i)
        readers.emplace_back(reader, i * 7);
    for (uint32_t i = 0; i < steps; ++i)
    {
        KYVARIANT empty{};
        const std::wstring name = L"Value" + std::to_wstring(i);
        ASSERT_EQ(0, growing->AddAttribute(100 + i, name.c_str(), PI::AttributeType::UInt32, empty));
        CKyCompPtr<PI::IRelationBuilder> relation;
        // The relation ids run from 1000 to 1599, clear of the attribute ids, which end at 399.
        ASSERT_EQ(0, growing->AddRelation(1000 + 2 * i, (name + L"Up").c_str(), 1001 + 2 * i,
                                          (name + L"UpId").c_str(), (name + L"Down").c_str(), 1,
                                          relation.PutOut()));
        ASSERT_EQ(0, relation->AddTargetType(L"Root"));
    }
    done = true;
    for (std::thread& thread : readers)
        thread.join();

    // Asked for only after the join, to compare a face without a past with the one held all along.
    CKyCompPtr<PI::IObjectType> fresh;
    ASSERT_EQ(0, factory->GetObjectType(L"Growing", fresh.PutOut()));
    for (PI::IObjectType* face : {held.Get(), fresh.Get()})
    {
        CKyCompPtr<PI::IRelationInfoArray> relations;
        uint32_t count = 0;
        ASSERT_EQ(0, face->GetRelations(relations.PutOut()));
        ASSERT_EQ(0, relations->Count(&count));
        // Root has no relations, so only the 300 added above count.
        EXPECT_EQ(steps, count);
        // Summed up so that a failure gives one line and not up to 300.
        uint32_t missing = 0;
        for (uint32_t i = 0; i < steps; ++i)
        {
            CKyCompPtr<PI::IAttributeInfo> attribute;
            if (face->GetAttribute(100 + i, attribute.PutOut()) < 0)
                ++missing;
        }
        EXPECT_EQ(0u, missing);
    }
    // The builder must go before the count below, and the faces are let go before the registry
    // they came from is reset.
    growing.Release();
    held.Release();
    fresh.Release();
    factory.Release();
    EXPECT_EQ(0u, LiveBuilderCount());
    HostRuntimeResetPlugins();
}
