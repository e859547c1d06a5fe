/*
 * Builds error reports by hand and reads them back through their interfaces. A report is a list of
 * transaction entries, and each transaction entry has an id, a code and its own list of item
 * entries. Append adds a reference for the list, ElementAt adds one for the caller, and the list
 * gives its references back when it goes. GetItems answers with a separate array made at the time
 * of the call, so later appends do not show in it. Refused calls are checked by both result and
 * trace text, since the classes differ in the code they return.
 */
#include "service/keshcommonlib/keshtransactionerrordata.h"

#include "framework/kycompptr.h"
#include "kycore/kyresult.h"
#include "support/countingfake.h"
#include "support/tracecapture.h"

#include <gtest/gtest.h>

namespace
{
using KESH::CKESHTransactionErrorData;
using KESH::CKESHTransactionErrorDataArray;
using KESH::CKESHTransactionItemErrorData;

// The two ids differ in every field and every byte, so a mixed-up or partly copied id cannot
// compare equal.
constexpr KYUUID kItemId = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr KYUUID kTransactionId = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {8, 7, 6, 5, 4, 3, 2, 1}};

// Returns an entry whose only reference belongs to the returned pointer, so a list that should
// outlive that pointer has to add its own.
CKyCompPtr<CKESHTransactionItemErrorData> MakeItem(const KYUUID& id, KYRESULT code)
{
    CKyCompPtr<CKESHTransactionItemErrorData> item(new CKESHTransactionItemErrorData());
    // The cast views m_Id as a plain KYUUID, which lets the whole constant be assigned at once.
    static_cast<KYUUID&>(item->m_Id) = id;
    item->m_ErrorCode = code;
    return item;
}

// The count starts at 0xFFFFFFFF, so a call that succeeds without writing cannot be taken for an
// empty array.
uint32_t CountOf(PI::IOstraTransactionItemErrorDataArray* items)
{
    uint32_t count = 0xFFFFFFFF;
    EXPECT_EQ(items->Count(&count), KY_R_OK);
    return count;
}

TEST(TransactionErrorReportTest, AReportHandsOutItsEntriesInOrderAndRefusesIndexesPastTheEnd)
{
    TraceCapture trace;
    trace.SetLevel("KESH", "KESHCommonLib", 2);
    CKyCompPtr<CKESHTransactionErrorDataArray> report(new CKESHTransactionErrorDataArray());

    uint32_t count = 7;
    ASSERT_EQ(report->Count(&count), KY_R_OK);
    EXPECT_EQ(count, 0u);

    PI::IOstraTransactionErrorData* element = nullptr;
    // In an empty report even index 0 is past the end. The largest value is tried as well, since
    // it would be -1 if the index were ever treated as signed.
    for (uint32_t index : {0u, 0xFFFFFFFFu})
    {
        trace.Clear();
        EXPECT_EQ(report->ElementAt(index, &element), KY_R_NOT_EXISTING);
        EXPECT_EQ(element, nullptr);
        ASSERT_TRUE(
            trace.Contains("Precondition unsatisfied. Function: "
                           "KESH::CKESHTransactionErrorDataArray::ElementAt, Condition: index >= 0 && "
                           "index < m_List.size(). Will return KY_R_NOT_EXISTING"))
            << trace.Dump();
    }

    // This entry is left as constructed, while the second gets an id, so the two can be told apart
    // when read back by index.
    CKyCompPtr<CKESHTransactionErrorData> first(new CKESHTransactionErrorData());
    CKyCompPtr<CKESHTransactionErrorData> second(new CKESHTransactionErrorData());
    static_cast<KYUUID&>(second->m_Id) = kTransactionId;
    ASSERT_EQ(report->Append(first), KY_R_OK);
    ASSERT_EQ(report->Append(second), KY_R_OK);
    // One reference is the test's own pointer and one belongs to the report.
    EXPECT_EQ(first->RefCount(), 2u);

    ASSERT_EQ(report->Count(&count), KY_R_OK);
    EXPECT_EQ(count, 2u);
    // Index 1 must give the entry appended last, which shows that the order of the calls is kept.
    ASSERT_EQ(report->ElementAt(1, &element), KY_R_OK);
    EXPECT_EQ(element, static_cast<PI::IOstraTransactionErrorData*>(second.Get()));
    KYUUID id{};
    EXPECT_EQ(element->GetId(&id), KY_R_OK);
    EXPECT_TRUE(KyIsEqualUUID(id, kTransactionId));
    // Starts as a failure, so the 0 expected below must really have been written by the getter.
    KYRESULT code = KY_R_FAIL;
    EXPECT_EQ(element->GetErrorCode(&code), KY_R_OK);
    EXPECT_EQ(code, KY_R_OK) << "a code the service did not set reads 0";
    // ElementAt handed out a reference along with the pointer, and the raw pointer does not give
    // it back by itself.
    element->Release();
    // With two entries the valid indexes are 0 and 1, so 2 is the first one refused.
    EXPECT_EQ(report->ElementAt(2, &element), KY_R_NOT_EXISTING);

    // Entries go when the report goes.
    report = nullptr;
    // The test held the only reference to the report, so clearing it destroyed the list and took
    // this count from 2 back to 1.
    EXPECT_EQ(first->RefCount(), 1u);
}

