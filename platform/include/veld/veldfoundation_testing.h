// Test hooks of the foundation library. Only tests and test fixtures use them.
#pragma once

#include <veld/veldfoundation.h>

#include <functional>
#include <string>
#include <vector>

#define VELD_TESTING_API __attribute__((visibility("default")))

namespace VeldTesting
{
using PluginFactory = std::function<KYRESULT(IKyUnknown** out)>;

// The factory the host registered for the key (empty when none): a test can
// wrap it in a replacement to see, hold or refuse what it makes.
VELD_TESTING_API PluginFactory GetDefaultPluginFactory(const KYCHAR* key);
// Puts a factory in front of the key's registered one until it is restored.
// A key without a registered factory becomes creatable this way too.
VELD_TESTING_API void ReplacePluginFactory(const KYCHAR* key, PluginFactory factory);
VELD_TESTING_API void RestorePluginFactory(const KYCHAR* key);
// Restores every key and forgets the recorded instances and counts.
VELD_TESTING_API void RestoreAllPluginFactories();
// Every key with a factory (registered or replaced), in key order.
VELD_TESTING_API std::vector<std::wstring> RegisteredPluginKeys();

// Instances that CreateMainPluginByKey handed out for the key since the last
// RestoreAllPluginFactories, in creation order. The pointers identify them; the
// registry holds no reference, so only a test that knows an instance is still
// alive may call it.
VELD_TESTING_API std::vector<IKyUnknown*> PluginInstances(const KYCHAR* key);
// Successful creations for the key since the last RestoreAllPluginFactories.
VELD_TESTING_API uint32_t PluginCreationCount(const KYCHAR* key);

// What OSGetExecutableFilePath answers from now on; null answers the real path
// again.
VELD_TESTING_API void SetExecutableFilePath(const KYCHAR* path);

// A function that every call of the library passes first (CreateMainPluginByKey
// with the key as detail, CreateDirectoryRecursive, OSGetExecutableFilePath,
// VELDCreateEvent, VELDSetEvent, VELDWaitForSingleEvent): a negative answer
// fails the call with that result (VELDCreateEvent answers null) before it does
// anything. Null: no gate. A host's failure sweep sets it.
using CallGate = KYRESULT (*)(const char* call, const KYCHAR* detail) noexcept;
VELD_TESTING_API void SetCallGate(CallGate gate);

// Every event time-out is multiplied by the factor (1.0 = real time), so that
// a wait of 60000 ms can end in milliseconds. VELD_INFINITE is never scaled.
VELD_TESTING_API void SetEventTimeoutScale(double factor);
// Events made and not yet destroyed.
VELD_TESTING_API uint32_t LiveEventCount();
// Threads that are inside VELDWaitForSingleEvent right now.
VELD_TESTING_API uint32_t WaitingEventCount();
} // namespace VeldTesting
