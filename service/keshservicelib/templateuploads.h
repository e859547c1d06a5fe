// What the service knows of the template files of the change in progress (a
// Commit, or a creation from attribute maps), so that no upload replaces a
// file that another template names. Guarded by the service lock, which those
// calls hold from begin to end; outside them everything is empty.
//
//   call begins (CTemplateUploadCall) --> empty
//   a value is routed to attribute writing (CTemplateWrite) --> CurrentObject is its object
//   an upload is accepted --> its target and its uploader in Named
//   a Content is written as a blob --> the file it names and its object in Named
//   an object is deleted --> its id in Deleted; it owns nothing any more
//   call ends --> what was before the call (empty)
#pragma once

#include "framework/kycompptr.h"
#include "framework/kyuuid.h"
#include <pi/objectframework.h>

#include <string>
#include <utility>
#include <vector>

namespace KESH
{
struct CTemplateUploads
{
    // The object whose value is being written; null outside a write.
    CKyCompPtr<PI::ITransactionObject> CurrentObject;
    // Template files uploaded or named by a blob so far in this call, each
    // with the object whose Content it is.
    std::vector<std::pair<std::wstring, CKyUUID>> Named;
    // Objects deleted so far in this call.
    std::vector<CKyUUID> Deleted;
};

// For the length of one call: starts from nothing, and gives back what was
// before when the call ends.
class CTemplateUploadCall
{
public:
    explicit CTemplateUploadCall(CTemplateUploads& uploads) : m_Uploads(uploads)
    {
        std::swap(m_Before, m_Uploads);
    }
    ~CTemplateUploadCall() { std::swap(m_Before, m_Uploads); }
    CTemplateUploadCall(const CTemplateUploadCall&) = delete;
    CTemplateUploadCall& operator=(const CTemplateUploadCall&) = delete;

private:
    CTemplateUploads& m_Uploads;
    CTemplateUploads m_Before;
};

// For the length of one attribute write: the object is the current one.
class CTemplateWrite
{
public:
    CTemplateWrite(CTemplateUploads& uploads, PI::ITransactionObject* object)
        : m_Uploads(uploads), m_Before(uploads.CurrentObject)
    {
        m_Uploads.CurrentObject = object;
    }
    ~CTemplateWrite() { m_Uploads.CurrentObject = std::move(m_Before); }
    CTemplateWrite(const CTemplateWrite&) = delete;
    CTemplateWrite& operator=(const CTemplateWrite&) = delete;

private:
    CTemplateUploads& m_Uploads;
    CKyCompPtr<PI::ITransactionObject> m_Before;
};
} // namespace KESH
