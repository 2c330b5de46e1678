// The text lists the notebook overview compares when it stores a new
// revision made by the model: which questions carry an answer source and
// which outline topics an earlier revision held, lower-cased (full Unicode
// lower-casing, final sigma included).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "note_record/note_record.h"

namespace zelvan::notebook_overview {

// The lower-cased texts of the items that keep an "answer_source" member
// (whatever its value, null included), in item order.
std::vector<std::string> answered_item_texts(std::span<const note_record::CitedText> items);

// Of an earlier revision's draft (none: empty): its answered questions, and
// the texts of its outline topics (their children are not visited).
std::vector<std::string> revision_answered_question_texts(const note_record::DraftNotes* revision_draft);
std::vector<std::string> revision_topic_texts(const note_record::DraftNotes* revision_draft);

}  // namespace zelvan::notebook_overview