TEST(TransactionErrorReportTest, NullOutPointersAreRefusedInTheirForm)
{
    // The name picks the call in the lambda below, and the text is the full trace line expected
    // for it.
    struct Case
    {
        const char* name;
        KYRESULT expected;
        const char* text;
    };
    TraceCapture trace;
    trace.SetLevel("KESH", "KESHCommonLib", 2);
    CKyCompPtr<CKESHTransactionErrorDataArray> report(new CKESHTransactionErrorDataArray());
    CKyCompPtr<CKESHTransactionErrorData> transaction(new CKESHTransactionErrorData());
    CKyCompPtr<CKESHTransactionItemErrorData> item(new CKESHTransactionItemErrorData());

    // Maps a case name to its call. The last return takes every name not matched before it, so a
    // new case without its own branch would silently test item.GetErrorCode.
    const auto run = [&](const char* name) -> KYRESULT
    {
        const std::string n(name);
        if (n == "report.Count")
            return report->Count(nullptr);
        if (n == "report.ElementAt")
            return report->ElementAt(5, nullptr); // out of range too: the pointer is tested first
        if (n == "report.Append")
            return report->Append(nullptr);
        if (n == "transaction.GetId")
            return transaction->GetId(nullptr);
        if (n == "transaction.GetItems")
            return transaction->GetItems(nullptr);
        if (n == "transaction.GetErrorCode")
            return transaction->GetErrorCode(nullptr);
        if (n == "transaction.Append")
            return transaction->Append(nullptr);
        if (n == "item.GetId")
            return item->GetId(nullptr);
        return item->GetErrorCode(nullptr);
    };
    // The report answers KY_R_INVALID_POINTER, while transaction and item entries answer
    // KY_R_INVALID_ARGUMENTS. The order of the operands differs too, as in "nullptr != pCount"
    // against "pUUID != nullptr". Neighbouring literals are joined by the language, so each
    // expected text is one line however it is split here.
    const Case cases[] = {
        {"report.Count", KY_R_INVALID_POINTER,
         "Precondition unsatisfied. Function: KESH::CKESHTransactionErrorDataArray::Count, Condition: "
         "nullptr != "
         "pCount. Will return KY_R_INVALID_POINTER"},
        {"report.ElementAt", KY_R_INVALID_POINTER,
         "Precondition unsatisfied. Function: KESH::CKESHTransactionErrorDataArray::ElementAt, Condition: "
         "nullptr "
         "!= ppElement. Will return KY_R_INVALID_POINTER"},
        {"report.Append", KY_R_INVALID_POINTER,
         "Precondition unsatisfied. Function: KESH::CKESHTransactionErrorDataArray::Append, Condition: "
         "nullptr != "
         "pItem. Will return KY_R_INVALID_POINTER"},
        {"transaction.GetId", KY_R_INVALID_ARGUMENTS,
         "Precondition unsatisfied. Function: KESH::CKESHTransactionErrorData::GetId, Condition: pUUID != "
         "nullptr. Will return KY_R_INVALID_ARGUMENTS"},
        {"transaction.GetItems", KY_R_INVALID_ARGUMENTS,
         "Precondition unsatisfied. Function: KESH::CKESHTransactionErrorData::GetItems, Condition: ppItems "
         "!= "
         "nullptr. Will return KY_R_INVALID_ARGUMENTS"},
        {"transaction.GetErrorCode", KY_R_INVALID_ARGUMENTS,
         "Precondition unsatisfied. Function: KESH::CKESHTransactionErrorData::GetErrorCode, Condition: "
         "pErrorCode != nullptr. Will return KY_R_INVALID_ARGUMENTS"},
        {"transaction.Append", KY_R_INVALID_ARGUMENTS,
         "Precondition unsatisfied. Function: KESH::CKESHTransactionErrorData::Append, Condition: pItem != "
         "nullptr. Will return KY_R_INVALID_ARGUMENTS"},
        {"item.GetId", KY_R_INVALID_ARGUMENTS,
         "Precondition unsatisfied. Function: KESH::CKESHTransactionItemErrorData::GetId, Condition: pUUID "
         "!= "
         "nullptr. Will return KY_R_INVALID_ARGUMENTS"},
        {"item.GetErrorCode", KY_R_INVALID_ARGUMENTS,
         "Precondition unsatisfied. Function: KESH::CKESHTransactionItemErrorData::GetErrorCode, Condition: "
         "pErrorCode != nullptr. Will return KY_R_INVALID_ARGUMENTS"},
    };
    for (const Case& c : cases)
    {
        // Removes the line of the case before, so that the count of exactly one holds for every
        // case.
        trace.Clear();
        EXPECT_EQ(run(c.name), c.expected) << c.name;
        const auto lines = trace.Lines("KESH", "KESHCommonLib");
        // Must stop the test on a wrong count, because the checks after it read the first line.
        ASSERT_EQ(lines.size(), 1u) << c.name << "\n" << trace.Dump();
        EXPECT_EQ(lines[0].Text, c.text);
        EXPECT_EQ(lines[0].Level(), 2u);
    }

    // Below level 2 the answer is the same and nothing is written.
    trace.SetLevel("KESH", "KESHCommonLib", 1);
    trace.Clear();
    EXPECT_EQ(report->Count(nullptr), KY_R_INVALID_POINTER);
    EXPECT_EQ(trace.Count(), 0u);
}

