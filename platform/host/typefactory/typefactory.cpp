// "PIObjectTypeFactory": the faces of the host's type registry. Every instance
// that the plug-in key hands out works on the one registry of the process; the
// builders write into it, the object types, attribute and relation infos read
// it. Faces are made per request and hold plain pointers to registry records,
// which live as long as the process.
#include "host/hostplugin.h"
#include "typeregistry.h"

#include "framework/kystring.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>

namespace HostRuntime::TypeFactory
{
namespace
{
// The key under which the registrar at the end of this namespace offers CreateFactoryPlugin.
constexpr const KYCHAR* PluginKey = L"PIObjectTypeFactory";

// Relation builders and object type builders together: their constructors count up, their
// destructors count down, and LiveBuilderCount reads the sum.
std::atomic<uint32_t> s_LiveBuilders{0};

// Maps a null pointer to an empty view, since a wstring_view must not be built from null. Callers
// therefore look up a null name as the empty name.
std::wstring_view View(const KYCHAR* text)
{
    return text != nullptr ? std::wstring_view(text) : std::wstring_view();
}

// Gives the caller a new string of its own, never a pointer into a registry record. The text goes
// through c_str, so it would end at an embedded null character.
KYRESULT HandOutText(const std::wstring& text, KYSTR* out)
{
    if (out == nullptr)
        return KY_R_INVALID_POINTER;
    *out = KyCreateString(text.c_str());
    return *out != nullptr ? 0 : KY_R_OUT_OF_MEMORY;
}

// T is deduced from both arguments, so the value and the target must have exactly the same type;
// nothing is converted on the way out.
template <class T> KYRESULT HandOutValue(T value, T* out)
{
    if (out == nullptr)
        return KY_R_INVALID_POINTER;
    *out = value;
    return 0;
}

// A read that a test can refuse; reads are not recorded. Naming the call the
// first time allocates, and the faces' plain reads must not throw.
// The reads' injector, found once when the library loads.
HostSupport::CFailureInjector& s_ReadFailures = Control().Failures();

// Takes a callable instead of a name, so that the naming itself happens inside Guarded and a
// failed allocation comes back as a result code. A negative result means that the read must stop
// before touching its output.
template <class CallSite> KYRESULT EnterRead(CallSite callSite) noexcept
{
    return HostSupport::Guarded([&] { return s_ReadFailures.OnCall(callSite()); });
}

// ToUtf8 takes a pointer to terminated text, and a view need not be terminated, hence the copy
// into a wstring.
std::string Utf8(std::wstring_view text)
{
    return HostSupport::ToUtf8(std::wstring(text).c_str());
}

// Reference counting and the query rule shared by the faces: IKyUnknown and
// the face's interface, both the same pointer (one vtable per face).
template <class Interface, const KYUUID& InterfaceId> class CFace : public Interface
{
public:
    // Relaxed order is enough, because whoever adds a reference already has the face in hand and
    // nothing is read on the strength of the new count.
    uint32_t AddRef() override { return m_Count.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t Release() override
    {
        // acq_rel: the thread that drops the last reference sees what the
        // others did under theirs before the face goes.
        const uint32_t count = m_Count.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (count == 0)
        {
            // Called while the derived face is still whole. From the destructor of CFace the
            // virtual call would no longer reach the derived override.
            OnLastRelease();
            delete this;
        }
        return count;
    }
    // A match hands out a counted pointer that the caller must release; an unknown id sets the
    // output to null, so no stale pointer is left behind.
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        if (ppv == nullptr)
            return KY_R_INVALID_POINTER;
        if (KyIsEqualUUID(iid, IID_IKyUnknown) || KyIsEqualUUID(iid, InterfaceId))
        {
            *ppv = static_cast<Interface*>(this);
            AddRef();
            return 0;
        }
        *ppv = nullptr;
        return KY_R_NO_INTERFACE;
    }

    // The face with the caller's one reference.
    Interface* HandOut()
    {
        // The count starts at 0, so for a new face this makes the first reference, the one the
        // caller must release.
        AddRef();
        return this;
    }

protected:
    // Not public, so a face can be neither deleted from outside nor placed on the stack; it goes
    // only through Release.
    virtual ~CFace() = default;
    virtual void OnLastRelease() noexcept {}

private:
    // Starts at 0, not 1: either HandOut or the first CKyCompPtr adds the reference. Starting at 1
    // would leave each face with one reference that nobody drops.
    std::atomic<uint32_t> m_Count{0};
};

// A read-only snapshot array of faces.
template <class ArrayInterface> class CArrayFace final : public CFace<ArrayInterface, ArrayInterface::Id>
{
public:
    using Element = typename ArrayInterface::ElementType;

    // Takes over the pointers and with them one reference to each element, so the elements live at
    // least as long as the array.
    explicit CArrayFace(std::vector<CKyCompPtr<Element>> elements) : m_Elements(std::move(elements)) {}

    KYRESULT Count(uint32_t* count) override
    {
        // A null output is KY_R_INVALID_ARGUMENTS for the array calls, whereas the helpers above
        // answer KY_R_INVALID_POINTER.
        if (count == nullptr)
            return KY_R_INVALID_ARGUMENTS;
        *count = static_cast<uint32_t>(m_Elements.size());
        return 0;
    }
    KYRESULT ElementAt(uint32_t index, Element** element) override
    {
        // An index equal to the size is already out of range: an array of 3 accepts 0 to 2. The
        // output is left as it was in this case.
        if (element == nullptr || index >= m_Elements.size())
            return KY_R_INVALID_ARGUMENTS;
        // Adds a reference for the caller, so the element may outlive the array. An empty slot
        // gives null and KY_R_EMPTY_VALUE.
        m_Elements[index].CopyTo(element);
        return *element != nullptr ? 0 : KY_R_EMPTY_VALUE;
    }

private:
    // Const after construction, so several threads can read one array without a lock; CAnswerCache
    // relies on this when it shares relation arrays.
    const std::vector<CKyCompPtr<Element>> m_Elements;
};

// Does not check the output pointer and may throw when memory runs out, so callers test the
// pointer first and call it inside Guarded.
template <class ArrayInterface, class Element>
KYRESULT HandOutArray(std::vector<CKyCompPtr<Element>> elements, ArrayInterface** out)
{
    *out = (new CArrayFace<ArrayInterface>(std::move(elements)))->HandOut();
    return 0;
}

// A snapshot array of new faces of the types, in their order.
KYRESULT HandOutTypeArray(const std::vector<const CObjectTypeDef*>& types, PI::IObjectTypeArray** out)
{
    // These faces are made for this one array. Two calls for the same types give different
    // pointers that stand for the same records.
    std::vector<CKyCompPtr<PI::IObjectType>> faces;
    faces.reserve(types.size());
    for (const CObjectTypeDef* type : types)
        faces.push_back(CTypeRegistry::Interface(*type));
    return HandOutArray(std::move(faces), out);
}

class CAttributeInfoFace final : public CFace<PI::IAttributeInfo, PI::IID_IAttributeInfo>
{
public:
    // Keeps a reference to the record and copies nothing, so the record must outlive the face.
    explicit CAttributeInfoFace(const CAttributeDef& attribute) : m_Attribute(attribute) {}
    const CAttributeDef& Record() const noexcept { return m_Attribute; }

