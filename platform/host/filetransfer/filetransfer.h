// "KESH_PIFileTransferSource": copies a local file to a target path relative to
// the project folder (hostproject.h) and reports the outcome through the reply.
//
// An accepted GetFile answers 0 and the reply exactly once, after the copy,
// through the control's reply delivery: inside the call, later on the delivery
// thread, or when the test releases it. The answer carries the global error,
// the system errors (the failure code as KY_VT_UINT32, none on success) and one
// result whose source id is the source text and whose target id is the target
// text as asked for. A target that leaves the project folder or has a
// symbolic link anywhere in its path (KY_R_ACCESS_DENIED), a source that is not
// a regular file (KY_R_NOT_EXISTING; looked at before it is opened, so that
// no FIFO or device ever holds the delivery thread), or a copy that fails are answered as
// failures with no result. The target is reached from the project folder one
// part at a time without following links, written beside itself and renamed
// into place, so an existing file is replaced whole. A test may also make every answer fail (the control's
// answer result, nothing is copied then) or come without results (SetAnswerWithoutResults). GetFile refuses
// (negative result, no answer) a null reply or a null text. Calls that tests can refuse: "Activate",
// "Deactivate", "Initialize", "GetFile" (recorded with the detail "<source> -> <target>").
#pragma once

#include "host/hostsupport.h"

#include <pi/filetransfer.h>

#include <filesystem>
#include <functional>
#include <string_view>

namespace HostRuntime
{
inline constexpr const KYCHAR* CN_FileTransferSource = L"KESH_PIFileTransferSource";

class HOSTSUPPORT_API CFileTransferSource final
    : public HostSupport::CHostPluginBase<CFileTransferSource, PI::IFileTransferSource,
                                          PI::IID_IFileTransferSource>
{
public:
    static HostSupport::CPluginControl& Control();
    static HostSupport::CHostInstanceList<CFileTransferSource>& Instances();
    // Successful transfers answer an empty result array (reset: off).
    static void SetAnswerWithoutResults(bool on);
    // Runs in every transfer once the target folder has been reached and
    // before the file is written (reset: none), so that a test can change the
    // folders in between.
    static void SetBeforeWriteHook(std::function<void()> hook);

    // Where a relative target ('\' or '/' between parts) lands below the
    // project folder, read as text; empty when it is absolute, names no file,
    // or would leave the folder through "..". Links are the transfer's own
    // check: it walks to the target without following any.
    static std::filesystem::path ResolveTarget(const std::filesystem::path& projectFolder,
                                               std::wstring_view target);

    KYRESULT GetFile(uint32_t flags, const KYCHAR* sourcePath, const KYCHAR* targetPath,
                     PI::IFileTransferReply* reply, IKyUnknown* context) override;
    KYRESULT Initialize(IKyUnknown* settings) override;
};
} // namespace HostRuntime
