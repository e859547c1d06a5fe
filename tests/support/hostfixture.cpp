#include "support/hostfixture.h"

#include "host/hostplugin.h"
#include "host/objectframework/objectframework_testing.h"
#include "host/serviceadapter/serviceadapter.h"
#include <veld/veldfoundation_testing.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace KyTest
{
namespace
{
// The project id the fresh host runs with; the project argument is its text.
constexpr KYUUID kProjectId = {0x5D1C3A27, 0x8E44, 0x4B19, {0x9F, 0x02, 0x6B, 0xA1, 0x7C, 0x3E, 0xD5, 0x48}};
constexpr const wchar_t* kProjectArgument = L"{5D1C3A27-8E44-4B19-9F02-6BA17C3ED548}";
constexpr uint32_t kLocalSystemId = 1;

fs::path MakeTemporaryFolder()
{
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error)
        base = "/tmp";
    std::string pattern = (base / "kyhost-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("cannot make a temporary folder below " + base.string());
    return fs::path(buffer.data());
}

void ResetHost()
{
    HostRuntimeResetPlugins();
    VeldTesting::RestoreAllPluginFactories();
    VeldTesting::SetEventTimeoutScale(1.0);
    VeldTesting::SetExecutableFilePath(nullptr);
}

uint32_t LiveFrameworks()
{
    return HostRuntime::ObjectFrameworkTesting::Control().Lifecycle().Live();
}

// A framework keeps the configuration its client handed to Initialize until
// it is destroyed, and its last reference may go on a thread that nothing
// joins (an answer's). The test's configuration (a fake on its stack or in
// its fixture) may only go once every framework the test made is gone: the
// destruction is counted after the configuration is released.
void WaitUntilTheFrameworksAreGone(uint32_t before)
{
    constexpr std::chrono::seconds kWait{10};
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (LiveFrameworks() > before)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            ADD_FAILURE() << "an object framework outlives the test";
            return;
        }
        std::this_thread::yield();
    }
}
} // namespace

CFreshHost::CFreshHost()
    : m_Root(MakeTemporaryFolder()), m_ProjectFolder(m_Root / "project"), m_FrameworksBefore(LiveFrameworks())
{
    fs::create_directories(m_ProjectFolder);
    ResetHost();
    if (HostRuntimeRegisterPlugins() < 0)
        ADD_FAILURE() << "the host plug-ins could not be registered";

    HostRuntime::CProjectSettings settings;
    settings.ProjectFolder = m_ProjectFolder.wstring();
    settings.ProjectArgument = kProjectArgument;
    settings.ProjectId = kProjectId;
    settings.LocalSystemId = kLocalSystemId;
    // Most suites want a fast store that ends with the test.
    settings.DatabaseFile.clear();
    HostRuntime::SetProjectSettings(settings);
}

fs::path CFreshHost::UseDatabaseFile(fs::path file)
{
    if (file.empty())
        file = m_ProjectFolder / HostRuntime::DefaultDatabaseFile;
    HostRuntime::CProjectSettings settings = HostRuntime::GetProjectSettings();
    settings.DatabaseFile = file.wstring();
    HostRuntime::SetProjectSettings(settings);
    return file;
}

void CFreshHost::CloseObjectStores() const
{
    HostRuntime::ObjectFrameworkTesting::CloseStores();
}

CFreshHost::~CFreshHost()
{
    ResetHost();
    WaitUntilTheFrameworksAreGone(m_FrameworksBefore);
    std::error_code error;
    fs::remove_all(m_Root, error);
}

fs::path CFreshHost::WriteFile(std::string_view relativePath, std::string_view content) const
{
    const fs::path path = m_Root / fs::path(relativePath);
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
    return path;
}

CKyCompPtr<PI::IServiceAdapter> CFreshHost::CreateServiceAdapter() const
{
    CKyCompPtr<PI::IServiceAdapter> adapter;
    if (HostRuntime::CServiceAdapter::Create(adapter.PutOut()) < 0)
        ADD_FAILURE() << "cannot create a service adapter";
    return adapter;
}

void CFreshHost::ScaleEventTimeouts(double factor) const
{
    VeldTesting::SetEventTimeoutScale(factor);
}
} // namespace KyTest