    KYRESULT GetName(KYSTR* name) override
    {
        return HostSupport::Guarded([&] { return HandOutText(m_Attribute.Name, name); });
    }
    KYRESULT GetId(uint32_t* id) override
    {
        // A refused read wins over a null output pointer: the refusal is returned before
        // HandOutValue looks at the pointer.
        const KYRESULT rc = EnterRead(HOST_CALL_SITE("IAttributeInfo::GetId"));
        return rc < 0 ? rc : HandOutValue(m_Attribute.Id, id);
    }
    KYRESULT GetProviderName(KYSTR* name) override
    {
        return HostSupport::Guarded([&] { return HandOutText(m_Attribute.Provider, name); });
    }
    KYRESULT GetType(PI::AttributeType* type) override
    {
        const KYRESULT rc = EnterRead(HOST_CALL_SITE("IAttributeInfo::GetType"));
        if (rc < 0)
            return rc;
        // Both relation kinds have no attribute type to report, so the record's Type field is not
        // handed out for them. GetKind still answers and lets a caller find out beforehand.
        if (m_Attribute.Kind == PI::AttributeKind::Relation ||
            m_Attribute.Kind == PI::AttributeKind::RelationUuid)
            return KY_R_NOT_SUPPORTED;
        return HandOutValue(m_Attribute.Type, type);
    }
    KYRESULT GetKind(PI::AttributeKind* kind) override { return HandOutValue(m_Attribute.Kind, kind); }

private:
    const CAttributeDef& m_Attribute;
};

// Declared ahead because CObjectTypeFace::GetBaseType calls it, while its definition has to create
// a CObjectTypeFace.
KYRESULT HandOutObjectType(const CObjectTypeDef& type, PI::IObjectType** out);

class CRelationInfoFace final : public CFace<PI::IRelationInfo, PI::IID_IRelationInfo>
{
public:
    // The face owns its copy of the side, including the list of relations. That list must not be
    // empty, because Owning takes its first entry without a check.
    explicit CRelationInfoFace(CRelationSide side) : m_Side(std::move(side)) {}
    // The result lies inside the face and is valid only while the face lives, unlike the records
    // behind the attribute and type faces.
    const CRelationSide& Record() const noexcept { return m_Side; }

