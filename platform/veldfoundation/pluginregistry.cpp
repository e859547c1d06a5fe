// The plug-in registry: key -> factory. The host registers a factory per key;
// a test may put a replacement in front of it and take it away again. The
// registry's lock is never held while a factory runs, so a factory may itself
// create plug-ins by key.
#include "callgate.h"

#include "kycore/kyresult.h"
#include <kycore/kyunknown.h>
#include <veld/veldfoundation.h>
#include <veld/veldfoundation_testing.h>

#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace
{
// What is known of one key. The two factories are independent: an empty one means none is set, and
// setting or clearing the replacement leaves the registered one as it was.
struct CKeyEntry
{
    VeldTesting::PluginFactory Registered;
    VeldTesting::PluginFactory Replacement;
    // Plain pointers without a reference of their own. An instance stays listed after its last
    // release, so a pointer may be used only while someone else is known to hold the object.
    std::vector<IKyUnknown*> Instances;
    uint32_t Created = 0;
};

// Each method locks for its own short step and hands out copies, so callers work on their results
// without the lock. Two calls in a row are not one step: a factory fetched by Current may be
// replaced before it runs.
class CPluginRegistry
{
public:
    static CPluginRegistry& Get()
    {
        // Never destroyed: plug-ins may still be created while other
        // libraries' static objects are torn down at exit.
        static auto* registry = new CPluginRegistry();
        return *registry;
    }

    void Register(const std::wstring& key, VeldTesting::PluginFactory factory)
    {
        std::lock_guard lock(m_Mutex);
        // Makes the entry if the key is new. Registering again overwrites the earlier factory, and
        // a replacement already in place stays in front.
        m_Keys[key].Registered = std::move(factory);
    }
    void Replace(const std::wstring& key, VeldTesting::PluginFactory factory)
    {
        std::lock_guard lock(m_Mutex);
        m_Keys[key].Replacement = std::move(factory);
    }
    void Restore(const std::wstring& key)
    {
        std::lock_guard lock(m_Mutex);
        // Looked up with find, so that restoring an unknown key adds no entry.
        auto it = m_Keys.find(key);
        if (it != m_Keys.end())
            it->second.Replacement = nullptr;
    }
    void RestoreAll()
    {
        std::lock_guard lock(m_Mutex);
        // Entries and registered factories stay; only replacements and the record of what was made
        // are cleared, so counts start again from 0.
        for (auto& [key, entry] : m_Keys)
        {
            entry.Replacement = nullptr;
            entry.Instances.clear();
            entry.Created = 0;
        }
    }
    // Answers the registered factory even while a replacement is set, which lets a replacement
    // call the one it stands in for.
    VeldTesting::PluginFactory Registered(const std::wstring& key) const
    {
        std::lock_guard lock(m_Mutex);
        auto it = m_Keys.find(key);
        return it == m_Keys.end() ? VeldTesting::PluginFactory{} : it->second.Registered;
    }
    // The factory to use now: the replacement when there is one.
    VeldTesting::PluginFactory Current(const std::wstring& key) const
    {
        std::lock_guard lock(m_Mutex);
        auto it = m_Keys.find(key);
        if (it == m_Keys.end())
            return {};
        return it->second.Replacement ? it->second.Replacement : it->second.Registered;
    }
    void Made(const std::wstring& key, IKyUnknown* instance)
    {
        std::lock_guard lock(m_Mutex);
        CKeyEntry& entry = m_Keys[key];
        // Added before counting: if the list cannot grow, the exception leaves the count as it
        // was.
        entry.Instances.push_back(instance);
        entry.Created++;
    }
    std::vector<IKyUnknown*> Instances(const std::wstring& key) const
    {
        std::lock_guard lock(m_Mutex);
        auto it = m_Keys.find(key);
        return it == m_Keys.end() ? std::vector<IKyUnknown*>{} : it->second.Instances;
    }
    uint32_t Created(const std::wstring& key) const
    {
        std::lock_guard lock(m_Mutex);
        auto it = m_Keys.find(key);
        return it == m_Keys.end() ? 0 : it->second.Created;
    }
    std::vector<std::wstring> Keys() const
    {
        std::lock_guard lock(m_Mutex);
        std::vector<std::wstring> keys;
        // A key whose only factory was a replacement keeps its entry after Restore; such empty
        // entries are left out. Keys come in the map's order.
        for (const auto& [key, entry] : m_Keys)
            if (entry.Registered || entry.Replacement)
                keys.push_back(key);
        return keys;
    }

private:
    mutable std::mutex m_Mutex;
    std::map<std::wstring, CKeyEntry> m_Keys;
};

std::wstring KeyText(const KYCHAR* key)
{
    // A wide string must not be built from null, so null becomes the empty key, which
    // CreateMainPluginByKey refuses.
    return key ? std::wstring(key) : std::wstring();
}
} // namespace

