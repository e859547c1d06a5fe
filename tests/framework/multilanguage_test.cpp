/*
 * Tests a collection of texts that holds one entry per language id, together with its iterators
 * and entries, all reference counted. Set and TextOf write and read texts through the collection,
 * while Get, ElementAt and an iterator hand out the entries themselves, each with a reference the
 * caller has to release. A live iterator blocks changes to the collection and keeps it alive. The
 * fixture creates an empty collection for each test and checks afterwards that no string handle is
 * left over; fake entries show which references the collection holds.
 */
#include "framework/multilanguage.h"

#include "framework/kycompptr.h"
#include "framework/kystring.h"
#include "kycore/kyresult.h"
#include "support/countingfake.h"
#include <kycore/kycore_testing.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
using PI::IMultiLanguageData;
using PI::IMultiLanguageString;
using PI::IMultiLanguageStringIterator;

// An entry the test owns, to see the references the collection takes.
class CFakeEntry : public KyTest::TCountingFake<IMultiLanguageData>
{
public:
    // A negative languageResult makes an entry that cannot tell its language; by default it
    // reports languageId.
    CFakeEntry(uint32_t languageId, KYRESULT languageResult = KY_R_OK)
        : TCountingFake({PI::IID_IMultiLanguageData}), m_LanguageId(languageId),
          m_LanguageResult(languageResult)
    {
    }
    KYRESULT GetLanguage(uint32_t* languageId) override
    {
        // On failure the out value stays untouched, so a collection that ignored the result would
        // file the entry under whatever its own variable held.
        if (m_LanguageResult < 0)
            return m_LanguageResult;
        *languageId = m_LanguageId;
        return KY_R_OK;
    }
    // Each call creates a new string that the caller has to destroy. The fixed text shows that an
    // answer came from a fake and not from an entry made by SetText.
    KYRESULT GetText(KYSTR* text) override
    {
        *text = KyCreateString(L"fake");
        return KY_R_OK;
    }

private:
    uint32_t m_LanguageId;
    KYRESULT m_LanguageResult;
};

class MultiLanguageTest : public ::testing::Test
{
protected:
    // Tracking is switched on before the collection exists, so the strings it creates are covered
    // from the start.
    void SetUp() override
    {
        KyTestSetHandleTracking(true);
        m_Text = new PI::CMultiLanguageString();
    }
    void TearDown() override
    {
        // The collection has to go before the balance check, because the texts it still holds
        // would count as left over. Iterators and entries local to a test are already gone, since
        // TearDown runs after the test body.
        m_Text.Release();
        EXPECT_TRUE(m_Handles.Balanced()) << m_Handles.DeltaText();
        KyTestSetHandleTracking(false);
    }

    // The string ends with this function while tests read the text later, so the collection has to
    // keep a copy. A failed ASSERT leaves only this helper, not the calling test.
    void Set(uint32_t languageId, const KYCHAR* text)
    {
        CKyString value(text);
        ASSERT_EQ(m_Text->SetText(languageId, value.GetHandle()), KY_R_OK);
    }

    // Gives the text or, on failure, the result code in angle brackets, so a test can compare both
    // outcomes the same way. The text is copied into the result before its handle is destroyed.
    std::wstring TextOf(uint32_t languageId)
    {
        KYSTR text = nullptr;
        const KYRESULT rc = m_Text->GetText(languageId, &text);
        std::wstring result = rc < 0 ? L"<" + std::to_wstring(rc) + L">" : std::wstring(text);
        if (text != nullptr)
            KyDestroyString(text);
        return result;
    }

    uint32_t Count()
    {
        // Starts at a value no test expects, so a Count that reports success without writing is
        // noticed.
        uint32_t count = 0xFFFFFFFFu;
        EXPECT_EQ(m_Text->Count(&count), KY_R_OK);
        return count;
    }

    static uint32_t LanguageOf(IMultiLanguageData* entry)
    {
        uint32_t languageId = 0;
        EXPECT_EQ(entry->GetLanguage(&languageId), KY_R_OK);
        return languageId;
    }

    // Being a member, this is constructed before SetUp runs, so it exists before the collection
    // creates any string.
    KyLiveHandleCheck m_Handles;
    CKyCompPtr<IMultiLanguageString> m_Text;
};