    KYRESULT GetAttributeId(uint32_t* id) override
    {
        const KYRESULT rc = EnterRead(HOST_CALL_SITE("IRelationInfo::GetAttributeId"));
        if (rc < 0)
            return rc;
        // An inverse side may mirror several owning relations and has no attribute id of its own,
        // so it refuses the question. The uuid id below follows the same rule.
        return m_Side.Inverse ? KY_R_NOT_SUPPORTED : HandOutValue(Owning().Id, id);
    }
    KYRESULT GetUuidAttributeId(uint32_t* id) override
    {
        const KYRESULT rc = EnterRead(HOST_CALL_SITE("IRelationInfo::GetUuidAttributeId"));
        if (rc < 0)
            return rc;
        return m_Side.Inverse ? KY_R_NOT_SUPPORTED : HandOutValue(Owning().UuidId, id);
    }
    KYRESULT GetName(KYSTR* name) override
    {
        return HostSupport::Guarded([&] { return HandOutText(m_Side.Name, name); });
    }
    KYRESULT GetInverseName(KYSTR* name) override
    {
        // Every owning side mirrored by one inverse side has the same name.
        return HostSupport::Guarded(
            [&] { return HandOutText(m_Side.Inverse ? Owning().Name : Owning().InverseName, name); });
    }
    KYRESULT GetUuidAttributeName(KYSTR* name) override
    {
        // An inverse side answers with an empty text here, while GetUuidAttributeId refuses with
        // KY_R_NOT_SUPPORTED.
        return HostSupport::Guarded(
            [&] { return HandOutText(m_Side.Inverse ? std::wstring() : Owning().UuidName, name); });
    }
    // An inverse side is never to-one, whatever the owning relations say about themselves.
    KYRESULT IsToOne(bool* toOne) override { return HandOutValue(!m_Side.Inverse && Owning().ToOne, toOne); }
    KYRESULT IsInverse(bool* inverse) override { return HandOutValue(m_Side.Inverse, inverse); }
    KYRESULT GetTargetTypes(PI::IObjectTypeArray** types) override
    {
        if (types == nullptr)
            return KY_R_INVALID_POINTER;
        *types = nullptr;
        return HostSupport::Guarded(
            [&]
            {
                std::vector<const CObjectTypeDef*> linked;
                if (m_Side.Inverse)
                {
                    // Collects the owner of each mirrored relation once, in order of first
                    // appearance: owners A, B, A give A, B. The linear search keeps that order,
                    // which a sorted set would lose.
                    for (const CRelationDef* relation : m_Side.Relations)
                        if (std::find(linked.begin(), linked.end(), relation->Owner) == linked.end())
                            linked.push_back(relation->Owner);
                }
                else
                    linked = CTypeRegistry::Instance().Targets(Owning());
                // The types are only pointed to; the array gets new faces for them.
                return HandOutTypeArray(linked, types);
            });
    }

private:
    // For an owning side this is the relation itself. For an inverse side it is the first of those
    // mirrored, which will do only for what they all share, such as the name.
    const CRelationDef& Owning() const noexcept { return *m_Side.Relations.front(); }

    const CRelationSide m_Side;
};

// Makes a new face for each call and bypasses CAnswerCache, which keeps only owning sides.
KYRESULT HandOutRelation(CRelationSide side, PI::IRelationInfo** out)
{
    *out = (new CRelationInfoFace(std::move(side)))->HandOut();
    return 0;
}

// The registry's answers to a type's questions, made once and handed out
// counted: the same faces to every caller for as long as no type is defined
// or changed (the registry's generation). Dropped at a reset of the factory.
// Hashes a type's record with an attribute id.
struct CTypeAndId
{
    // The multiplication spreads small, neighbouring ids over the whole word before they are mixed
    // with the address; id 0 adds nothing and leaves the address hash as it is. A collision costs
    // time only, since the map still compares the full pair.
    size_t operator()(const std::pair<const CObjectTypeDef*, uint32_t>& key) const noexcept
    {
        return std::hash<const void*>{}(key.first) ^
               (static_cast<size_t>(key.second) * 0x9E3779B97F4A7C15ull);
    }
};

// One mutex guards three maps with two lifetimes. Relation arrays and attribute faces depend on
// what a type contains and go when the registry's generation moves, whereas the faces of single
// relations depend only on their own record and stay until Drop. The registry is asked for answers
// with the mutex released; only its generation is read under it.
class CAnswerCache
{
public:
    static CAnswerCache& Instance()
    {
        // Never destroyed: faces may be released while the process exits.
        static auto* cache = new CAnswerCache();
        return *cache;
    }

    // The owning relations of the type, as one array of faces.
    CKyCompPtr<PI::IRelationInfoArray> Relations(const CObjectTypeDef& type)
    {
        // The function passed here calls Relation, which locks m_Mutex itself. It works only
        // because Kept releases the lock before calling it; the mutex is not recursive.
        return Kept(m_Relations, &type,
                    [&]
                    {
                        // A type without relations gives an empty array, not null, and that is
                        // kept like any other answer.
                        const std::vector<const CRelationDef*> relations =
                            CTypeRegistry::Instance().Relations(type);
                        std::vector<CKyCompPtr<PI::IRelationInfo>> faces;
                        faces.reserve(relations.size());
                        for (const CRelationDef* relation : relations)
                            faces.push_back(Relation(*relation));
                        return CKyCompPtr<PI::IRelationInfoArray>(
                            new CArrayFace<PI::IRelationInfoArray>(std::move(faces)));
                    });
    }