VELD_API KYRESULT CreateMainPluginByKey(const KYCHAR* key, IKyUnknown** out)
{
    if (!out)
        return KY_R_INVALID_POINTER;
    *out = nullptr;
    if (!key || !*key)
        return KY_R_INVALID_ARGUMENTS;
    // The key goes along as detail, so a gate can refuse one plug-in and let others pass.
    if (const KYRESULT gated = VeldPassCallGate("CreateMainPluginByKey", key); gated < 0)
        return gated;
    try
    {
        const std::wstring name(key);
        // A copy of the factory, taken under the lock and called after it is released. It stays
        // valid if the key is replaced or restored meanwhile.
        VeldTesting::PluginFactory factory = CPluginRegistry::Get().Current(name);
        if (!factory)
            return KY_R_CLASS_NOT_AVAILABLE;
        IKyUnknown* instance = nullptr;
        const KYRESULT rc = factory(&instance);
        // Only negative codes are failures; a positive one goes on as success and the caller gets
        // 0.
        if (rc < 0)
        {
            // A factory that fails must not hand anything out; if it did
            // anyway, the reference is not ours to keep.
            if (instance)
                instance->Release();
            return rc;
        }
        // A factory may report success and deliver nothing; the caller then gets the same code as
        // for an unknown key.
        if (!instance)
            return KY_R_CLASS_NOT_AVAILABLE;
        // The instance is recorded before it is handed out. If that fails, its reference is
        // released here, since the caller gets none, and the outer handlers turn the exception
        // into a code.
        try
        {
            CPluginRegistry::Get().Made(name, instance);
        }
        catch (...)
        {
            instance->Release();
            throw;
        }
        *out = instance;
        return 0;
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
    catch (...)
    {
        // Exceptions thrown by the factory end here too, so none of them crosses the exported
        // function.
        return KY_R_UNEXPECTED;
    }
}

VELD_API KYRESULT VELDRegisterPluginFactory(const KYCHAR* key, VELDPLUGINFACTORY factory)
{
    if (!key || !*key || !factory)
        return KY_R_INVALID_ARGUMENTS;
    try
    {
        // The plain function pointer is wrapped as a PluginFactory, the type replacements use as
        // well.
        CPluginRegistry::Get().Register(key, factory);
        return 0;
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
    catch (...)
    {
        return KY_R_UNEXPECTED;
    }
}

namespace VeldTesting
{
PluginFactory GetDefaultPluginFactory(const KYCHAR* key)
{
    // Empty when nothing is registered under the key, so test it before calling.
    return CPluginRegistry::Get().Registered(KeyText(key));
}

void ReplacePluginFactory(const KYCHAR* key, PluginFactory factory)
{
    CPluginRegistry::Get().Replace(KeyText(key), std::move(factory));
}

void RestorePluginFactory(const KYCHAR* key)
{
    CPluginRegistry::Get().Restore(KeyText(key));
}

void RestoreAllPluginFactories()
{
    CPluginRegistry::Get().RestoreAll();
}

std::vector<std::wstring> RegisteredPluginKeys()
{
    return CPluginRegistry::Get().Keys();
}

std::vector<IKyUnknown*> PluginInstances(const KYCHAR* key)
{
    return CPluginRegistry::Get().Instances(KeyText(key));
}

uint32_t PluginCreationCount(const KYCHAR* key)
{
    return CPluginRegistry::Get().Created(KeyText(key));
}
} // namespace VeldTesting
