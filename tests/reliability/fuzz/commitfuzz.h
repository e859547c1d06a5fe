// The fuzz harness of Commit, shared by the libFuzzer target (clang only) and
// the replay program that every build runs over the seed corpus and the
// regression inputs.
//
// One service is started once, with the module's own scheduler and a store in
// a SQLite file. Each input decodes into a batch of transactions (creates,
// set-attribute items with values of every variant code, relations, deletes,
// unknown item types) against a small pool of object ids; the batch is
// committed and checked:
//   - the configuration callback is called once, with Commit's result;
//   - the report holds one entry per processed transaction up to and
//     including the first failing one, each with every item of it in order;
//   - a negative result leaves the store exactly as it was;
//   - otherwise the store equals a reference model that applied every item:
//     creations under their parent, deletions with everything below them and
//     every link to it, attribute values adjusted as the service adjusts them
//     (skipped where the service skips them), relations decoded as the
//     service decodes them;
//   - after the store is put back to its start, the core library's live
//     handles are back where they were.
// A broken invariant is printed and aborts the process, which libFuzzer keeps
// as a crash input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KyCommitFuzz
{
// Starts the host and the service; answers 0, or aborts.
int Initialize();
// Runs one input; always answers 0 (a broken invariant aborts).
int RunOne(const uint8_t* data, size_t size);

struct CStatistics
{
    uint64_t Inputs = 0;
    uint64_t Committed = 0;  // the call answered success
    uint64_t RolledBack = 0; // the call answered a failure
    uint64_t Unmodelled = 0; // committed, but the model could not follow every item
};
CStatistics Statistics();
} // namespace KyCommitFuzz