    // The face of an owning relation.
    CKyCompPtr<PI::IRelationInfo> Relation(const CRelationDef& relation);

    // The face of the attribute that a type knows by the id, or null.
    CKyCompPtr<PI::IAttributeInfo> Attribute(const CObjectTypeDef& type, uint32_t id);

    // The answer kept for the key in this generation, or a new one made by make
    // outside the lock (it asks the registry) and kept when no type changed
    // meanwhile: the generation it was asked in is still the current one.
    template <class Map, class Make>
    typename Map::mapped_type Kept(Map& map, typename Map::key_type key, Make&& make)
    {
        // The lock is held for the lookup and for the storing, but not for the making in between,
        // so two threads may make an answer for the same key at once.
        std::unique_lock lock(m_Mutex);
        Refresh();
        // A kept null is an answer too: an attribute id that a type does not know is asked of the
        // registry once per generation, not at each call.
        if (auto found = map.find(key); found != map.end())
            return found->second;
        // Refresh has just brought m_Made up to date, so this is the generation in force before
        // the registry is asked.
        const uint64_t asked = m_Made;
        lock.unlock();
        typename Map::mapped_type answer = make();
        lock.lock();
        // Looks at the generation again, because a type may have been defined or changed while the
        // lock was free.
        Refresh();
        // With 7 noted before the making and the registry at 8 by now, the answer goes to this
        // caller but is not kept. When another thread has stored the key first, emplace leaves
        // that entry in place and this caller still gets the face it made.
        if (m_Made == asked)
            map.emplace(key, answer);
        return answer;
    }

    // Empties all three maps, including the relation faces that Refresh leaves alone. Only the
    // cache's own references go; a face still held elsewhere lives on.
    void Drop()
    {
        // Declared before the guard on purpose of order: locals are destroyed in reverse, so the
        // mutex is free by the time these maps release their faces.
        std::unordered_map<const CObjectTypeDef*, CKyCompPtr<PI::IRelationInfoArray>> relations;
        std::unordered_map<const CRelationDef*, CKyCompPtr<PI::IRelationInfo>> relationFaces;
        std::unordered_map<std::pair<const CObjectTypeDef*, uint32_t>, CKyCompPtr<PI::IAttributeInfo>,
                           CTypeAndId>
            attributes;
        std::lock_guard lock(m_Mutex);
        relations.swap(m_Relations);
        relationFaces.swap(m_RelationFaces);
        attributes.swap(m_Attributes);
        // Released after the lock (the locals go after the guard).
    }

private:
    // Under the lock: forgets what an earlier generation answered. m_Made is
    // the generation the kept answers were made in.
    void Refresh()
    {
        m_Generation = CTypeRegistry::Instance().Generation();
        if (m_Generation == m_Made)
            return;
        // Only the answers that depend on a type's contents are forgotten; m_RelationFaces is left
        // out because its entries depend on a single record.
        m_Relations.clear();
        m_Attributes.clear();
        m_Made = m_Generation;
    }

    // Guards all members below. Kept and Relation take it themselves, so neither may be called
    // with it held.
    std::mutex m_Mutex;
    uint64_t m_Generation = 0;
    uint64_t m_Made = 0;
    // The keys of the maps are record addresses, which works because records stay in place for the
    // life of the process.
    std::unordered_map<const CObjectTypeDef*, CKyCompPtr<PI::IRelationInfoArray>> m_Relations;
    // Relation and attribute records never change: their faces stay until a reset.
    std::unordered_map<const CRelationDef*, CKyCompPtr<PI::IRelationInfo>> m_RelationFaces;
    std::unordered_map<std::pair<const CObjectTypeDef*, uint32_t>, CKyCompPtr<PI::IAttributeInfo>, CTypeAndId>
        m_Attributes;
};

class CObjectTypeFace final : public CFace<PI::IObjectType, PI::IID_IObjectType>
{
public:
    explicit CObjectTypeFace(const CObjectTypeDef& type) : m_Type(type) {}
    const CObjectTypeDef& Record() const noexcept { return m_Type; }

