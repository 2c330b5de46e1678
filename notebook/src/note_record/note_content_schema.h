// The JSON schema "NoteContent": the answer format of notes requests, one
// object of title, summary, decisions, actions, questions and an optional
// outline.
#pragma once

#include "json/value.h"

namespace zelvan::note_record {

core::json::Value note_content_schema();

}  // namespace zelvan::note_record