TEST(TransactionErrorReportTest, GetItemsHandsOutANewSnapshotEachTime)
{
    CKyCompPtr<CKESHTransactionErrorData> transaction(new CKESHTransactionErrorData());
    // The temporary pointer is gone at the end of this statement, so from then on the entry lives
    // only through the list's reference.
    ASSERT_EQ(transaction->Append(MakeItem(kItemId, KY_R_INVALID_ARGUMENTS)), KY_R_OK);

    CKyCompPtr<PI::IOstraTransactionItemErrorDataArray> before;
    // Taken between the two appends on purpose: this array must stay at 1 entry while the
    // transaction grows to 2.
    ASSERT_EQ(transaction->GetItems(before.PutOut()), KY_R_OK);
    ASSERT_EQ(transaction->Append(MakeItem(kTransactionId, KY_R_OK)), KY_R_OK);
    CKyCompPtr<PI::IOstraTransactionItemErrorDataArray> after;
    ASSERT_EQ(transaction->GetItems(after.PutOut()), KY_R_OK);

    // Different addresses show that the second call did not extend and return the first array
    // again.
    EXPECT_NE(before.Get(), after.Get());
    EXPECT_EQ(CountOf(before), 1u);
    EXPECT_EQ(CountOf(after), 2u);

    CKyCompPtr<PI::IOstraTransactionItemErrorData> item;
    // Index 0 of the later array is the entry appended first, so its id and code must have come
    // through unchanged.
    ASSERT_EQ(after->ElementAt(0, item.PutOut()), KY_R_OK);
    KYUUID id{};
    KYRESULT code = KY_R_OK;
    ASSERT_EQ(item->GetId(&id), KY_R_OK);
    ASSERT_EQ(item->GetErrorCode(&code), KY_R_OK);
    EXPECT_TRUE(KyIsEqualUUID(id, kItemId));
    EXPECT_EQ(code, KY_R_INVALID_ARGUMENTS);
}