    KYRESULT GetAttribute(const KYCHAR* name, PI::IAttributeInfo** info) override
    {
        // The name is resolved to an id first and the face is then fetched by that id, so lookups
        // by name and by id share one cache entry. Only the name search goes to the registry each
        // time.
        return FindAttribute(info,
                             [&]
                             {
                                 const CAttributeDef* attribute =
                                     Registry().FindAttribute(m_Type, View(name));
                                 return attribute != nullptr
                                            ? CAnswerCache::Instance().Attribute(m_Type, attribute->Id)
                                            : nullptr;
                             });
    }
    KYRESULT GetAttribute(uint32_t id, PI::IAttributeInfo** info) override
    {
        return FindAttribute(info, [&] { return CAnswerCache::Instance().Attribute(m_Type, id); });
    }
    KYRESULT GetName(KYSTR* name) override
    {
        return HostSupport::Guarded([&] { return HandOutText(m_Type.Name(), name); });
    }
    KYRESULT GetOstraObjectTypeId(uint32_t* typeId) override
    {
        const KYRESULT rc = EnterRead(HOST_CALL_SITE("IObjectType::GetOstraObjectTypeId"));
        return rc < 0 ? rc : HandOutValue(m_Type.TypeId(), typeId);
    }
    KYRESULT GetKind(PI::ObjectKind* kind) override { return HandOutValue(m_Type.Kind(), kind); }
    KYRESULT IsAbstract(bool* isAbstract) override { return HandOutValue(m_Type.IsAbstract(), isAbstract); }
    KYRESULT GetBaseType(PI::IObjectType** base) override
    {
        if (base == nullptr)
            return KY_R_INVALID_POINTER;
        *base = nullptr;
        // A type without a base is no error: the call succeeds and leaves null, so callers must
        // test the pointer and not just the result code.
        if (m_Type.Base() == nullptr)
            return 0;
        return HostSupport::Guarded([&] { return HandOutObjectType(*m_Type.Base(), base); });
    }
    KYRESULT IsKindOf(const KYCHAR* typeName, bool* result) override
    {
        if (result == nullptr)
            return KY_R_INVALID_POINTER;
        *result = false;
        // Starts at the type itself, so a type is a kind of its own name. With C based on B and B
        // on A, asking C for "A" compares C, B and A and gives true. A name that no type in the
        // chain bears gives false with a success code.
        for (const CObjectTypeDef* type = &m_Type; type != nullptr; type = type->Base())
            if (type->Name() == View(typeName))
                *result = true;
        return 0;
    }
    KYRESULT GetRelation(uint32_t relationId, PI::IRelationInfo** info) override
    {
        if (info == nullptr)
            return KY_R_INVALID_POINTER;
        *info = nullptr;
        return HostSupport::Guarded(
            [&]
            {
                const KYRESULT rc = EnterRead(HOST_CALL_SITE("IObjectType::GetRelation"));
                if (rc < 0)
                    return rc;
                // Searches by relation id and finds owning relations only; the cached face is then
                // detached, which passes its reference on to the caller.
                const CRelationDef* relation = Registry().FindRelation(m_Type, relationId);
                if (relation == nullptr)
                    return KY_R_NOT_EXISTING;
                *info = CAnswerCache::Instance().Relation(*relation).Detach();
                return KYRESULT{0};
            });
    }
    KYRESULT GetRelationByName(const KYCHAR* name, PI::IRelationInfo** info) override
    {
        if (info == nullptr)
            return KY_R_INVALID_POINTER;
        *info = nullptr;
        return HostSupport::Guarded(
            [&]
            {
                // The only lookup here that can yield an inverse side, since the id lookup and
                // GetRelations hand out owning relations. The side is moved into a new face, so
                // repeated calls return different pointers.
                std::optional<CRelationSide> side = Registry().FindRelationSide(m_Type, View(name));
                if (!side)
                    return KY_R_NOT_EXISTING;
                return HandOutRelation(std::move(*side), info);
            });
    }
    KYRESULT GetRelations(PI::IRelationInfoArray** infos) override
    {
        if (infos == nullptr)
            return KY_R_INVALID_POINTER;
        *infos = nullptr;
        return HostSupport::Guarded(
            [&]
            {
                // Comes before the cache is touched, so a refused read neither fills it nor
                // depends on what it holds.
                const KYRESULT rc = EnterRead(HOST_CALL_SITE("IObjectType::GetRelations"));
                if (rc < 0)
                    return rc;
                *infos = CAnswerCache::Instance().Relations(m_Type).Detach();
                return KYRESULT{0};
            });
    }

private:
    static CTypeRegistry& Registry() { return CTypeRegistry::Instance(); }

    // The common frame of both GetAttribute overloads: it checks and clears the output, lets a
    // test refuse the read and then runs the search. Both overloads share one call name, so a
    // refusal set for it hits either of them.
    template <class Find> KYRESULT FindAttribute(PI::IAttributeInfo** info, Find&& find)
    {
        if (info == nullptr)
            return KY_R_INVALID_POINTER;
        *info = nullptr;
        return HostSupport::Guarded(
            [&]
            {
                const KYRESULT rc = EnterRead(HOST_CALL_SITE("IObjectType::GetAttribute"));
                if (rc < 0)
                    return rc;
                *info = find().Detach();
                // The search reports an unknown attribute as a null pointer, and this turns it
                // into a result code.
                return *info != nullptr ? KYRESULT{0} : KY_R_NOT_EXISTING;
            });
    }

