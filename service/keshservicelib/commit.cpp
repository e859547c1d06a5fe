// The commit road: the host's transactions applied in one host transaction,
// and the error report handed back.
//
// One Commit is one host transaction and one report:
//   begun --each transaction in order: its items, then its report entry--> processed
//   processed --HandleTransaction: committed when nothing failed, else rolled back--> ended
//   ended --OnCommitResult on the caller's thread, inside the service lock--> answered
// The first failing transaction still gets its entry (with every item's code)
// and ends the batch; later transactions get none.
#include "framework/kytrace.h"
#include "service/keshcommonlib/keshtransactionerrordata.h"
#include "service/keshservicelib/keshservice.h"
#include "service/keshservicelib/resultofexception.h"

#include <new>

namespace KESH
{
namespace
{
// Texts for the trace lines. They are not tied to the methods by the compiler, so renaming a
// method means changing its text here too.
constexpr const char* CommitName = "KESH::CKESHService::Commit";
constexpr const char* CommitTransactionItemsName = "KESH::CKESHService::CommitTransactionItems";
constexpr const char* CommitTransactionItemName = "KESH::CKESHService::CommitTransactionItem";
constexpr const char* CreateObjectName = "KESH::CKESHService::CreateObjectFromTransactionItem";
constexpr const char* SetAttributeName = "KESH::CKESHService::SetAttributeFromTransactionItem";
constexpr const char* DeleteObjectFromItemName = "KESH::CKESHService::DeleteObjectFromTransactionItem";
constexpr const char* DeleteObjectName = "KESH::CKESHService::DeleteObject";
constexpr const char* CreateTransactionResponseName = "KESH::CKESHService::CreateTransactionResponse";
constexpr const char* FillTransactionItemErrorDataName = "KESH::CKESHService::FillTransactionItemErrorData";
constexpr const char* NotifyRuntimeConfigurationName = "KESH::CKESHService::NotifyRuntimeConfiguration";
} // namespace

// Applies the host's transactions and reports the outcome in two ways: as the returned code and
// through OnCommitResult. A failure before the host transaction has begun is only returned,
// without a callback. After that, the result of HandleTransaction goes to both.
KYRESULT CKESHService::Commit(PI::ITransactionDataArray* pTransactions,
                              PI::IConfigurationReply* pConfigurationCb)
{
    // Checked before the lock and before any work, since without the callback the report could not
    // be delivered.
    if (pConfigurationCb == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, CommitName, "pConfigurationCb");
        return KY_R_INVALID_POINTER;
    }
    try
    {
        // Held to the end: across every wait for the host and across the
        // callback, so commits of several host threads run one after another
        // and no trigger change falls between the scheduler's start-up snapshot
        // and its subscription.
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
        // Declared after the lock guard, so it is destroyed first and its whole lifetime lies
        // inside the service lock.
        const CTemplateUploadCall templateUploads(m_TemplateUploads);
        if (!CheckInitialized(CommitName))
            return KY_R_NO_INIT;
        KY_TRACE_ENTRY(KyTrace::ServiceEngine, CommitName);

        // Made before the transaction begins: a report that cannot be made
        // (out of memory, answered by the catch below) leaves nothing begun.
        if (m_MakingErrorReport != nullptr)
            m_MakingErrorReport();
        // Held by a smart pointer to the end of the method, so every way out gives up this
        // method's reference. References taken by the host keep the report alive beyond that.
        CKyCompPtr<CKESHTransactionErrorDataArray> transactionErrorDataArray(
            new CKESHTransactionErrorDataArray());

        CKyCompPtr<PI::ITransaction> transaction;
        // From here on a host transaction is open, and the code below has to reach
        // HandleTransaction to end it.
        KYRESULT res = BeginTransaction(transaction.PutOut());
        if (res < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "BeginTransaction(&transaction)", res, CommitName);
            return res;
        }