TEST_F(MultiLanguageTest, SetTextOfTheSameLanguageKeepsOneEntryWithTheLastText)
{
    Set(1031, L"erster Text");
    Set(1031, L"zweiter Text");
    EXPECT_EQ(Count(), 1u);
    EXPECT_EQ(TextOf(1031), L"zweiter Text");
    EXPECT_EQ(TextOf(1033), L"<" + std::to_wstring(KY_R_NOT_EXISTING) + L">");
}

TEST_F(MultiLanguageTest, IteratorWalksTheEntriesInAscendingLanguageOrder)
{
    // The ids go in unsorted: a walk in insertion order would begin with 1033 instead of 1031.
    for (uint32_t languageId : {1033u, 1031u, 3082u})
        Set(languageId, L"text");
    CKyCompPtr<IMultiLanguageStringIterator> iterator;
    ASSERT_EQ(m_Text->CreateIterator(iterator.PutOut()), KY_R_OK);

    std::vector<uint32_t> seen;
    // Reset already stands on the first entry, so the loop moves on only from its second step.
    // Three entries take one Reset and two MoveNext calls, and the third MoveNext runs past the
    // end.
    ASSERT_EQ(iterator->Reset(), KY_R_OK);
    for (int step = 0; step < 3; ++step)
    {
        if (step > 0)
        {
            ASSERT_EQ(iterator->MoveNext(), KY_R_OK);
        }
        CKyCompPtr<IMultiLanguageData> entry;
        ASSERT_EQ(iterator->Current(entry.PutOut()), KY_R_OK);
        seen.push_back(LanguageOf(entry));
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{1031, 1033, 3082}));

    EXPECT_EQ(iterator->MoveNext(), KY_R_NOT_EXISTING);
    // The address is only a non-null marker and is never dereferenced. It shows that Current
    // clears the out pointer on failure, whereas Get refuses one that is not null.
    IMultiLanguageData* entry = reinterpret_cast<IMultiLanguageData*>(&seen);
    EXPECT_EQ(iterator->Current(&entry), KY_R_NOT_EXISTING);
    EXPECT_EQ(entry, nullptr);
    // The position stays past the end until Reset.
    EXPECT_EQ(iterator->MoveNext(), KY_R_NOT_EXISTING);
    EXPECT_EQ(iterator->Reset(), KY_R_OK);
}

TEST_F(MultiLanguageTest, ResetOverAnEmptyTextAnswersNotExisting)
{
    CKyCompPtr<IMultiLanguageStringIterator> iterator;
    ASSERT_EQ(m_Text->CreateIterator(iterator.PutOut()), KY_R_OK);
    // With no first entry to stand on, Reset fails, although creating the iterator succeeded.
    EXPECT_EQ(iterator->Reset(), KY_R_NOT_EXISTING);
    CKyCompPtr<IMultiLanguageData> entry;
    EXPECT_EQ(iterator->Current(entry.PutOut()), KY_R_NOT_EXISTING);
    EXPECT_FALSE(entry);
}

TEST_F(MultiLanguageTest, LiveIteratorsLockTheTextAgainstChanges)
{
    Set(1031, L"Text");
    // This entry lives on the test's stack while the collection lives until TearDown, so the Clear
    // at the end has to release it before the test returns.
    CFakeEntry other(1033);
    CKyString replacement(L"neu");

    struct Case
    {
        const char* name;
        std::function<KYRESULT()> call;
    };
    // Each call would change the collection if it were not locked; the same SetText, Add and Clear
    // succeed below once both iterators are gone.
    const Case changes[] = {
        {"Add", [&] { return m_Text->Add(&other); }},
        {"SetText", [&] { return m_Text->SetText(1031, replacement.GetHandle()); }},
        {"Remove", [&] { return m_Text->Remove(1031); }},
        {"Clear", [&] { return m_Text->Clear(); }},
    };

    CKyCompPtr<IMultiLanguageStringIterator> first;
    CKyCompPtr<IMultiLanguageStringIterator> second;
    ASSERT_EQ(m_Text->CreateIterator(first.PutOut()), KY_R_OK);
    ASSERT_EQ(m_Text->CreateIterator(second.PutOut()), KY_R_OK) << "creating iterators stays allowed";
    // Round 0 runs with both iterators alive, round 1 with only the second. A lock kept as a
    // simple flag and dropped with the first iterator would let the changes of round 1 through.
    for (int round = 0; round < 2; ++round)
    {
        for (const Case& change : changes)
        {
            EXPECT_EQ(change.call(), KY_R_ACCESS_DENIED) << change.name << " round " << round;
            EXPECT_EQ(Count(), 1u) << change.name;
            EXPECT_EQ(TextOf(1031), L"Text") << change.name;
        }
        EXPECT_EQ(other.References(), 0u) << "a refused Add keeps no reference";
        // One iterator gone, the other still locks.
        first.Release();
    }

    second.Release();
    EXPECT_EQ(m_Text->SetText(1031, replacement.GetHandle()), KY_R_OK);
    EXPECT_EQ(TextOf(1031), L"neu");
    EXPECT_EQ(m_Text->Add(&other), KY_R_OK);
    EXPECT_EQ(Count(), 2u);
    EXPECT_EQ(m_Text->Clear(), KY_R_OK);
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(other.References(), 0u);
}