    const CObjectTypeDef& m_Type;
};

CKyCompPtr<PI::IRelationInfo> CAnswerCache::Relation(const CRelationDef& relation)
{
    // Unlike the answers in Kept, the face is made under the lock. That cannot block on the
    // registry, because the constructor only copies the name and the address of the relation.
    std::lock_guard lock(m_Mutex);
    // The index operator adds an empty entry for a new relation, which is filled below. Should
    // making the face throw, the empty entry stays and the next call tries again.
    CKyCompPtr<PI::IRelationInfo>& face = m_RelationFaces[&relation];
    if (!face)
        face = CKyCompPtr<PI::IRelationInfo>(
            new CRelationInfoFace(CRelationSide{relation.Name, false, {&relation}}));
    // The returned copy takes its reference before the guard lets go of the lock, so a Drop on
    // another thread cannot release the last one in between.
    return face;
}

CKyCompPtr<PI::IAttributeInfo> CAnswerCache::Attribute(const CObjectTypeDef& type, uint32_t id)
{
    // The key holds the type that was asked, so one attribute reached through two types has two
    // entries and two faces.
    return Kept(m_Attributes, std::make_pair(&type, id),
                [&]
                {
                    const CAttributeDef* attribute = CTypeRegistry::Instance().FindAttribute(type, id);
                    return attribute != nullptr
                               ? CKyCompPtr<PI::IAttributeInfo>(new CAttributeInfoFace(*attribute))
                               : nullptr;
                });
}

// Expects a checked output pointer and a surrounding Guarded, like the other hand-out helpers that
// create a face.
KYRESULT HandOutObjectType(const CObjectTypeDef& type, PI::IObjectType** out)
{
    *out = (new CObjectTypeFace(type))->HandOut();
    return 0;
}

// Definition objects: alive only while a module defines a type or relation.
class CRelationBuilderFace final : public CFace<PI::IRelationBuilder, PI::IID_IRelationBuilder>
{
public:
    // Holds a writable reference to the registry's record: what the builder adds takes effect in
    // the registry at once, with no closing step at release.
    explicit CRelationBuilderFace(CRelationDef& relation) : m_Relation(relation) { ++s_LiveBuilders; }

    KYRESULT AddTargetType(const KYCHAR* typeName) override
    {
        return HostSupport::Guarded(
            [&]
            {
                // The control is asked before the registry, so a refused call changes nothing. The
                // other builder calls and CreateObjectType keep the same order.
                const KYRESULT rc = Control().Enter("AddTargetType", Utf8(View(typeName)));
                if (rc < 0)
                    return rc;
                return CTypeRegistry::Instance().AddTargetType(m_Relation, View(typeName));
            });
    }

private:
    // Private, yet reachable: the delete in CFace::Release goes through the virtual destructor of
    // the base.
    ~CRelationBuilderFace() override { --s_LiveBuilders; }
    void OnLastRelease() noexcept override
    {
        try
        {
            // Goes to the recorder directly and not through Enter, since a release cannot be
            // refused. For owner Order and relation Lines the detail is "Order.Lines". The entry
            // is written before the destructor lowers the builder count.
            Control().Calls().Record("ReleaseRelationBuilder",
                                     Utf8(m_Relation.Owner->Name()) + "." + Utf8(m_Relation.Name));
        }
        catch (...)
        {
            // Losing a record of a release must not stop the release.
        }
    }

    CRelationDef& m_Relation;
};

class CObjectTypeBuilderFace final : public CFace<PI::IObjectTypeBuilder, PI::IID_IObjectTypeBuilder>
{
public:
    explicit CObjectTypeBuilderFace(CObjectTypeDef& type) : m_Type(type) { ++s_LiveBuilders; }