        // This inner block keeps exceptions from skipping the end of the transaction. A throw
        // while an item is applied becomes a failing code in res, and control goes on to
        // HandleTransaction and the callback. The outer catch alone would leave the method with
        // the transaction neither committed nor rolled back by HandleTransaction.
        try
        {
            res = KY_R_OK;
            // A null array counts as a commit without transactions: res stays KY_R_OK, and the
            // host still gets its callback, with an empty report.
            if (pTransactions != nullptr)
            {
                uint32_t transactionCount = 0;
                const KYRESULT countResult = pTransactions->Count(&transactionCount);
                if (countResult < 0)
                {
                    // Applying nothing and answering success would hide the
                    // changes the host asked for.
                    KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "pTransactions->Count(&transactionCount)",
                                         countResult, CommitName);
                    res = countResult;
                    // The failed call may have written something into the count, so it is reset to
                    // keep the loop from running.
                    transactionCount = 0;
                }
                // With three transactions of which the second has a failing item, the report ends
                // up with two entries, the third transaction is never fetched, and res holds the
                // second one's failure.
                for (uint32_t i = 0; i < transactionCount; ++i)
                {
                    CKyCompPtr<PI::ITransactionData> transactionData;
                    const KYRESULT elementResult = pTransactions->ElementAt(i, transactionData.PutOut());
                    if (elementResult < 0)
                    {
                        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                                             "pTransactions->ElementAt(i, &transactionData)", elementResult,
                                             CommitName);
                        // The batch ends without an entry for this transaction, because there is
                        // no object to take an id from. The failing res is what makes
                        // HandleTransaction roll back the transactions before it.
                        res = elementResult;
                        break;
                    }
                    if (!transactionData)
                    {
                        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, CommitName, "transactionData");
                        res = KY_R_INVALID_POINTER;
                        break;
                    }

                    // Created before the items are applied, because CommitTransactionItems adds
                    // the item entries to it. It joins the report only further down, so if the
                    // item list cannot be read, it is released unused.
                    CKyCompPtr<CKESHTransactionErrorData> transactionErrorData(
                        new CKESHTransactionErrorData());
                    CKyCompPtr<PI::ITransactionItemDataArray> transactionItemDataArray;
                    const KYRESULT itemsResult =
                        transactionData->GetTransactionItems(transactionItemDataArray.PutOut());
                    if (itemsResult < 0)
                    {
                        KY_TRACE_CALL_FAILED(
                            KyTrace::ServiceEngine,
                            "transactionData->GetTransactionItems(&transactionItemDataArray)", itemsResult,
                            CommitName);
                        res = itemsResult;
                        break;
                    }

                    // The result is kept aside instead of ending the loop at once: the entry still
                    // needs its id and its place in the report, or the host would not learn which
                    // item failed.
                    const KYRESULT itemsApplied =
                        CommitTransactionItems(transactionItemDataArray, transaction, transactionErrorData);

                    // The entry's code stays 0: the item entries carry the failure.
                    KYUUID transactionId{};
                    // An id that cannot be read is no reason to fail the commit. The entry then
                    // carries a null id, and a value left half written by the failed call is
                    // discarded.
                    if (transactionData->GetId(&transactionId) < 0)
                        transactionId = CKyUUID();
                    // Id and code are written before the entry is appended, since an entry has no
                    // lock of its own to protect later changes.
                    static_cast<KYUUID&>(transactionErrorData->m_Id) = transactionId;
                    transactionErrorData->m_ErrorCode = KY_R_OK;
                    res = transactionErrorDataArray->Append(transactionErrorData);

