// A fresh host for one test: project settings that point into a temporary
// folder (the object framework's store in memory unless the test names a
// database file), every host plug-in key in the foundation library's registry with its
// own factory, and every plug-in's test state (failure rules, recorded calls,
// counts, reply modes, the alarm log) back to the start. The destructor lets
// pending answers run, drops held ones, waits (bounded) until every object
// framework made since is gone, restores the factories and removes the folder,
// so the next test finds the same host.
//
//   class MyTest : public KyTest::FreshHostTest {};
//   TEST_F(MyTest, ...) { Host().ProjectFolder(); ... }
#pragma once

#include "host/hostproject.h"

#include "framework/kycompptr.h"
#include <pi/serviceadapter.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace KyTest
{
class CFreshHost
{
public:
    CFreshHost();
    ~CFreshHost();
    CFreshHost(const CFreshHost&) = delete;
    CFreshHost& operator=(const CFreshHost&) = delete;

    // The temporary folder of this host; the project folder lies inside it.
    const std::filesystem::path& Root() const { return m_Root; }
    const std::filesystem::path& ProjectFolder() const { return m_ProjectFolder; }
    HostRuntime::CProjectSettings Settings() const { return HostRuntime::GetProjectSettings(); }
    void SetSettings(const HostRuntime::CProjectSettings& settings)
    {
        HostRuntime::SetProjectSettings(settings);
    }

    // The object framework keeps the storage instance
    // "StorageManager_Reporting_Sqlite" in memory unless a test names a
    // database file: this one (default: the project's default file in the
    // project folder), from the next opening of the store on. Answers the path.
    std::filesystem::path UseDatabaseFile(std::filesystem::path file = {});
    // Closes every store of the object framework as the end of the process
    // would: what only memory held is gone, a database file stays and is free
    // for the next opening (a new framework's Initialize).
    void CloseObjectStores() const;

    // Writes a file below Root() (parents made) and answers its path.
    std::filesystem::path WriteFile(std::string_view relativePath, std::string_view content) const;
    // A new service adapter, as the host would hand it to a service.
    CKyCompPtr<PI::IServiceAdapter> CreateServiceAdapter() const;
    // Event time-outs run at this fraction of real time until the host ends.
    void ScaleEventTimeouts(double factor) const;

private:
    std::filesystem::path m_Root;
    std::filesystem::path m_ProjectFolder;
    // Object framework instances alive when this host was made.
    uint32_t m_FrameworksBefore = 0;
};

class FreshHostTest : public ::testing::Test
{
protected:
    void SetUp() override { m_Host.emplace(); }
    void TearDown() override { m_Host.reset(); }
    CFreshHost& Host() { return *m_Host; }

private:
    std::optional<CFreshHost> m_Host;
};
} // namespace KyTest