    KYRESULT GetName(KYSTR* name) override
    {
        return HostSupport::Guarded([&] { return HandOutText(m_Type.Name(), name); });
    }
    KYRESULT AddProvidedAttribute(uint32_t id, const KYCHAR* name, PI::AttributeType type,
                                  const KYCHAR* providerName) override
    {
        return HostSupport::Guarded(
            [&]
            {
                // The detail joins the arguments with commas in parameter order: id 7, name Size,
                // type code 3 and provider P give "7,Size,3,P". Tests that compare recorded
                // details depend on this format.
                const KYRESULT rc = Control().Enter("AddProvidedAttribute",
                                                    std::to_string(id) + "," + Utf8(View(name)) + "," +
                                                        TypeText(type) + "," + Utf8(View(providerName)));
                if (rc < 0)
                    return rc;
                // A provided attribute names its provider and passes no default value;
                // AddAttribute below does the reverse.
                return CTypeRegistry::Instance().AddAttribute(
                    m_Type, id, View(name), PI::AttributeKind::Provided, type, View(providerName), nullptr);
            });
    }
    KYRESULT AddAttribute(uint32_t id, const KYCHAR* name, PI::AttributeType type,
                          KYVARIANT defaultValue) override
    {
        return HostSupport::Guarded(
            [&]
            {
                // Only the type code of the default is put into the detail, not its value.
                const std::string value = defaultValue.vt == KY_VT_EMPTY
                                              ? std::string("empty")
                                              : "vt=" + std::to_string(defaultValue.vt);
                const KYRESULT rc =
                    Control().Enter("AddAttribute", std::to_string(id) + "," + Utf8(View(name)) + "," +
                                                        TypeText(type) + "," + value);
                if (rc < 0)
                    return rc;
                // The address is that of this call's own parameter and is valid only until the
                // call returns.
                return CTypeRegistry::Instance().AddAttribute(
                    m_Type, id, View(name), PI::AttributeKind::Stored, type, {}, &defaultValue);
            });
    }
    KYRESULT AddBusinessLogic(const KYCHAR* name) override
    {
        return HostSupport::Guarded(
            [&]
            {
                const KYRESULT rc = Control().Enter("AddBusinessLogic", Utf8(View(name)));
                if (rc < 0)
                    return rc;
                return CTypeRegistry::Instance().AddBusinessLogic(m_Type, View(name));
            });
    }
    KYRESULT AddRelation(uint32_t relationId, const KYCHAR* name, uint32_t uuidAttributeId,
                         const KYCHAR* uuidAttributeName, const KYCHAR* inverseName, uint32_t toOne,
                         PI::IRelationBuilder** relation) override
    {
        // Cleared before the control is asked, so that a refused or failed call also leaves null.
        if (relation != nullptr)
            *relation = nullptr;
        return HostSupport::Guarded(
            [&]
            {
                const KYRESULT rc = Control().Enter(
                    "AddRelation", std::to_string(relationId) + "," + Utf8(View(name)) + "," +
                                       std::to_string(uuidAttributeId) + "," + Utf8(View(uuidAttributeName)) +
                                       "," + Utf8(View(inverseName)) + "," + std::to_string(toOne));
                if (rc < 0)
                    return rc;
                // Checked after Enter, so that a call with a missing output still passes through
                // the control first.
                if (relation == nullptr)
                    return KY_R_INVALID_POINTER;
                // The flag arrives as a number, and only 0 and 1 are accepted. Turning away 2
                // here, before the registry is asked, means that no relation is defined for it.
                if (toOne > 1)
                    return KY_R_INVALID_ARGUMENTS;
                CRelationDef* defined = nullptr;
                const KYRESULT added = CTypeRegistry::Instance().AddRelation(
                    m_Type, relationId, View(name), uuidAttributeId, View(uuidAttributeName),
                    View(inverseName), toOne == 1, &defined);
                if (added < 0)
                    return added;
                *relation = (new CRelationBuilderFace(*defined))->HandOut();
                return KYRESULT{0};
            });
    }

private:
    ~CObjectTypeBuilderFace() override { --s_LiveBuilders; }
    void OnLastRelease() noexcept override
    {
        try
        {
            Control().Calls().Record("ReleaseObjectTypeBuilder", Utf8(m_Type.Name()));
        }
        catch (...)
        {
            // Losing a record of a release must not stop the release.
        }
    }
    // Gives the numeric code and not a name, which also works for codes outside the enumeration.
    static std::string TypeText(PI::AttributeType type)
    {
        return std::to_string(static_cast<uint32_t>(type));
    }

    CObjectTypeDef& m_Type;
};

class CObjectTypeFactoryFace final : public CFace<PI::IObjectTypeFactory, PI::IID_IObjectTypeFactory>
{
public:
    // Paired with the destructor, so the difference between Created and Destroyed is the number of
    // factory faces still alive, whether they came from the plug-in key or from CreateFactory.
    CObjectTypeFactoryFace() { Control().Lifecycle().Created++; }