TEST_F(MultiLanguageTest, AddStoresTheEntryUnderItsOwnLanguage)
{
    CFakeEntry first(1031);
    CFakeEntry replacement(1031);
    ASSERT_EQ(m_Text->Add(&first), KY_R_OK);
    EXPECT_EQ(first.References(), 1u);
    ASSERT_EQ(m_Text->Add(&first), KY_R_OK);
    EXPECT_EQ(first.References(), 1u) << "storing the same entry again changes nothing";

    // Both fakes report 1031, so the new entry takes the place of the old one: the references of
    // first go from 1 to 0, those of replacement from 0 to 1, and Count stays 1.
    ASSERT_EQ(m_Text->Add(&replacement), KY_R_OK);
    EXPECT_EQ(first.References(), 0u) << "the replaced entry is released";
    EXPECT_EQ(replacement.References(), 1u);
    EXPECT_EQ(Count(), 1u);
    EXPECT_EQ(TextOf(1031), L"fake");

    EXPECT_EQ(m_Text->Remove(1031), KY_R_OK);
    EXPECT_EQ(replacement.References(), 0u);
    EXPECT_EQ(first.OverReleases() + replacement.OverReleases(), 0u);
}

TEST_F(MultiLanguageTest, AddOfAnEntryThatCannotNameItsLanguageStoresNothing)
{
    // Language 0 is occupied because it is the id a zero-initialised variable would hold. If Add
    // went on after the failed GetLanguage with such a variable, this text would be replaced.
    Set(0, L"Text for language 0");
    CFakeEntry broken(7, KY_R_UNEXPECTED);
    EXPECT_EQ(m_Text->Add(&broken), KY_R_UNEXPECTED);
    EXPECT_EQ(broken.References(), 0u);
    EXPECT_EQ(Count(), 1u);
    EXPECT_EQ(TextOf(0), L"Text for language 0") << "not replaced under a guessed id";
    EXPECT_EQ(m_Text->Add(nullptr), KY_R_INVALID_POINTER);
}

TEST_F(MultiLanguageTest, GetHandsOutTheEntryOnlyIntoAnEmptyOutPointer)
{
    CFakeEntry entry(1033);
    ASSERT_EQ(m_Text->Add(&entry), KY_R_OK);

    // Overwriting a pointer that is already set would lose the reference behind it, so Get takes
    // only an empty one.
    IMultiLanguageData* held = &entry;
    EXPECT_EQ(m_Text->Get(1033, &held), KY_R_INVALID_POINTER);
    EXPECT_EQ(held, &entry) << "a held pointer is not overwritten";
    EXPECT_EQ(m_Text->Get(1033, nullptr), KY_R_INVALID_POINTER);

    IMultiLanguageData* out = nullptr;
    EXPECT_EQ(m_Text->Get(1031, &out), KY_R_NOT_EXISTING);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(m_Text->Get(1033, &out), KY_R_OK);
    EXPECT_EQ(out, &entry);
    // The collection holds one reference and the caller the other. The Release below brings the
    // count to 1, and Remove brings it to 0.
    EXPECT_EQ(entry.References(), 2u) << "one reference for the caller";
    out->Release();
    EXPECT_EQ(m_Text->Remove(1033), KY_R_OK);
    EXPECT_EQ(m_Text->Remove(1033), KY_R_OK) << "removing an absent id is no failure";
    EXPECT_EQ(entry.References(), 0u);
}