                    // Checked after the append, so that the items' failure is the code that
                    // reaches HandleTransaction.
                    if (itemsApplied < 0)
                    {
                        res = itemsApplied;
                        break;
                    }
                }
            }
        }
        catch (...)
        {
            res = ResultOfException();
        }

        // Called for success and failure alike, with res telling it which way to end the
        // transaction. Its answer replaces res, so if all items were applied but the final commit
        // fails, the host is told of that failure.
        res = HandleTransaction(transaction, res);
        // Released before the callback, so that this method no longer holds the ended transaction
        // while the host's code runs.
        transaction = nullptr;

        const KYRESULT notified =
            NotifyRuntimeConfiguration(pConfigurationCb, transactionErrorDataArray, res);
        // A failure here means that the callback was not made. It takes the place of the commit's
        // own result, although the transaction has been ended by then.
        if (notified < 0)
        {
            KY_TRACE_CALL_FAILED(
                KyTrace::ServiceEngine,
                "NotifyRuntimeConfiguration(pConfigurationCb, transactionErrorDataArray, res)", notified,
                CommitName);
            return notified;
        }
        return res;
    }
    catch (...)
    {
        return ResultOfException();
    }
}

// Applies every item of one transaction and adds an entry for each to transactionErrorData. A
// failing item does not stop the loop, so the host sees all the failures at once and not just the
// first. The transaction is neither committed nor rolled back here; the returned code lets Commit
// decide.
KYRESULT CKESHService::CommitTransactionItems(PI::ITransactionItemDataArray* transactionItemDataArray,
                                              PI::ITransaction* transaction,
                                              CKESHTransactionErrorData* transactionErrorData)
{
    if (transactionItemDataArray == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, CommitTransactionItemsName,
                                   "transactionItemDataArray");
        return KY_R_INVALID_POINTER;
    }
    if (transactionErrorData == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, CommitTransactionItemsName,
                                   "transactionErrorData");
        return KY_R_INVALID_POINTER;
    }
    if (transaction == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, CommitTransactionItemsName, "transaction");
        return KY_R_INVALID_POINTER;
    }

    KYRESULT firstFailure = KY_R_OK;
    // Keeps the first failure only. For item results 0, -5, 0 and -7 the method returns -5, while
    // -7 can be found only in the entry of the fourth item.
    const auto remember = [&firstFailure](KYRESULT rc)
    {
        if (rc < 0 && firstFailure >= 0)
            firstFailure = rc;
    };

    uint32_t itemCount = 0;
    const KYRESULT countResult = transactionItemDataArray->Count(&itemCount);
    if (countResult < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "transactionItemDataArray->Count(&itemCount)",
                             countResult, CommitTransactionItemsName);
        // Without a count no item can be visited, so this is a failure of the whole transaction
        // and not an empty one.
        return countResult;
    }
    // Only a hint to avoid regrowing the list: it reports no failure, and the loop works the same
    // without it.
    transactionErrorData->Reserve(itemCount);
    for (uint32_t i = 0; i < itemCount; ++i)
    {
        // An item that cannot be fetched fails the transaction and gets no
        // entry; the items after it are still processed.
        CKyCompPtr<PI::ITransactionItemData> transactionItemData;
        const KYRESULT elementResult = transactionItemDataArray->ElementAt(i, transactionItemData.PutOut());
        if (elementResult < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                                 "transactionItemDataArray->ElementAt(i, &transactionItemData)",
                                 elementResult, CommitTransactionItemsName);
            remember(elementResult);
            continue;
        }
        if (!transactionItemData)
        {
            KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, CommitTransactionItemsName,
                                       "transactionItemData");
            remember(KY_R_INVALID_POINTER);
            continue;
        }

        const KYRESULT itemResult = CommitTransactionItem(transactionItemData, transaction);
        // An entry is made for successful items too, so the host can match every processed item by
        // its id.
        const KYRESULT recorded =
            CreateTransactionResponse(transactionItemData, itemResult, transactionErrorData);
        // The item's own result is offered first, so it wins over a failure to record it.
        remember(itemResult);
        remember(recorded);
    }
    return firstFailure;
}

