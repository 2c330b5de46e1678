// Objects taken in from another copy of the notebook. Each arrives sealed,
// named by its object hash, and is kept as a file named by that hash in
// "sync-staging" under the notebook root until a head that uses it is
// applied. Applying a head checks everything it brings before anything is
// written, then replaces the note, its audio and its sync_state row in one
// transaction, or deletes the note for a deletion head.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "store/notebook_store.h"
#include "sync/sync_head.h"

namespace zelvan::sync {

// The staged file of `hash` (64 characters of 0-9 and a-f, else
// invalid_config); the staging folder is created when missing.
EngineResult<std::filesystem::path> staging_path(const NotebookStore& store, std::string_view hash);

// Removes what a stage stopped mid-write left in the staging folder under
// `root`: the files named by an object hash with ".part" after it. Staged
// objects and every other entry stay. Never fails: a missing folder has
// nothing to remove, and a partial file that cannot be removed is
// overwritten by the next stage of its object.
void remove_partial_stages(const std::filesystem::path& root);

// Keeps the object whose standard base64 is `data`, after checking its
// length (object_too_large), its base64 (invalid_config) and that it hashes
// to `hash` (authentication_failed). Written under "<hash>.part", flushed
// and renamed, so a partial object never shows under its name. Null.
JsonResult stage_object(NotebookStore& store, std::string_view hash, std::string_view data);

// The bytes of a staged object: a missing or unreadable file is an Io
// failure, a file over the size limit object_too_large, bytes that no
// longer hash to `hash` authentication_failed.
EngineResult<std::vector<std::uint8_t>> read_staged_object(const NotebookStore& store, std::string_view hash);
// The same, none when no file of that name is staged (any other failure to
// open or read it stays an Io failure).
EngineResult<std::optional<std::vector<std::uint8_t>>> find_staged_object(const NotebookStore& store,
                                                                          std::string_view hash);

// Takes `head` in: refused with conflict when it would overwrite a change
// made here, with the checks' own failures when an object it names is not
// what it should be. Gives way to capture at the start and before each
// audio chunk. The staged files it used are removed after the commit. Null.
JsonResult apply_object(NotebookStore& store, const SyncHead& head);

}  // namespace zelvan::sync