TEST_F(MultiLanguageTest, NullOutPointersAnswerTheCodeOfEachFace)
{
    Set(1031, L"Text");
    CKyCompPtr<IMultiLanguageStringIterator> iterator;
    ASSERT_EQ(m_Text->CreateIterator(iterator.PutOut()), KY_R_OK);
    CKyCompPtr<IMultiLanguageData> entry;
    ASSERT_EQ(m_Text->Get(1031, entry.PutOut()), KY_R_OK);
    // The cast holds because SetUp put a CMultiLanguageString into m_Text.
    auto* collection = static_cast<PI::CMultiLanguageString*>(m_Text.Get());

    struct Case
    {
        const char* name;
        std::function<KYRESULT()> call;
        KYRESULT expected;
    };
    // The collection and the iterator answer a null out pointer with one code, the entry with
    // another. GetText of the collection returns the entry's code, which is why the text for 1031
    // is set first.
    const Case cases[] = {
        {"collection Count", [&] { return m_Text->Count(nullptr); }, KY_R_INVALID_POINTER},
        {"collection CreateIterator", [&] { return m_Text->CreateIterator(nullptr); }, KY_R_INVALID_POINTER},
        {"collection ElementAt", [&] { return collection->ElementAt(0, nullptr); }, KY_R_INVALID_POINTER},
        {"iterator Current", [&] { return iterator->Current(nullptr); }, KY_R_INVALID_POINTER},
        {"entry GetLanguage", [&] { return entry->GetLanguage(nullptr); }, KY_R_INVALID_ARGUMENTS},
        {"entry GetText", [&] { return entry->GetText(nullptr); }, KY_R_INVALID_ARGUMENTS},
        {"collection GetText (the entry's answer)", [&] { return m_Text->GetText(1031, nullptr); },
         KY_R_INVALID_ARGUMENTS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), c.expected) << c.name;
}

TEST_F(MultiLanguageTest, CollectionElementAtClearsTheOutPointerBeforeTheRangeCheck)
{
    Set(1031, L"Text");
    auto* collection = static_cast<PI::CMultiLanguageString*>(m_Text.Get());
    // Any non-null address will do here, as it is compared but never dereferenced. With one entry
    // stored, index 1 is the first outside the range.
    IMultiLanguageData* out = reinterpret_cast<IMultiLanguageData*>(this);
    EXPECT_EQ(collection->ElementAt(1, &out), KY_R_NOT_EXISTING);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(collection->ElementAt(0, &out), KY_R_OK);
    EXPECT_EQ(LanguageOf(out), 1031u);
    out->Release();
    // ElementAt hands out an entry without leaving an iterator behind, so it does not lock the
    // collection.
    EXPECT_FALSE(collection->HasIterators());
}

TEST_F(MultiLanguageTest, AnInvalidatedIteratorRefusesEveryStep)
{
    Set(1031, L"Text");
    CKyCompPtr<IMultiLanguageStringIterator> iterator;
    ASSERT_EQ(m_Text->CreateIterator(iterator.PutOut()), KY_R_OK);
    // The text and its entry still exist, so the refusals below come from the invalidated state
    // alone and not from an empty collection.
    static_cast<PI::CMultiLanguageString::Iterator*>(iterator.Get())->Invalidate();

    EXPECT_EQ(iterator->Reset(), KY_R_INCONSISTENT_CONFIGURATION);
    EXPECT_EQ(iterator->MoveNext(), KY_R_INCONSISTENT_CONFIGURATION);
    IMultiLanguageData* out = reinterpret_cast<IMultiLanguageData*>(this);
    EXPECT_EQ(iterator->Current(&out), KY_R_INCONSISTENT_CONFIGURATION);
    EXPECT_EQ(out, nullptr);
    // The null check comes before the state check, so a null pointer gets its own code even from
    // an invalidated iterator.
    EXPECT_EQ(iterator->Current(nullptr), KY_R_INVALID_POINTER);
}

