// The fuzz harness of the host program's configuration loader. Each input is
// the content of a configuration file, loaded twice: against a small model
// (two existing objects) and without existing objects, as the program checks
// a file before it touches the project. Invariants:
//   - no exception leaves the loader, and none is caught inside it (that
//     would be a refusal without a reason of its own);
//   - a refusal names the file and a reason, on one line of bounded length;
//   - a file the loader takes has a typed item for each of its items, with
//     item ids, attribute ids and the global ids of its creations;
//   - the check without existing objects refuses only files the full load
//     refuses too.
// A broken invariant is printed and aborts the process, which libFuzzer keeps
// as a crash input. The template paths of the seeds name files of a folder
// the harness makes: template.txt, a FIFO "pipe" and a folder "folder".
//
// Seeds (corpus/configfile/): the files named valid-* and bad-* are written by
// hand, one road or one refusal each; the files named by a hash are inputs of
// earlier fuzz runs that libFuzzer's -merge kept for the coverage they add.
#include "configfile.h"

#include "framework/keshservicemodule.h"
#include "host/typefactory/typeregistry.h"
#include "objectmodel/objecttypefactoryinitializerimpl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace
{
namespace fs = std::filesystem;
namespace TF = HostRuntime::TypeFactory;
using ReportingHost::CConfigPlan;
using ReportingHost::CheckScope;
using ReportingHost::CModelSnapshot;

constexpr uint64_t Now = 133'000'000'000'000'000ull;
constexpr const char* Name = "fuzz.json";

fs::path g_Folder;
CModelSnapshot g_Model;
uint64_t g_Inputs = 0;
uint64_t g_Taken = 0;
uint64_t g_PassedTheCheck = 0;

[[noreturn]] void Broken(const std::string& what, std::string_view input, const std::string& detail = {})
{
    std::fflush(stdout);
    std::fprintf(stderr, "configfile fuzz: invariant broken: %s\n%s\ninput: %.*s\n", what.c_str(),
                 detail.c_str(), static_cast<int>(std::min<size_t>(input.size(), 2000)), input.data());
    std::fflush(stderr);
    std::abort();
}

void Check(bool holds, const std::string& what, std::string_view input, const std::string& detail = {})
{
    if (!holds)
        Broken(what, input, detail);
}

bool Load(std::string_view input, const CModelSnapshot& model, CheckScope scope, CConfigPlan& plan,
          std::string& error)
{
    try
    {
        return ReportingHost::LoadConfigText(Name, input, g_Folder, Now, model, plan, error, scope);
    }
    catch (...)
    {
        Broken("an exception left the loader", input);
    }
}

void CheckRefusal(std::string_view input, const std::string& error)
{
    const std::string head = std::string(Name) + ": ";
    Check(error.size() > head.size() && error.rfind(head, 0) == 0, "a refusal names the file and a reason",
          input, error);
    Check(error.rfind(head + "cannot be loaded", 0) != 0, "the loader caught an exception of its own", input,
          error);
    Check(error.size() < 2000, "a refusal is of bounded length", input, error);
    for (const char c : error)
        Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F,
              "a refusal is one line without control characters", input, error);
}

void CheckPlan(std::string_view input, const CConfigPlan& plan, const std::string& error)
{
    Check(error.empty(), "a file taken leaves no message", input, error);
    size_t creations = 0;
    for (const ReportingHost::CPlannedItem& item : plan.Items)
    {
        Check(!item.Draft.ItemId.IsNull() && !item.Draft.ObjectId.IsNull(), "every item has its ids", input,
              item.Description);
        Check(!item.Description.empty() && item.Description.size() < 400, "every item is described briefly",
              input, item.Description);
        if (item.Draft.Type == PI::TransactionItemType::Create)
        {
            Check(creations < plan.CreatedIds.size() && plan.CreatedIds[creations] == item.Draft.ObjectId,
                  "creations are listed in order", input, item.Description);
            ++creations;
            Check(item.Draft.ObjectTypeId != 0, "a creation has its type", input, item.Description);
        }
        else if (item.Draft.Type == PI::TransactionItemType::SetAttribute)
            Check(item.Draft.AttributeId != 0, "a set item has its attribute", input, item.Description);
    }
    Check(creations == plan.CreatedIds.size(), "every creation is an item", input);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    if (KyInitModule() != KY_R_OK)
        return 1;
    CKyCompPtr<IKyUnknown> initializer;
    if (KyCreateInstanceModule(CLSID_ObjectTypeFactoryInitializerImpl, nullptr, IID_IKyUnknown, nullptr,
                               initializer.PutOutVoid()) != KY_R_OK ||
        TF::RunTypeInitializer(initializer) != KY_R_OK)
    {
        std::fprintf(stderr, "configfile fuzz: the object model could not be defined\n");
        return 1;
    }
    const TF::CTypeRegistry& registry = TF::CTypeRegistry::Instance();
    const auto existing = [](const TF::CObjectTypeDef* type, const char* ref)
    {
        ReportingHost::CExistingObject object;
        object.Type = type;
        object.Ref = ref;
        object.BelowRuntime = true;
        return object;
    };
    g_Model[CKyUUID(CKyString("{5A3D0003-0000-4000-8000-000000000003}"))] =
        existing(registry.FindType(L"ReportTagTrigger"), "1.7.0.0.0.42");
    g_Model[CKyUUID(CKyString("{5A3D0006-0000-4000-8000-000000000006}"))] =
        existing(registry.FindType(L"ReportTask"), "1.7.0.0.0.43");
    g_Folder = fs::temp_directory_path() / ("configfile-fuzz-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::create_directories(g_Folder / "folder", ec);
    std::ofstream(g_Folder / "template.txt") << "a template";
    ::mkfifo((g_Folder / "pipe").c_str(), 0600);
    std::atexit(
        []
        {
            std::printf(
                "configfile fuzz: %llu inputs, %llu taken, %llu passed the check without existing objects\n",
                static_cast<unsigned long long>(g_Inputs), static_cast<unsigned long long>(g_Taken),
                static_cast<unsigned long long>(g_PassedTheCheck));
            std::fflush(stdout);
            std::error_code ignored;
            fs::remove_all(g_Folder, ignored);
        });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    CConfigPlan plan;
    std::string error;
    ++g_Inputs;
    const bool taken = Load(input, g_Model, CheckScope::Everything, plan, error);
    g_Taken += taken ? 1 : 0;
    if (taken)
        CheckPlan(input, plan, error);
    else
        CheckRefusal(input, error);

    CConfigPlan checked;
    std::string checkError;
    const bool passes = Load(input, {}, CheckScope::WithoutExistingObjects, checked, checkError);
    g_PassedTheCheck += passes ? 1 : 0;
    if (!passes)
        CheckRefusal(input, checkError);
    Check(passes || !taken, "the check without existing objects refuses only what the full load refuses",
          input, checkError);
    return 0;
}