// Reads the item's type and passes the item to the one handler that fits. Each handler then asks
// the item for the matching interface itself, so an item whose type and interface disagree is
// refused there.
KYRESULT CKESHService::CommitTransactionItem(PI::ITransactionItemData* transactionItemData,
                                             PI::ITransaction* transaction)
{
    if (transactionItemData == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, CommitTransactionItemName, "transactionItemData");
        return KY_R_INVALID_POINTER;
    }
    uint32_t transactionItemType = 0;
    KYRESULT rc = transactionItemData->GetType(&transactionItemType);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "transactionItemData->GetType(&transactionItemType)", rc,
                             CommitTransactionItemName);
        return rc;
    }

    // The handlers take a smart pointer by value, so one is made here from the raw pointer and
    // serves all three branches.
    const CKyCompPtr<PI::ITransactionItemData> item(transactionItemData);
    switch (transactionItemType)
    {
    case PI::TransactionItemType::Create:
        rc = CreateObjectFromTransactionItem(item, transaction);
        if (rc < 0)
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                                 "CreateObjectFromTransactionItem(transactionItemData, transaction)", rc,
                                 CommitTransactionItemName);
        break;
    case PI::TransactionItemType::SetAttribute:
        rc = SetAttributeFromTransactionItem(item, transaction);
        if (rc < 0)
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                                 "SetAttributeFromTransactionItem(transactionItemData, transaction)", rc,
                                 CommitTransactionItemName);
        break;
    case PI::TransactionItemType::Delete:
        rc = DeleteObjectFromTransactionItem(item, transaction);
        if (rc < 0)
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                                 "DeleteObjectFromTransactionItem(transactionItemData, transaction)", rc,
                                 CommitTransactionItemName);
        break;
    default:
        KY_TRACE(KyTrace::ServiceEngine, 2, "%1 the transaction item type was unknown",
                 CommitTransactionItemName);
        // Nothing has been changed in the transaction at this point. The refusal is still
        // remembered by the caller, so one item of an unknown type fails the whole batch.
        return KY_R_INVALID_ARGUMENTS;
    }
    // Any positive code is turned into plain success, so the entry of a successful item holds 0.
    return rc < 0 ? rc : KY_R_OK;
}

// Creates the object under the id the host has chosen, below the parent it names. The inputs are
// read and checked before the transaction is touched, so a refused item leaves nothing behind.
KYRESULT
CKESHService::CreateObjectFromTransactionItem(CKyCompPtr<PI::ITransactionItemData> transactionItemData,
                                              PI::ITransaction* transaction)
{
    CKyCompPtr<PI::ICreateTransactionItem> createTransactionItem;
    // The query's return code is not looked at; the pointer is, which covers a null item, a
    // refused interface and a query that gives nothing.
    if (transactionItemData)
        transactionItemData->QueryInterface(PI::IID_ICreateTransactionItem,
                                            createTransactionItem.PutOutVoid());
    if (!createTransactionItem)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, CreateObjectName, "createTransactionItem");
        return KY_R_INVALID_POINTER;
    }
    if (transaction == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, CreateObjectName, "transaction");
        return KY_R_INVALID_POINTER;
    }

    // Without its type the object cannot be created as the host meant it.
    uint32_t objectType = 0;
    KYRESULT rc = createTransactionItem->GetObjectTypeId(&objectType);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "createTransactionItem->GetObjectTypeId(&objectType)",
                             rc, CreateObjectName);
        return rc;
    }
    CKyUUID objectId;
    // A failed read is treated like a null id, so both end in KY_R_INVALID_ARGUMENTS. An
    // unreadable parent id is handled differently below: its own code is returned.
    if (createTransactionItem->GetObjectId(&objectId) < 0)
        objectId = CKyUUID();
    if (objectId.IsNull())
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, CreateObjectName, "!objectId.IsNull()",
                              "KY_R_INVALID_ARGUMENTS");
        return KY_R_INVALID_ARGUMENTS;
    }

    CKyUUID parentId;
    rc = createTransactionItem->GetParentId(&parentId);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "createTransactionItem->GetParentId(&parentId)", rc,
                             CreateObjectName);
        return rc;
    }

    // A null parent id is a valid input and means the runtime object. Any other id must be found
    // in the transaction, or the item fails; it never falls back to the runtime object.
    CKyCompPtr<PI::ITransactionObject> ptrParent;
    if (!parentId.IsNull())
    {
        rc = transaction->Get(parentId, ptrParent.PutOut());
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "transaction->Get(parentId, &ptrParent)", rc,
                                 CreateObjectName);
            return rc;
        }
    }
    else
    {
        rc = transaction->Get(m_RuntimeId, ptrParent.PutOut());
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "transaction->Get(m_RuntimeId, &ptrParent)", rc,
                                 CreateObjectName);
            return rc;
        }
    }

    CKyCompPtr<PI::ITransactionObject> newObject;
    // The new object is received only because the call hands it out. This method sets nothing on
    // it; attribute values come as separate items.
    rc = transaction->Create(objectId, objectType, ptrParent, newObject.PutOut());
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                             "transaction->Create(objectId, objectType, ptrParent, &newObject)", rc,
                             CreateObjectName);
        return rc;
    }
    return KY_R_OK;
}