TEST(TransactionErrorReportTest, AppendSkipsObjectsOfAnotherKind)
{
    KyTest::CCountingFake stranger;
    CKyCompPtr<CKESHTransactionErrorData> transaction(new CKESHTransactionErrorData());
    // An object that does not answer as an item entry is skipped with KY_R_OK. The caller cannot
    // tell this from the result, only from the count.
    EXPECT_EQ(transaction->Append(&stranger), KY_R_OK);
    CKyCompPtr<PI::IOstraTransactionItemErrorDataArray> items;
    ASSERT_EQ(transaction->GetItems(items.PutOut()), KY_R_OK);
    EXPECT_EQ(CountOf(items), 0u);
    // Nothing may stay behind on a skipped object, not even a reference from asking for its
    // interface.
    EXPECT_EQ(stranger.References(), 0u);

    // An item entry answers its query with one reference that the list keeps.
    CKyCompPtr<CKESHTransactionItemErrorData> item = MakeItem(kItemId, KY_R_OK);
    EXPECT_EQ(transaction->Append(static_cast<PI::IOstraTransactionItemErrorData*>(item.Get())), KY_R_OK);
    // The test's pointer holds one reference and the list the other; a query reference that was
    // not handed over or given back would make it 3.
    EXPECT_EQ(item->RefCount(), 2u);
}

TEST(TransactionErrorReportTest, EachClassAnswersItsOwnInterfaceAndIKyUnknown)
{
    CKyCompPtr<CKESHTransactionErrorDataArray> report(new CKESHTransactionErrorDataArray());
    CKyCompPtr<CKESHTransactionErrorData> transaction(new CKESHTransactionErrorData());
    CKyCompPtr<CKESHTransactionItemErrorData> item(new CKESHTransactionItemErrorData());
    // The objects are borrowed from the pointers above. Each case's other id belongs to the next
    // class in a circle: report to transaction, transaction to item, item to report.
    struct Case
    {
        IKyUnknown* object;
        KYUUID own;
        KYUUID other;
    };
    for (const Case& c :
         {Case{report.Get(), PI::IID_IOstraTransactionErrorDataArray, PI::IID_IOstraTransactionErrorData},
          Case{transaction.Get(), PI::IID_IOstraTransactionErrorData, PI::IID_IOstraTransactionItemErrorData},
          Case{item.Get(), PI::IID_IOstraTransactionItemErrorData, PI::IID_IOstraTransactionErrorDataArray}})
    {
        // Both ids must lead to the same address, as the usual COM rule that IKyUnknown identifies
        // an object requires.
        for (const KYUUID& id : {c.own, IID_IKyUnknown})
        {
            void* out = nullptr;
            ASSERT_EQ(c.object->QueryInterface(id, &out), KY_R_OK);
            EXPECT_EQ(out, static_cast<void*>(c.object));
            // Each successful query added a reference, which is returned here so that the objects
            // can be destroyed at the end.
            static_cast<IKyUnknown*>(out)->Release();
        }
        // Starts as the variable's own address, simply a non-null value, so the null expected
        // after the refusal must have been written.
        void* out = &out;
        EXPECT_EQ(c.object->QueryInterface(c.other, &out), KY_R_NO_INTERFACE);
        EXPECT_EQ(out, nullptr);
    }
}
} // namespace
