// Evidence for generated notes: the source segments each decision, question
// and action quotes or points at, owners and due dates the source does not
// state dropped, explicit task fields applied, and the outline derived from
// the categories where the contract asks for none.
#pragma once

#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "json/value.h"
#include "note_record/note_record.h"

namespace zelvan::note_delta {

// Marks an outline derived from the categories ("outline_origin" in the
// notes' kept members).
inline constexpr std::string_view kDerivedOutlineOrigin = "derived_categories_v1";

// Supplies evidence, owners and due dates to notes read from `answer`.
// Failures before the decisions are touched leave the notes unchanged; a
// failing action leaves the ones before it changed.
EngineResult<void> attach_excerpt_evidence(std::string_view answer, const core::json::Value& request,
                                           note_record::DraftNotes& notes);

// Rebuilds a derived outline from the summary, actions, decisions and
// questions; notes whose outline is not marked derived are left alone.
void rebuild_derived_outline(note_record::DraftNotes& notes);

// Each action as a cited text of its task, with its evidence and kept members.
void actions_as_cited_texts(const std::vector<note_record::DraftAction>& actions,
                            std::vector<note_record::CitedText>& out);

}  // namespace zelvan::note_delta
