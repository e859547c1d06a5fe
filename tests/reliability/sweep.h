// The failure sweep: a road run once undisturbed to count its host calls and
// the answers they owe, then once for every N with the Nth call refused, then
// once for every N with the Nth answer failed, each run in a fresh host. The
// road checks after each run what must hold whatever failed; the sweep checks
// that it covered at least as many points as the undisturbed run counted.
//
//   const KyReliability::CSweepTotals totals = KyReliability::Sweep("commit", [&](const CSweepPoint& point) {
//       CServiceHost host; ... set up ...
//       const CRun run = KyReliability::Armed(point, [&] { ... the road ... });
//       ... checks, under SCOPED_TRACE(run.FailedCall) ...
//       return run;
//   });
#pragma once

#include "host/hostsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace KyReliability
{
using HostSupport::CHostCallSweep;
using CRun = CHostCallSweep::CRun;

struct CSweepPoint
{
    uint32_t FailAt = 0; // 0: undisturbed
    CHostCallSweep::EFailure How = CHostCallSweep::EFailure::Refuse;

    bool Undisturbed() const { return FailAt == 0; }
};

struct CSweepTotals
{
    uint32_t Calls = 0;        // counted in the undisturbed run
    uint32_t Answers = 0;      // owed in the undisturbed run
    uint32_t RefusedCalls = 0; // points covered by refusing a call
    uint32_t FailedAnswers = 0;
    uint32_t Points() const { return RefusedCalls + FailedAnswers; }
};

// Runs body with the sweep armed at point and answers what the sweep saw.
template <class Body> CRun Armed(const CSweepPoint& point, Body&& body)
{
    CHostCallSweep::Start(point.FailAt, point.How);
    body();
    return CHostCallSweep::Stop();
}

// Upper bound of the points of one kind, so that a road whose calls never end
// fails instead of running for ever.
inline constexpr uint32_t MaxPoints = 5000;

inline CSweepTotals Sweep(const char* name, const std::function<CRun(const CSweepPoint&)>& road)
{
    CSweepTotals totals;
    const CRun undisturbed = road(CSweepPoint{});
    EXPECT_FALSE(undisturbed.Injected);
    totals.Calls = undisturbed.Calls;
    totals.Answers = undisturbed.Answers;
    if (::testing::Test::HasFailure())
        return totals; // the road itself is broken: nothing to sweep

    for (const CHostCallSweep::EFailure how :
         {CHostCallSweep::EFailure::Refuse, CHostCallSweep::EFailure::Answer})
    {
        uint32_t& covered =
            how == CHostCallSweep::EFailure::Refuse ? totals.RefusedCalls : totals.FailedAnswers;
        for (uint32_t n = 1; n <= MaxPoints; ++n)
        {
            SCOPED_TRACE(std::string(name) +
                         (how == CHostCallSweep::EFailure::Refuse ? ": refused call " : ": failed answer ") +
                         std::to_string(n));
            const CRun run = road(CSweepPoint{n, how});
            if (!run.Injected)
                break;
            ++covered;
            // One broken point is enough to read; the rest would repeat it.
            if (::testing::Test::HasFailure())
                return totals;
        }
    }
    std::printf("[ sweep    ] %s: %u failure points (%u refused calls of %u, %u failed answers of %u)\n",
                name, totals.Points(), totals.RefusedCalls, totals.Calls, totals.FailedAnswers,
                totals.Answers);
    std::fflush(stdout);
    EXPECT_GE(totals.RefusedCalls, totals.Calls)
        << name << ": fewer refused calls than the undisturbed run made";
    EXPECT_GE(totals.FailedAnswers, totals.Answers)
        << name << ": fewer failed answers than the undisturbed run owed";
    return totals;
}
} // namespace KyReliability
