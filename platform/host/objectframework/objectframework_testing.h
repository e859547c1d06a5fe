// Test hooks of the object framework stand-in ("PIObjectFramework"). Only tests,
// test fixtures and benchmarks use them.
#pragma once

#include "host/hostsupport.h"
#include "ofstore.h"

#include "framework/kyvariant.h"
#include <pi/objectframework.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace HostRuntime::ObjectFrameworkTesting
{
// Failure injection, call recording and reply modes of every framework
// instance and of everything it hands out (call names: offramework.h).
HOSTSUPPORT_API HostSupport::CPluginControl& Control();

// Back to a fresh process: every store emptied and forgotten, the control
// reset, storage kind 2 (PI::StorageKind::Sqlite), the system clock, no
// unsubscribe hook, call recording on, no storage back end registered.
HOSTSUPPORT_API void Reset();

// Empties and forgets every store, as the end of the process would, and
// nothing else: a store with a database file closes it, and the next opening
// of its instance reads it again.
HOSTSUPPORT_API void CloseStores();

// The storage kind that Initialize asks the configuration for.
HOSTSUPPORT_API void SetStorageKind(uint32_t kind);
// The clock of creation and modification times (100-ns ticks since 1601);
// an empty function restores the system clock.
HOSTSUPPORT_API void SetClock(std::function<int64_t()> clock);
// Runs on the unsubscribing thread whenever Subscribe(false) starts waiting
// for a notification of that sink that is in progress (reset: none).
HOSTSUPPORT_API void SetUnsubscribeWaitHook(std::function<void()> hook);
// Runs where a store applies a change set its back end has written, at the
// apply's first allocation (reset: none); a test throws std::bad_alloc there.
HOSTSUPPORT_API void SetApplyHook(std::function<void()> hook);
// Recording every call costs memory; a benchmark switches it off. Failure
// injection keeps working.
HOSTSUPPORT_API void SetCallRecording(bool on);
// The storage back end for stores of the instance opened from now on (with
// persistency asked for); an empty factory restores the in-memory one.
HOSTSUPPORT_API void SetStorageBackend(const std::wstring& instanceName,
                                       ObjectFramework::StorageBackendFactory factory);

// A transaction manager on the store of the instance, opened on first use as
// Initialize would open it. Its replies follow Control() like any other.
HOSTSUPPORT_API KYRESULT OpenTransactionManager(const KYCHAR* instanceName, PI::ITransactionManager** out);

// One object for Seed. Parent names an object seeded earlier or already in the
// store (null: none).
struct CSeedObject
{
    std::wstring TypeName;
    KYUUID GlobalId{};
    KYUUID Parent{};
    std::vector<std::pair<uint32_t, CKyVariant>> Attributes;
};

// Commits the objects in one transaction of the store, bypassing reply modes,
// failure injection and call recording. Answers the first refusal; then
// nothing is committed.
HOSTSUPPORT_API KYRESULT Seed(const KYCHAR* instanceName, const std::vector<CSeedObject>& objects);

// Waits until the notifications of every commit so far have been delivered.
HOSTSUPPORT_API bool WaitForNotifications(const KYCHAR* instanceName, std::chrono::milliseconds timeout);

// The committed objects of the store as canonical text (CObjectStore::Dump):
// equal texts, equal configurations. "" for a store that is not open.
HOSTSUPPORT_API std::string Dump(const KYCHAR* instanceName);
// One value as Dump writes it.
HOSTSUPPORT_API std::string DumpValue(const KYVARIANT& value);

struct CStoreStatistics
{
    bool Open = false;
    size_t Objects = 0;
    size_t Subscriptions = 0;
};
HOSTSUPPORT_API CStoreStatistics Statistics(const KYCHAR* instanceName);
} // namespace HostRuntime::ObjectFrameworkTesting