// Changes one attribute of an object already in the transaction. Attribute, object id and value
// are all read first, so a value that cannot be read fails the item before the object is looked
// up.
KYRESULT
CKESHService::SetAttributeFromTransactionItem(CKyCompPtr<PI::ITransactionItemData> transactionItemData,
                                              PI::ITransaction* transaction)
{
    CKyCompPtr<PI::ISetAttributeTransactionItem> setAttributeTransactionItem;
    if (transactionItemData)
        transactionItemData->QueryInterface(PI::IID_ISetAttributeTransactionItem,
                                            setAttributeTransactionItem.PutOutVoid());
    if (!setAttributeTransactionItem)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, SetAttributeName, "setAttributeTransactionItem");
        return KY_R_INVALID_POINTER;
    }
    if (transaction == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, SetAttributeName, "transaction");
        return KY_R_INVALID_POINTER;
    }

    uint32_t attributeId = 0;
    KYRESULT rc = setAttributeTransactionItem->GetAttributeId(&attributeId);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                             "setAttributeTransactionItem->GetAttributeId(&attributeId)", rc,
                             SetAttributeName);
        return rc;
    }
    CKyUUID objectId;
    rc = setAttributeTransactionItem->GetObjectId(&objectId);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "setAttributeTransactionItem->GetObjectId(&objectId)",
                             rc, SetAttributeName);
        return rc;
    }
    // A null id is refused here and not replaced by the runtime object, unlike a null parent id
    // when an object is created.
    if (objectId.IsNull())
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, SetAttributeName, "!objectId.IsNull()",
                              "KY_R_INVALID_ARGUMENTS");
        return KY_R_INVALID_ARGUMENTS;
    }
    CKyVariant newValue;
    rc = setAttributeTransactionItem->GetNewValue(newValue.PutOut());
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "setAttributeTransactionItem->GetNewValue(&newValue)",
                             rc, SetAttributeName);
        return rc;
    }

    CKyCompPtr<PI::ITransactionObject> updatedObject;
    rc = transaction->Get(objectId, updatedObject.PutOut());
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "transaction->Get(objectId, &updatedObject)", rc,
                             SetAttributeName);
        return rc;
    }
    // A lookup that succeeds without an object is a failure here, because there is nothing to set
    // the value on. DeleteObject takes the same answer as an object already gone.
    if (!updatedObject)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, SetAttributeName, "updatedObject");
        return KY_R_INVALID_POINTER;
    }

    rc = SetAttributesAndRelations(transaction, updatedObject, attributeId, newValue);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                             "SetAttributesAndRelations(transaction, updatedObject, attributeId, newValue)",
                             rc, SetAttributeName);
        return rc;
    }
    return KY_R_OK;
}