TEST_F(MultiLanguageTest, AnIteratorKeepsItsTextAliveAfterTheOwnerLetGo)
{
    Set(1031, L"Text");
    CKyCompPtr<IMultiLanguageStringIterator> iterator;
    ASSERT_EQ(m_Text->CreateIterator(iterator.PutOut()), KY_R_OK);
    EXPECT_EQ(m_Text.Release(), 1u) << "the iterator's reference remains";

    ASSERT_EQ(iterator->Reset(), KY_R_OK);
    CKyCompPtr<IMultiLanguageData> entry;
    ASSERT_EQ(iterator->Current(entry.PutOut()), KY_R_OK);
    EXPECT_EQ(LanguageOf(entry), 1031u);
    // The entry goes first, because a reference still held here would keep its text alive and
    // upset the balance check. The iterator's Release then returns 0 and takes the collection with
    // it.
    entry.Release();
    EXPECT_EQ(iterator.Release(), 0u);
    EXPECT_TRUE(m_Handles.Balanced()) << "the text went with its last iterator: " << m_Handles.DeltaText();
}

TEST_F(MultiLanguageTest, EachFaceAnswersOnlyItsOwnInterface)
{
    Set(1031, L"Text");
    CKyCompPtr<IMultiLanguageStringIterator> iterator;
    ASSERT_EQ(m_Text->CreateIterator(iterator.PutOut()), KY_R_OK);
    CKyCompPtr<IMultiLanguageData> entry;
    ASSERT_EQ(m_Text->Get(1031, entry.PutOut()), KY_R_OK);

    struct Case
    {
        IKyUnknown* object;
        const KYUUID* own;
    };
    const KYUUID* ids[] = {&PI::IID_IMultiLanguageString, &PI::IID_IMultiLanguageStringIterator,
                           &PI::IID_IMultiLanguageData};
    // Three objects asked for three ids make nine queries, of which three succeed. The own id can
    // be recognised by its address, because own and id both point to the same constants.
    for (const Case& c :
         {Case{m_Text.Get(), ids[0]}, Case{iterator.Get(), ids[1]}, Case{entry.Get(), ids[2]}})
    {
        for (const KYUUID* id : ids)
        {
            void* out = nullptr;
            const KYRESULT rc = c.object->QueryInterface(*id, &out);
            if (id == c.own)
            {
                EXPECT_EQ(rc, KY_R_OK);
                // The answer has to be the same address as the object, since the void pointer is
                // cast straight to IKyUnknown to release it.
                EXPECT_EQ(out, c.object);
                static_cast<IKyUnknown*>(out)->Release();
            }
            else
            {
                EXPECT_EQ(rc, KY_R_NO_INTERFACE);
                EXPECT_EQ(out, nullptr);
            }
        }
        void* unknown = nullptr;
        ASSERT_EQ(c.object->QueryInterface(IID_IKyUnknown, &unknown), KY_R_OK);
        EXPECT_EQ(unknown, c.object);
        static_cast<IKyUnknown*>(unknown)->Release();
    }
}

TEST(MultiLanguageDataTest, CopiesItsTextAndHandsOutNewCopies)
{
    // This test has no fixture, so it makes its own check. The inner block destroys both entries
    // before the balance is read.
    KyLiveHandleCheck handles;
    {
        KYSTR source = KyCreateString(L"Bericht");
        CKyCompPtr<IMultiLanguageData> entry(new PI::CMultiLanguageData(1031, source));
        // The source is destroyed before the first GetText, so the entry can answer "Bericht" only
        // from its own copy.
        KyDestroyString(source);
        CKyCompPtr<IMultiLanguageData> empty(new PI::CMultiLanguageData(1033, nullptr));

        struct Case
        {
            IMultiLanguageData* entry;
            const KYCHAR* text;
        };
        // An entry built from a null text answers with an empty string, not with null. Two calls
        // give two different handles, and the caller destroys each of them.
        for (const Case& c : {Case{entry.Get(), L"Bericht"}, Case{empty.Get(), L""}})
        {
            KYSTR first = nullptr;
            KYSTR second = nullptr;
            ASSERT_EQ(c.entry->GetText(&first), KY_R_OK);
            ASSERT_EQ(c.entry->GetText(&second), KY_R_OK);
            ASSERT_NE(first, nullptr) << "a new text also when the entry has none";
            EXPECT_STREQ(first, c.text);
            EXPECT_NE(first, second);
            KyDestroyString(first);
            KyDestroyString(second);
        }
        uint32_t languageId = 0;
        EXPECT_EQ(empty->GetLanguage(&languageId), KY_R_OK);
        EXPECT_EQ(languageId, 1033u);
    }
    EXPECT_TRUE(handles.Balanced()) << handles.DeltaText();
}
} // namespace
