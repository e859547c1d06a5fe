// The host's runtime source: what the runtime knows about the running project
// and system.
#pragma once

#include <kycore/kyunknown.h>

namespace PI
{
inline constexpr const KYCHAR* CN_RuntimeSource = L"PIRuntimeSource";

inline constexpr KYUUID IID_IRuntimeSource = {
    0xA3199425, 0xE1B9, 0x4CDA, {0xA2, 0x41, 0x0B, 0xC9, 0xD8, 0x58, 0xF8, 0x7B}};

// Slot order: AddRef, Release, QueryInterface, Activate, Deactivate,
// GetLocalSystemId, GetProject, GetProjectId, GetProjectPath, Initialize.
struct IRuntimeSource : IKyComponentLifecycle
{
    // The 32-bit id of this runtime system.
    virtual KYRESULT GetLocalSystemId(uint32_t* systemId) = 0;
    // The project argument: a new text the caller destroys.
    virtual KYRESULT GetProject(KYSTR* project) = 0;
    virtual KYRESULT GetProjectId(KYUUID* projectId) = 0;
    // The project's folder: a new text the caller destroys.
    virtual KYRESULT GetProjectPath(KYSTR* projectPath) = 0;
    // Called right after Activate; settings may be null.
    virtual KYRESULT Initialize(IKyUnknown* settings) = 0;

protected:
    ~IRuntimeSource() = default;
};
} // namespace PI