// Deletes the object named by the item and notes its id when something was really deleted.
KYRESULT
CKESHService::DeleteObjectFromTransactionItem(CKyCompPtr<PI::ITransactionItemData> transactionItemData,
                                              PI::ITransaction* transaction)
{
    CKyCompPtr<PI::IDeleteTransactionItem> deleteTransactionItem;
    if (transactionItemData)
        transactionItemData->QueryInterface(PI::IID_IDeleteTransactionItem,
                                            deleteTransactionItem.PutOutVoid());
    if (!deleteTransactionItem)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, DeleteObjectFromItemName, "deleteTransactionItem");
        return KY_R_INVALID_POINTER;
    }

    CKyUUID objectId;
    KYRESULT rc = deleteTransactionItem->GetObjectId(&objectId);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "deleteTransactionItem->GetObjectId(&objectId)", rc,
                             DeleteObjectFromItemName);
        return rc;
    }
    rc = DeleteObject(objectId, transaction);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "DeleteObject(objectId, transaction)", rc,
                             DeleteObjectFromItemName);
        return rc;
    }
    // DeleteObject answers 0 for a delete and 1 for an object that was not there. Testing for
    // KY_R_OK and not just for a non-negative code keeps an id that was already gone from being
    // noted.
    if (rc == KY_R_OK)
        NoteDeletedObject(objectId);
    // The answer 1 ends here: for the host, deleting a missing object is a success like any other,
    // so repeating a delete does not fail the batch.
    return KY_R_OK;
}

// Has three kinds of answer: 0 when the object was deleted, 1 when there was none to delete, and a
// negative code on failure. Callers that test only for failure cannot tell the first two apart.
KYRESULT CKESHService::DeleteObject(const CKyUUID& globalId, PI::ITransaction* transaction)
{
    if (transaction == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, DeleteObjectName, "transaction");
        return KY_R_INVALID_POINTER;
    }
    // Deleting the runtime object would take the whole configuration below it
    // and leave the service on an id that no longer exists.
    if (!m_RuntimeId.IsNull() && globalId == m_RuntimeId)
    {
        KY_TRACE(KyTrace::ServiceEngine, 2, "%1: the runtime object cannot be deleted", DeleteObjectName);
        return KY_R_INVALID_ARGUMENTS;
    }

    CKyCompPtr<PI::ITransactionObject> object;
    KYRESULT rc = transaction->Get(globalId, object.PutOut());
    // Covers both ways a missing object shows up: the code KY_R_NOT_EXISTING, or a success that
    // leaves the pointer empty.
    if (rc == KY_R_NOT_EXISTING || (rc >= 0 && !object))
    {
        // Gone already: nothing to delete, and no failure.
        if (auto line = KyTraceAt(KyTrace::ServiceEngine, 3))
        {
            // The numbers refer to the order of the AddParam calls: name, id, error. The text uses
            // %3 before %2, so reordering the calls would swap the id and the error in the trace.
            line.Format(
                "%1: GetReportTaskById returned with error: %3 Object uuid was: %2. Delete action was "
                "skipped");
            line.AddParam(DeleteObjectName);
            line.AddParam(globalId);
            // When the lookup succeeded but gave no object, rc is no error, so KY_R_NOT_EXISTING
            // is formatted in its place.
            line.AddParam(CKyErrorFormatter(rc < 0 ? rc : KY_R_NOT_EXISTING, __FILE__, DeleteObjectName));
            line.Write();
        }
        return 1;
    }
    if (rc < 0)
    {
        // Any other failure may leave the object in place: the item fails
        // rather than reporting a delete that did not happen.
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "transaction->Get(globalId, &object)", rc,
                             DeleteObjectName);
        return rc;
    }

    rc = transaction->Delete(object);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "transaction->Delete(object)", rc, DeleteObjectName);
        return rc;
    }
    return KY_R_OK;
}

