// Preparing an attachment for text extraction on a paired desktop: the
// input to submit and the parts to send, both read from the attachment's
// stored chunks. Nothing is stored either way.
#pragma once

#include <cstdint>

#include "base/engine_error.h"
#include "desktop_jobs/desktop_job_command.h"
#include "store/notebook_store.h"

namespace zelvan::desktop_jobs {

// The fixed prefix of the content that names an attachment job.
inline constexpr std::string_view kAttachmentJobTag = "desktop-attachment-v1";

// The extraction input of a finished attachment: its length, its SHA-256
// over every stored chunk, whether it is a PDF (else an image), and the job
// id derived from the asset, the digest and the language, so that preparing
// the same file in the same language again names the same job.
// capture_priority (also midway through the chunks); conflict while a
// capture journal is open; the documents module's errors; invalid_evidence
// for an unfinished or unreferenced attachment; invalid_config for a file
// that is no PDF or image or an input the desktop would not take;
// object_too_large outside 1 to 32 MiB; authentication_failed when the
// chunks do not add up to the length.
JsonResult attachment_input(NotebookStore& store, const actions::AttachmentInput& command);

// The "attachment_part" request of the 32768 bytes (fewer at the end) from
// `offset`, in base64. The same refusals, except that an unfinished or
// unreferenced attachment and an offset that is not a multiple of 32768
// inside the file are invalid_config; authentication_failed when the chunks
// run out before the part's end.
JsonResult attachment_part(NotebookStore& store, const actions::AttachmentPart& command);

}  // namespace zelvan::desktop_jobs
