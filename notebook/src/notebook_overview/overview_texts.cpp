/*
 * Reduces draft questions and outline topics to flat lists of lower-cased texts, so that two
 * revisions can be compared by plain string equality whatever their capitals.
 */
#include "notebook_overview/overview_texts.h"

#include <algorithm>

#include "text/unicode.h"

namespace zelvan::notebook_overview {

std::vector<std::string> answered_item_texts(std::span<const note_record::CitedText> items) {
  std::vector<std::string> texts;
  for (const note_record::CitedText& item : items) {
    // The mark is looked up by name among the item's other members, so an item read without
    // keeping those members would count as unanswered.
    const bool answered = std::any_of(item.other_members.begin(), item.other_members.end(),
                                      [](const core::json::Member& m) { return m.name == "answer_source"; });
    if (answered) texts.push_back(core::text::lower_case(item.text));
  }
  return texts;
}

std::vector<std::string> revision_answered_question_texts(const note_record::DraftNotes* revision_draft) {
  if (revision_draft == nullptr) return {};
  return answered_item_texts(revision_draft->questions);
}

std::vector<std::string> revision_topic_texts(const note_record::DraftNotes* revision_draft) {
  std::vector<std::string> texts;
  if (revision_draft == nullptr) return texts;
  for (const note_record::OutlineTopic& topic : revision_draft->outline) texts.push_back(core::text::lower_case(topic.text));
  return texts;
}

}  // namespace zelvan::notebook_overview