// Turns one item's result into an entry of the transaction. It gets the result as res and only
// records it; the caller judges the item by its own copy.
KYRESULT CKESHService::CreateTransactionResponse(PI::ITransactionItemData* transactionItemData, KYRESULT res,
                                                 CKESHTransactionErrorData* transactionErrorData)
{
    if (transactionErrorData == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, CreateTransactionResponseName,
                                   "transactionErrorData");
        return KY_R_INVALID_POINTER;
    }
    try
    {
        CKyCompPtr<CKESHTransactionItemErrorData> transactionItemErrorData(
            new CKESHTransactionItemErrorData());
        KYRESULT rc = FillTransactionItemErrorData(transactionItemData, res, transactionItemErrorData);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(
                KyTrace::ServiceEngine,
                "FillTransactionItemErrorData(transactionItemData, res, transactionItemErrorData)", rc,
                CreateTransactionResponseName);
            // The trace keeps the reason, but KY_R_OK is returned, so an item that was applied is
            // not rolled back only because its id could not be read. The report then has no entry
            // for that item.
            return KY_R_OK;
        }
        // The move hands this method's reference to the list, so the local pointer must not be
        // used afterwards.
        rc = transactionErrorData->Append(std::move(transactionItemErrorData));
        if (rc < 0)
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                                 "transactionErrorData->Append(transactionItemErrorData)", rc,
                                 CreateTransactionResponseName);
        return KY_R_OK;
    }
    catch (...)
    {
        // An exception, such as no memory for the entry itself, comes back as a code. The caller
        // remembers it like an item failure, so it can fail the transaction.
        return ResultOfException();
    }
}

// Copies the item's id and its result into a new entry. The id is read into a local first, so when
// that fails the entry has not been changed.
KYRESULT CKESHService::FillTransactionItemErrorData(PI::ITransactionItemData* transactionItemData,
                                                    KYRESULT res,
                                                    CKESHTransactionItemErrorData* transactionItemErrorData)
{
    if (transactionItemData == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, FillTransactionItemErrorDataName,
                                   "transactionItemData");
        return KY_R_INVALID_POINTER;
    }
    if (transactionItemErrorData == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, FillTransactionItemErrorDataName,
                                   "transactionItemErrorData");
        return KY_R_INVALID_POINTER;
    }
    KYUUID id{};
    const KYRESULT rc = transactionItemData->GetId(&id);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "transactionItemData->GetId(&id)", rc,
                             FillTransactionItemErrorDataName);
        return rc;
    }
    static_cast<KYUUID&>(transactionItemErrorData->m_Id) = id;
    // Stored as received, success or failure; this is the code the host later reads through the
    // entry's GetErrorCode.
    transactionItemErrorData->m_ErrorCode = res;
    return KY_R_OK;
}

// Makes the final callback with the outcome, the service's system id and the report. It runs under
// the service lock that Commit holds, so another thread that needs this lock waits until the
// host's callback has returned.
KYRESULT CKESHService::NotifyRuntimeConfiguration(PI::IConfigurationReply* pConfigurationCb,
                                                  CKESHTransactionErrorDataArray* transactionErrorDataArray,
                                                  KYRESULT res)
{
    if (pConfigurationCb == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, NotifyRuntimeConfigurationName,
                                   "pConfigurationCb");
        return KY_R_INVALID_POINTER;
    }
    if (transactionErrorDataArray == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, NotifyRuntimeConfigurationName,
                                   "transactionErrorDataArray");
        return KY_R_INVALID_POINTER;
    }
    pConfigurationCb->OnCommitResult(res, m_ServiceSystemId, transactionErrorDataArray, false);
    // Says that the callback was made, not that the commit worked; the commit's outcome went out
    // as res.
    return KY_R_OK;
}
} // namespace KESH