    KYRESULT CreateObjectType(const KYCHAR* name, PI::ObjectKind kind, uint32_t typeId, uint32_t version,
                              const KYCHAR* baseTypeName, uint8_t abstractFlag,
                              PI::IObjectTypeBuilder** builder) override
    {
        if (builder != nullptr)
            *builder = nullptr;
        return HostSupport::Guarded(
            [&]
            {
                // Room for the longest result: "0x", eight hexadecimal digits and the terminator
                // need 11 characters.
                char id[16];
                std::snprintf(id, sizeof id, "0x%X", typeId);
                // Name Valve, kind 1, type id 4097, version 2, no base and flag 0 give
                // "Valve,1,0x1001,2,,0". The missing base leaves an empty field, and the 8-bit
                // flag is printed as a number because to_string widens it to int.
                const KYRESULT rc = Control().Enter(
                    "CreateObjectType", Utf8(View(name)) + "," + std::to_string(static_cast<uint32_t>(kind)) +
                                            "," + id + "," + std::to_string(version) + "," +
                                            Utf8(View(baseTypeName)) + "," + std::to_string(abstractFlag));
                if (rc < 0)
                    return rc;
                if (builder == nullptr)
                    return KY_R_INVALID_POINTER;
                CObjectTypeDef* defined = nullptr;
                // Any flag other than 0 makes the type abstract; toOne in AddRelation is stricter
                // and refuses values above 1.
                const KYRESULT created = CTypeRegistry::Instance().DefineType(
                    View(name), kind, typeId, version, View(baseTypeName), abstractFlag != 0, &defined);
                if (created < 0)
                    return created;
                *builder = (new CObjectTypeBuilderFace(*defined))->HandOut();
                return KYRESULT{0};
            });
    }
    KYRESULT GetObjectType(const KYCHAR* name, PI::IObjectType** type) override
    {
        if (type != nullptr)
            *type = nullptr;
        return HostSupport::Guarded(
            [&]
            {
                const KYRESULT rc =
                    Control().Enter(HOST_CALL("GetObjectType"), [&] { return Utf8(View(name)); });
                if (rc < 0)
                    return rc;
                if (type == nullptr)
                    return KY_R_INVALID_POINTER;
                const CObjectTypeDef* found = CTypeRegistry::Instance().FindType(View(name));
                if (found == nullptr)
                    return KY_R_NOT_EXISTING;
                // A new face for each call: two lookups of one type return different pointers, so
                // identity has to be judged by the record that FromInterface gives, not by the
                // pointer.
                return HandOutObjectType(*found, type);
            });
    }
    KYRESULT GetObjectTypes(PI::IObjectTypeArray** types) override
    {
        if (types != nullptr)
            *types = nullptr;
        return HostSupport::Guarded(
            [&]
            {
                const KYRESULT rc = Control().Enter(HOST_CALL("GetObjectTypes"));
                if (rc < 0)
                    return rc;
                if (types == nullptr)
                    return KY_R_INVALID_POINTER;
                // The array is a snapshot; a type defined later does not appear in it.
                return HandOutTypeArray(CTypeRegistry::Instance().Types(), types);
            });
    }

private:
    ~CObjectTypeFactoryFace() override { Control().Lifecycle().Destroyed++; }
};

KYRESULT CreateFactoryPlugin(IKyUnknown** out)
{
    if (out == nullptr)
        return KY_R_INVALID_POINTER;
    *out = nullptr;
    // Creating the face can throw, and the plug-in key's caller expects a result code.
    return HostSupport::Guarded(
        [&]
        {
            *out = (new CObjectTypeFactoryFace())->HandOut();
            return KYRESULT{0};
        });
}

// The cache goes last. Dropped before the registry's reset, it could be filled again with faces of
// the old relations, which no generation check would remove.
void ResetTypeFactory()
{
    Control().Reset();
    CTypeRegistry::Instance().Reset();
    CAnswerCache::Instance().Drop();
}

// Constructed when the library loads, which is what connects the key with its creating function
// and its reset.
const HostPluginRegistrar s_Registrar(PluginKey, &CreateFactoryPlugin, &ResetTypeFactory);
} // namespace

CKyCompPtr<PI::IObjectType> CTypeRegistry::Interface(const CObjectTypeDef& type)
{
    // The smart pointer adds the first reference to the new face, so HandOut is not used here;
    // both together would leave one reference too many.
    return CKyCompPtr<PI::IObjectType>(new CObjectTypeFace(type));
}

// The way back from a face to its record. A null pointer or an implementation other than the face
// above gives null. The record is the registry's and stays valid after the face is released.
const CObjectTypeDef* CTypeRegistry::FromInterface(PI::IObjectType* type)
{
    const auto* face = dynamic_cast<const CObjectTypeFace*>(type);
    return face != nullptr ? &face->Record() : nullptr;
}

const CAttributeDef* CTypeRegistry::FromInterface(PI::IAttributeInfo* info)
{
    const auto* face = dynamic_cast<const CAttributeInfoFace*>(info);
    return face != nullptr ? &face->Record() : nullptr;
}

// Differs from the two above: the side is stored inside the face, so the result must not be used
// after the last reference to the face is gone.
const CRelationSide* CTypeRegistry::FromInterface(PI::IRelationInfo* info)
{
    const auto* face = dynamic_cast<const CRelationInfoFace*>(info);
    return face != nullptr ? &face->Record() : nullptr;
}

HostSupport::CPluginControl& Control()
{
    // Built at the first call and not at a fixed point of loading, because s_ReadFailures binds to
    // its injector through this function while the library's globals are still being set up.
    static HostSupport::CPluginControl control("PIObjectTypeFactory");
    return control;
}

uint32_t LiveBuilderCount()
{
    return s_LiveBuilders.load();
}

// Makes a factory without going through the plug-in key; it writes into the same registry as those
// made by key.
CKyCompPtr<PI::IObjectTypeFactory> CreateFactory()
{
    return CKyCompPtr<PI::IObjectTypeFactory>(new CObjectTypeFactoryFace());
}

KYRESULT RunTypeInitializer(IKyUnknown* initializer)
{
    if (initializer == nullptr)
        return KY_R_INVALID_POINTER;
    return HostSupport::Guarded(
        [&]
        {
            CKyCompPtr<PI::IObjectTypeFactoryInitializer> typeInitializer;
            // The module hands over a plain IKyUnknown, so an object that is no type initializer
            // is turned away here with the code of its own QueryInterface.
            KYRESULT rc = initializer->QueryInterface(PI::IID_IObjectTypeFactoryInitializer,
                                                      typeInitializer.PutOutVoid());
            if (rc < 0)
                return rc;
            // Held for the length of the call. An initializer that wants the factory afterwards
            // has to take its own reference.
            const CKyCompPtr<PI::IObjectTypeFactory> factory = CreateFactory();
            // The initializer's result is returned unchanged. Types it defined before failing stay
            // in the registry, as nothing here takes them back.
            return typeInitializer->OnInitialize(factory);
        });
}
} // namespace HostRuntime::TypeFactory
