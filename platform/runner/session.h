// One session of the module on a project, shared by every job of the host
// program: the start-up (signals, environment, traces, the host's plug-ins,
// the project, the module, the object model, the service until it is ready)
// and the shut-down in reverse order.
//
// States: new -> Prepare() -> prepared -> Start() -> started (ready or
// failed) -> Shutdown() -> stopped. Shutdown() undoes whatever Start() got
// to; it is called once, also after a failed start.
#pragma once

#include "configfile.h"
#include "options.h"

#include "framework/kycompptr.h"
#include "framework/kyuuid.h"
#include <kesh/ikeshservice.h>
#include <pi/objectframework.h>
#include <pi/serviceadapter.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ReportingHost
{
class CHostTrace;
class CStartupFailure;

// The storage instance the service's configuration names for the stand-in's
// storage kind (SQLite).
extern const KYCHAR* const StorageInstance;

class CHostSession
{
public:
    explicit CHostSession(const COptions& options);
    ~CHostSession();
    CHostSession(const CHostSession&) = delete;
    CHostSession& operator=(const CHostSession&) = delete;

    // Checks the arguments against the file system; the project folder and
    // its id are made by Start(), once every file passed its first check.
    // False with a message: exit status 2.
    bool Prepare();
    // Only loads the module and defines its object model in the host's type
    // registry (no project, no service). False with a message.
    bool LoadModel();
    // Starts everything up to a ready service. False: a file was refused
    // (FileRefused, exit status 2), the start-up failed (exit status 1) or a
    // stop was asked for meanwhile (see StopRequested).
    bool Start();
    // Start() refused a file (exit status 2) before the project was touched.
    bool FileRefused() const { return m_FileRefused; }
    void Shutdown();

    // Holds SIGINT and SIGTERM back until Start answers them: from here a
    // stop ends the program in order (removing what it made) however early
    // it comes.
    static void HoldStopSignals();
    // A first SIGINT or SIGTERM was received.
    static bool StopRequested();
    // Waits until a stop is asked for (answers its signal) or the deadline
    // passes (answers 0); without a deadline until the stop.
    static int WaitForStop(std::optional<std::chrono::steady_clock::time_point> deadline);

    const std::filesystem::path& Project() const { return m_Project; }
    KESH::IKESHService* Service() const { return m_Service.Get(); }

    // Every object below the HmiRuntime object, found by walking "Children",
    // each with its parent's id; false when the model cannot be read.
    using ObjectVisitor =
        std::function<void(PI::IObject& object, const CKyUUID& id, const CKyUUID& parent, bool belowRuntime)>;
    bool Walk(const ObjectVisitor& visit) const;
    bool Snapshot(CModelSnapshot& model) const;
    // The same walk, each object with its global id and type (null when the
    // registry does not know it); false when the model cannot be read.
    using TypedObjectVisitor = std::function<void(PI::IObject& object, const KYUUID& id,
                                                  const HostRuntime::TypeFactory::CObjectTypeDef* type)>;
    bool VisitObjects(const TypedObjectVisitor& visit) const;

private:
    bool ResolveModule();
    bool PrecheckFiles();
    bool MakeProject();
    void SetUpTraces();
    bool LoadModule();
    bool StartService();
    bool WaitUntilReady();

    const COptions& m_Options;
    std::filesystem::path m_Project;
    std::filesystem::path m_ModulePath;
    CKyUUID m_ProjectId;
    std::unique_ptr<CHostTrace> m_Trace;
    std::shared_ptr<CStartupFailure> m_Failure;
    uint64_t m_FailureKey = 0;

    void* m_Module = nullptr;
    KYRESULT (*m_Create)(const KYUUID&, IKyUnknown*, const KYUUID&, KYSTR, void**) = nullptr;
    KYRESULT (*m_Exit)() = nullptr;
    bool m_Initialized = false;
    bool m_StartupEnded = false;
    bool m_ServiceMade = false;
    CKyCompPtr<IKyUnknown> m_Initializer;
    CKyCompPtr<KESH::IKESHService> m_Service;
    CKyCompPtr<PI::IServiceAdapter> m_Adapter;
    bool m_Active = false;
    bool m_FileRefused = false;
};
} // namespace ReportingHost
