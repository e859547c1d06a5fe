// Counting fakes: interface objects that record every AddRef, Release and
// QueryInterface, so a test can assert exact reference counts.
//
// A fake is owned by the test (on the stack or in a unique_ptr), not by its
// count: reaching 0 does not delete it, so its counters stay readable after the
// code under test has let go. A Release at 0 is recorded as an over-release
// instead of wrapping the count.
#pragma once

#include "kycore/kyresult.h"
#include <kycore/kyunknown.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace KyTest
{
// I is the interface the fake presents; a test class derived from the fake
// supplies I's own operations. Every listed id (and IID_IKyUnknown) is answered
// with the I face.
template <class I> class TCountingFake : public I
{
public:
    explicit TCountingFake(std::initializer_list<KYUUID> answeredIds = {}) : m_AnsweredIds(answeredIds) {}
    TCountingFake(const TCountingFake&) = delete;
    TCountingFake& operator=(const TCountingFake&) = delete;
    virtual ~TCountingFake() = default;

    uint32_t AddRef() override
    {
        m_AddRefs.fetch_add(1);
        return m_Count.fetch_add(1) + 1;
    }
    uint32_t Release() override
    {
        m_Releases.fetch_add(1);
        uint32_t current = m_Count.load();
        do
        {
            if (current == 0)
            {
                m_OverReleases.fetch_add(1);
                return 0;
            }
        } while (!m_Count.compare_exchange_weak(current, current - 1));
        return current - 1;
    }
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        m_Queries.fetch_add(1);
        if (ppv == nullptr)
            return KY_R_INVALID_POINTER;
        bool answered = KyIsEqualUUID(iid, IID_IKyUnknown);
        for (const KYUUID& id : m_AnsweredIds)
            answered = answered || KyIsEqualUUID(iid, id);
        if (!answered)
        {
            *ppv = nullptr;
            return KY_R_NO_INTERFACE;
        }
        AddRef();
        *ppv = static_cast<I*>(this);
        return KY_R_OK;
    }

    // References currently held by others.
    uint32_t References() const { return m_Count.load(); }
    uint32_t AddRefs() const { return m_AddRefs.load(); }
    uint32_t Releases() const { return m_Releases.load(); }
    uint32_t Queries() const { return m_Queries.load(); }
    uint32_t OverReleases() const { return m_OverReleases.load(); }

private:
    std::vector<KYUUID> m_AnsweredIds;
    std::atomic<uint32_t> m_Count{0};
    std::atomic<uint32_t> m_AddRefs{0};
    std::atomic<uint32_t> m_Releases{0};
    std::atomic<uint32_t> m_Queries{0};
    std::atomic<uint32_t> m_OverReleases{0};
};

using CCountingFake = TCountingFake<IKyUnknown>;

// A plug-in (I derives from IKyComponentLifecycle) that counts its
// activations and deactivations; a test class supplies I's own operations.
template <class I> class TLifecycleFake : public TCountingFake<I>
{
public:
    using TCountingFake<I>::TCountingFake;
    KYRESULT Activate() override
    {
        ++Activations;
        return KY_R_OK;
    }
    KYRESULT Deactivate() override
    {
        ++Deactivations;
        return KY_R_OK;
    }
    uint32_t Activations = 0;
    uint32_t Deactivations = 0;
};

// A faulty plug-in: every interface but IKyUnknown is answered with success
// and no interface.
class CEmptyAnswerFake : public CCountingFake
{
public:
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        if (ppv != nullptr && !KyIsEqualUUID(iid, IID_IKyUnknown))
        {
            *ppv = nullptr;
            return KY_R_OK;
        }
        return CCountingFake::QueryInterface(iid, ppv);
    }
};
} // namespace KyTest
