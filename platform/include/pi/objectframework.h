// The host's object framework: a transactional store of typed objects.
//
// Plug-in key "PIObjectFramework" (PI::CN_ObjectFramework). The framework is
// created by key, queried for PI::IObjectFramework, activated and initialised
// with a configuration and a reply; the reply's OnInitialize hands the
// framework back once the store is open. Its transaction manager begins,
// commits and rolls back transactions; every one of those calls is answered
// exactly once through a PI::ITransactionReply, during the call or after it,
// on a thread of the framework.
//
// Common rules of every interface below:
//   - operations answer a result code; a failure is negative;
//   - an out-pointer receives exactly one reference for the caller;
//   - texts and variants handed in are copied; the caller keeps its own;
//   - a null out-pointer answers KY_R_INVALID_POINTER and writes nothing.
//
// Objects: a transaction hands out PI::ITransactionObject faces, which see the
// transaction's own changes; the model hands out PI::IObject faces of committed
// objects. There is one PI::IObject per committed object for its whole life,
// so its pointer identifies it across queries and notifications. Every object
// also carries a second interface part, PI::IObjectIdentity, whose first
// operation is GetUuid.
#pragma once

#include <kycore/kyunknown.h>
#include <pi/piarrays.h>

namespace PI
{
struct IObjectType;
struct IRelationInfo;

struct IObjectFramework;
struct IObjectFrameworkConfiguration;
struct IObjectFrameworkReply;
struct ITransactionManager;
struct ITransactionReply;
struct ITransaction;
struct ITransactionObject;
struct IObject;
struct IObjectModel;
struct IAttributeAccess;
struct ILinkAccess;
struct ILinkCollection;
struct ILinkedObjectCollection;
struct IObjectNotification;

inline constexpr const KYCHAR* CN_ObjectFramework = L"PIObjectFramework";

// Storage kinds asked of PI::IObjectFrameworkConfiguration::GetStorageInstanceName.
namespace StorageKind
{
inline constexpr uint32_t SqlServer = 1;
inline constexpr uint32_t Sqlite = 2;
} // namespace StorageKind

inline constexpr KYUUID IID_IObjectFramework = {
    0xA59856CC, 0x8D32, 0x4216, {0xBA, 0xF5, 0x18, 0x54, 0x23, 0x2C, 0x6B, 0xDC}};
inline constexpr KYUUID IID_IObjectFrameworkConfiguration = {
    0x5822A2FD, 0xF7AA, 0x4115, {0x97, 0x7E, 0x3A, 0x5B, 0xE7, 0xA2, 0x83, 0x05}};
inline constexpr KYUUID IID_IObjectFrameworkReply = {
    0xC903A754, 0x57A3, 0x4396, {0x0B, 0xA3, 0xAF, 0x36, 0xB3, 0xA6, 0x2E, 0x06}};
inline constexpr KYUUID IID_ITransactionManager = {
    0xC84332E3, 0x5945, 0x4FD3, {0x80, 0xD1, 0xFD, 0x44, 0x60, 0xBC, 0xD9, 0x76}};
inline constexpr KYUUID IID_ITransactionReply = {
    0x81822732, 0xBCDE, 0x477E, {0x89, 0x9A, 0xF7, 0xBB, 0xB9, 0xE1, 0x4B, 0x9F}};
inline constexpr KYUUID IID_ITransaction = {
    0xD12A85AC, 0x42DD, 0x41A6, {0x8D, 0xAB, 0x6D, 0x07, 0x5B, 0x59, 0xAE, 0xA3}};
inline constexpr KYUUID IID_ITransactionObject = {
    0x86258899, 0xB3B0, 0x4418, {0xB3, 0xC8, 0xCE, 0xED, 0x3C, 0x97, 0xEF, 0xDA}};
inline constexpr KYUUID IID_IObject = {
    0x66E9FF0B, 0x39C1, 0x405E, {0x93, 0xDD, 0x0D, 0x5A, 0x34, 0x7E, 0x61, 0x93}};
inline constexpr KYUUID IID_IObjectModel = {
    0x2CF4253C, 0x25AC, 0x4ABA, {0xBC, 0x03, 0xB0, 0x97, 0x63, 0x83, 0x0E, 0x37}};
inline constexpr KYUUID IID_IAttributeAccess = {
    0xB953A3D5, 0xF184, 0x4869, {0xBD, 0x18, 0xB5, 0xD8, 0x1D, 0xF6, 0x45, 0xAC}};
inline constexpr KYUUID IID_ILinkAccess = {
    0xF217ED43, 0xD654, 0x4F83, {0xAA, 0x93, 0x7F, 0xD8, 0xC8, 0x36, 0xEF, 0x1F}};
inline constexpr KYUUID IID_ILinkCollection = {
    0x089D95A0, 0x171A, 0x4B59, {0x8A, 0x62, 0x8C, 0xDB, 0x25, 0xAB, 0xE2, 0xEF}};
inline constexpr KYUUID IID_ILinkedObjectCollection = {
    0x2E18D29E, 0xB66B, 0x4C8D, {0xB4, 0x4F, 0xC6, 0x01, 0x4B, 0x5A, 0x80, 0x0C}};
inline constexpr KYUUID IID_IObjectNotification = {
    0x3106C5C0, 0x67CE, 0x4DD3, {0x92, 0x96, 0x4A, 0x80, 0xBB, 0x80, 0xEF, 0xF7}};

// Settings of one client's object store, asked by Initialize.
struct IObjectFrameworkConfiguration : IKyUnknown
{
    // The component the objects belong to, as a new text.
    virtual KYRESULT GetComponent(KYSTR* pComponent) = 0;
    virtual KYRESULT GetLoggingConfiguration(IKyUnknown** ppLoggingConfiguration) = 0;
    virtual KYRESULT Reserved5(void* reserved) = 0;
    virtual KYRESULT GetLoggingSupport(uint8_t* pLogAccessSupport) = 0;
    virtual KYRESULT GetLoggingServiceId(KYUUID* pServiceId) = 0;
    virtual KYRESULT GetRdfBuildNumer(uint32_t* pRdfBuildNumber) = 0;
    // kind: PI::StorageKind; the instance name as a new text.
    virtual KYRESULT GetStorageInstanceName(uint32_t kind, KYSTR* pInstanceName) = 0;
    // Whether the client wants its objects kept in persistent storage.
    virtual KYRESULT GetStorageSupport(uint8_t* pPersistencySupport) = 0;
    virtual KYRESULT GetTransientSupport(uint8_t* pTransientSupport) = 0;

protected:
    ~IObjectFrameworkConfiguration() = default;
};

// Answer of IObjectFramework::Initialize, called exactly once.
struct IObjectFrameworkReply : IKyUnknown
{
    // result < 0: the store could not be opened and framework is null.
    virtual void OnInitialize(KYRESULT result, IObjectFramework* framework) = 0;

protected:
    ~IObjectFrameworkReply() = default;
};

struct IObjectFramework : IKyComponentLifecycle
{
    // Reads the configuration and opens the store of its storage instance; the
    // answer comes through reply->OnInitialize, never before this call has
    // taken its own references. A refused call (negative result) does not
    // answer the reply.
    virtual KYRESULT Initialize(IObjectFrameworkConfiguration* configuration,
                                IObjectFrameworkReply* reply) = 0;
    // KY_R_NO_INIT before a successful initialisation.
    virtual KYRESULT GetTransactionManager(ITransactionManager** ppTransactionManager) = 0;

protected:
    ~IObjectFramework() = default;
};

// Answers of the transaction manager, each called exactly once per call that
// the manager accepted.
struct ITransactionReply : IKyUnknown
{
    // transaction is null when result < 0.
    virtual KYRESULT OnBegin(KYRESULT result, ITransaction* transaction) = 0;
    // object answers PI::ITransaction: the transaction that was ended.
    virtual KYRESULT OnCommit(KYRESULT result, IKyUnknown* object) = 0;
    virtual KYRESULT OnRollback(KYRESULT result, IKyUnknown* object) = 0;

protected:
    ~ITransactionReply() = default;
};

struct ITransactionManager : IKyUnknown
{
    // A refused call (negative result) does not answer the reply; an accepted
    // call answers it exactly once.
    virtual KYRESULT BeginTransaction(ITransactionReply* reply) = 0;
    // All changes of the transaction become visible at once, or none does;
    // the model shows them before OnCommit is called. Commits are serialised.
    // A commit that others made impossible in the meantime applies nothing
    // and answers: KY_R_INVALID_ARGUMENTS (a global id it creates was taken),
    // KY_R_NOT_EXISTING (an object it changes or links was deleted),
    // KY_R_INVALID_OBJECT_STATE (an object it changes was changed, or a
    // "Parent" link it sets would now put an object below itself because
    // another commit moved the new parent's ancestors). Whatever the answer,
    // the transaction is ended.
    virtual KYRESULT CommitTransaction(ITransaction* transaction, ITransactionReply* reply) = 0;
    // The current committed model.
    virtual KYRESULT GetModel(IObjectModel** ppModel) = 0;
    // Discards every change of the transaction.
    virtual KYRESULT RollbackTransaction(ITransaction* transaction, ITransactionReply* reply) = 0;

protected:
    ~ITransactionManager() = default;
};

// An open transaction: an overlay on the committed model that only it sees.
// After its commit or rollback it refuses every further use with
// KY_R_INVALID_OBJECT_STATE.
struct ITransaction : IKyUnknown
{
    // Creates an object of the type with the numeric object type id (not 0)
    // below the parent (null: no parent). The parent is the one object of the
    // type's "Parent" relation. Refused with KY_R_INVALID_ARGUMENTS: unknown
    // or abstract types, a null global id, a global id taken in the store or
    // in the transaction, a parent of another transaction, a parent that the
    // type's "Parent" relation does not admit (or a type without one).
    virtual KYRESULT Create(const KYUUID& globalId, uint32_t objectTypeId, ITransactionObject* parent,
                            ITransactionObject** ppObject) = 0;
    // The same by type name.
    virtual KYRESULT Create(const KYUUID& globalId, const KYCHAR* typeName, ITransactionObject* parent,
                            ITransactionObject** ppObject) = 0;
    // Deletes the object together with every object below it, and removes
    // every link to and from the deleted objects.
    virtual KYRESULT Delete(ITransactionObject* object) = 0;
    // KY_R_NOT_EXISTING when neither the transaction nor the model has the
    // object (objects deleted in the transaction are not found).
    virtual KYRESULT Get(const KYUUID& globalId, ITransactionObject** ppObject) = 0;
    virtual KYRESULT Get(KYREF ref, ITransactionObject** ppObject) = 0;

protected:
    ~ITransaction() = default;
};

// Operations shared by transaction objects and committed objects.
struct IObjectBase : IKyUnknown
{
    virtual KYRESULT GetAttributeAccess(IAttributeAccess** ppAttributeAccess) = 0;
    virtual KYRESULT GetLinkAccess(ILinkAccess** ppLinkAccess) = 0;
    virtual KYRESULT GetObjectType(IObjectType** ppObjectType) = 0;

protected:
    ~IObjectBase() = default;
};

// Second interface part of every object.
struct IObjectIdentity
{
    virtual KYRESULT GetUuid(KYUUID* pUuid) = 0;
    // A new REF handle that the caller destroys.
    virtual KYRESULT GetRef(KYREF* pRef) = 0;

protected:
    ~IObjectIdentity() = default;
};

// An object as one transaction sees it. Each call that hands one out makes a
// new face; objects are told apart by their global id.
struct ITransactionObject : IObjectBase, IObjectIdentity
{
protected:
    ~ITransactionObject() = default;
};

// A committed object.
struct IObject : IObjectBase, IObjectIdentity
{
    // The parent object; KY_R_NOT_EXISTING for an object without one.
    virtual KYRESULT GetParent(IObject** ppParent) = 0;
    // subscribe true: the sink hears of committed creations, attribute changes
    // and deletions of objects below this one whose type is listed in the
    // filter or derives from a listed type (null filter: every type; an empty
    // one lists none; a type the factory did not make: KY_R_INVALID_ARGUMENTS).
    // Subscribing a sink again only replaces its filter. subscribe false ends
    // the subscription of the sink (KY_R_NOT_EXISTING when it has none): no
    // notification starts for it afterwards, and one in progress on another
    // thread has ended when the call returns, so the caller may tear down what
    // the sink uses (it must not hold a lock that the sink takes meanwhile).
    // Called from inside that sink's own notification, it returns at once.
    // Deleting the object ends every subscription on it.
    virtual KYRESULT Subscribe(bool subscribe, IObjectTypeArray* filter, IObjectNotification* sink) = 0;

protected:
    ~IObject() = default;
};

struct IObjectModel : IKyUnknown
{
    // The objects of the type and of every type derived from it, in creation
    // order; KY_R_NOT_EXISTING when there are none (or the type is unknown).
    virtual KYRESULT Get(const KYCHAR* typeName, IObjectArray** ppObjects) = 0;
    // KY_R_NOT_EXISTING when no committed object has the REF.
    virtual KYRESULT Get(KYREF ref, IObject** ppObject) = 0;
    // KY_R_NOT_EXISTING when no committed object has the id.
    virtual KYRESULT Get(const KYUUID& globalId, IObject** ppObject) = 0;

protected:
    ~IObjectModel() = default;
};

struct IAttributeAccess : IKyUnknown
{
    // A copy of the value; a stored attribute never set answers an empty
    // value and 0. The framework answers its own attributes (global id, REF,
    // the id attribute, creation and modification times, a DataType that a
    // business logic provides); a to-one relation or its uuid attribute
    // answers the global id of the linked object (empty when none), a to-many
    // one KY_R_NOT_SUPPORTED; an attribute of a provider the framework does
    // not run reads as empty. An id that the type does not know answers
    // KY_R_NOT_EXISTING.
    virtual KYRESULT GetAttribute(uint32_t attributeId, KYVARIANT* pValue) = 0;
    // Stores a deep copy (of what a by-reference value refers to). Values are
    // not checked against the attribute's type. Committed objects, answered
    // attributes and relations refuse with KY_R_ACCESS_DENIED.
    virtual KYRESULT SetAttribute(uint32_t attributeId, const KYVARIANT& value) = 0;

protected:
    ~IAttributeAccess() = default;
};

struct ILinkAccess : IKyUnknown
{
    // On transaction objects: the changeable list of one owned relation.
    // Committed objects answer KY_R_NOT_SUPPORTED.
    virtual KYRESULT GetLinkedObjects(IRelationInfo* relation, ILinkCollection** ppLinks) = 0;
    // On committed objects: the objects linked by the relation of that name,
    // owning side or inverse side. Transaction objects answer
    // KY_R_NOT_SUPPORTED.
    virtual KYRESULT GetLinkedObjects(const KYCHAR* relationName, ILinkedObjectCollection** ppLinks) = 0;

protected:
    ~ILinkAccess() = default;
};

// The links of one relation of a transaction object. The inverse side of
// every change is kept by the framework.
struct ILinkCollection : IKyUnknown
{
    // Refused: an object of another transaction or deleted in it
    // (KY_R_INVALID_ARGUMENTS), a target whose type the relation does not
    // admit (KY_R_INVALID_ARGUMENTS), a second target of a to-one relation
    // (KY_R_INVALID_OBJECT_STATE), an object already linked
    // (KY_R_INVALID_ARGUMENTS).
    virtual KYRESULT Add(ITransactionObject* object) = 0;
    virtual KYRESULT Count(uint32_t* pCount) = 0;
    virtual KYRESULT ElementAt(uint32_t index, ITransactionObject** ppObject) = 0;
    // KY_R_NOT_EXISTING when the object is not linked.
    virtual KYRESULT Remove(ITransactionObject* object) = 0;
    virtual KYRESULT Clear() = 0;

protected:
    ~ILinkCollection() = default;
};

// A snapshot of the objects that one relation links.
struct ILinkedObjectCollection : IKyUnknown
{
    virtual KYRESULT Count(uint32_t* pCount) = 0;
    virtual KYRESULT ElementAt(uint32_t index, IObject** ppObject) = 0;

protected:
    ~ILinkedObjectCollection() = default;
};

// Sink of a subscription. Calls come on a thread of the framework, after the
// commit, in commit order, never while the framework holds a lock. Of one
// commit a sink hears the creations first (the values set with a creation are
// part of it; moreToCome is false on its last one), then the attribute
// changes, then the deletions (objects below before their parent). Changes of
// relations are not told.
struct IObjectNotification : IKyUnknown
{
    virtual void OnAttributeChanged(IObject* object, uint32_t attributeId, const KYVARIANT& oldValue,
                                    const KYVARIANT& newValue) = 0;
    virtual void OnReset() = 0;
    // parent: the object's parent, null for none.
    virtual void OnCreate(IObject* object, bool moreToCome, IObject* parent) = 0;
    virtual void OnDelete(IObject* object) = 0;
    virtual void Reserved7() = 0;
    virtual void Reserved8() = 0;
    virtual void OnSynchronize(uint32_t synchronizationId, IKyUnknown* token) = 0;

protected:
    ~IObjectNotification() = default;
};
} // namespace PI
