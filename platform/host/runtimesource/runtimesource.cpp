/*
 * Offers the project settings through the plug-in interface and registers the class with the host,
 * together with a function that resets its control. Each getter runs inside HostSupport::Guarded
 * and goes through the same steps: it enters the shared control under its own name, checks the
 * out-pointer, then reads the settings. A refusal by the control is therefore reported before a
 * null pointer is.
 */
#include "runtimesource.h"
#include "host/hostplugin.h"

#include "host/hostproject.h"

namespace HostRuntime
{
namespace
{
void ResetRuntimeSource()
{
    CRuntimeSource::Control().Reset();
}

const HostPluginRegistrar s_Registrar(PI::CN_RuntimeSource, &CRuntimeSource::Create, &ResetRuntimeSource);

// A new text for an out-parameter; null out-pointer and exhausted storage are
// the only failures.
KYRESULT HandOutText(const std::wstring& text, KYSTR* out)
{
    *out = KyCreateString(text.c_str());
    // The caller must have checked out, which is written without a test; a null string is the one
    // failure found here.
    return *out ? 0 : KY_R_OUT_OF_MEMORY;
}
} // namespace

HostSupport::CPluginControl& CRuntimeSource::Control()
{
    // Built at the first call, so the control is usable however early that call comes, and shared
    // by all instances.
    static HostSupport::CPluginControl control("PIRuntimeSource");
    return control;
}

HostSupport::CHostInstanceList<CRuntimeSource>& CRuntimeSource::Instances()
{
    static HostSupport::CHostInstanceList<CRuntimeSource> instances;
    return instances;
}

KYRESULT CRuntimeSource::Initialize(IKyUnknown* /*settings*/)
{
    return InitializeWithoutSettings();
}

KYRESULT CRuntimeSource::GetLocalSystemId(uint32_t* systemId)
{
    return HostSupport::Guarded(
        [&]
        {
            const KYRESULT rc = Control().Enter("GetLocalSystemId");
            if (rc < 0)
                return rc;
            // Checked only after Enter, so a call with a null pointer still passes through the
            // control.
            if (!systemId)
                return KY_R_INVALID_POINTER;
            *systemId = GetProjectSettings().LocalSystemId;
            return KYRESULT{0};
        });
}

KYRESULT CRuntimeSource::GetProject(KYSTR* project)
{
    return HostSupport::Guarded(
        [&]
        {
            // Cleared before Enter, so a refused call leaves the caller a null text and no stale
            // pointer.
            if (project)
                *project = nullptr;
            const KYRESULT rc = Control().Enter("GetProject");
            if (rc < 0)
                return rc;
            if (!project)
                return KY_R_INVALID_POINTER;
            return HandOutText(GetProjectSettings().ProjectArgument, project);
        });
}

KYRESULT CRuntimeSource::GetProjectId(KYUUID* projectId)
{
    return HostSupport::Guarded(
        [&]
        {
            const KYRESULT rc = Control().Enter("GetProjectId");
            if (rc < 0)
                return rc;
            // Unlike the texts, the id is written only on success; on failure the caller's value
            // stays as it was.
            if (!projectId)
                return KY_R_INVALID_POINTER;
            *projectId = GetProjectSettings().ProjectId;
            return KYRESULT{0};
        });
}

KYRESULT CRuntimeSource::GetProjectPath(KYSTR* projectPath)
{
    return HostSupport::Guarded(
        [&]
        {
            if (projectPath)
                *projectPath = nullptr;
            const KYRESULT rc = Control().Enter("GetProjectPath");
            if (rc < 0)
                return rc;
            if (!projectPath)
                return KY_R_INVALID_POINTER;
            return HandOutText(GetProjectSettings().ProjectFolder, projectPath);
        });
}
} // namespace HostRuntime
