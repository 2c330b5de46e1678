// Small reconciliation states for tests: built from parts the way a job
// holds them, or by hand from candidate kinds and steps.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "generation/note_content.h"
#include "generation/reconciliation/reconciliation_state.h"
#include "json/parse.h"

namespace zelvan::reconciliation::testing {

// Turns short part descriptions into the requests, notes and raw answers a reconciliation job
// holds, then feeds them to build_state; a second path fills a state directly, without reading any
// notes. Job lays its parts out in vectors matched by index, and its const methods read those
// vectors anew on each call, so a test may change them before build(). JSON text that does not
// parse fails the running test but still yields a default value.
inline core::json::Value json(std::string_view text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : core::json::Value();
}

// Fifteen zero bytes followed by `last`, so two ids differ in their final byte or not at all.
inline core::domain::Uuid uuid(std::uint8_t last) {
  core::domain::Uuid id{};
  id[15] = last;
  return id;
}

// One part of a job: its request (contract and passages) and its notes.
struct Part {
  // Empty means the request gets no output_contract key at all, not an empty string.
  std::string contract;
  std::vector<std::pair<std::string, std::string>> segments;  // id, text
  std::string notes = R"({"title":"t"})";
};

// requests, outputs and raws are matched by index: answers() walks raws and notes() walks outputs,
// so adding or removing a part by hand means changing all three.
struct Job {
  core::json::Value plan = json(R"({"chunks":[],"mode":"x"})");
  std::vector<core::json::Value> requests;
  std::vector<std::string> outputs;
  std::vector<std::string> raws;

  explicit Job(const std::vector<Part>& parts) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      core::json::Value request = core::json::Value::object();
      if (!parts[i].contract.empty()) request.set("output_contract", parts[i].contract);
      core::json::Array segments;
      for (const auto& [id, text] : parts[i].segments) {
        segments.emplace_back(core::json::Object{{"id", core::json::Value(id)}, {"text", core::json::Value(text)}});
      }
      // Set even for a part without segments, which then carries an empty array.
      request.set("segments", core::json::Value(std::move(segments)));
      requests.push_back(std::move(request));
      outputs.push_back(parts[i].notes);
      raws.push_back("answer " + std::to_string(i));
    }
  }

  std::vector<PartAnswer> answers() const {
    std::vector<PartAnswer> list;
    // Ids count from 1, so part 0 gets uuid(1). build() takes 0xee (238) for its own id, so ids
    // stay distinct for up to 237 parts.
    for (std::size_t i = 0; i < raws.size(); ++i) list.push_back({uuid(static_cast<std::uint8_t>(i + 1)), raws[i]});
    return list;
  }

  // The parts' notes read as a job reads them, each with its request's digest.
  EngineResult<std::vector<PartNotes>> notes() const {
    std::vector<PartNotes> read;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      // Hashed from the request as it stands now, so an edit to requests[i] changes the digest.
      // at() throws when there are more outputs than requests.
      ZV_TRY_ASSIGN(std::string chunk_hash, notes::json_sha256_hex(requests.at(i)));
      ZV_TRY_ASSIGN(PartNotes part, read_part_notes(outputs[i], std::move(chunk_hash)));
      read.push_back(std::move(part));
    }
    return read;
  }

  EngineResult<ReconciliationState> build() const {
    const auto listed = answers();
    ZV_TRY_ASSIGN(const std::vector<PartNotes> read, notes());
    return build_state(uuid(0xee), plan, listed, requests, read);
  }
};

// Candidates of the given kinds and steps (each step one part, its entries
// numbered per kind), one passage per step, snapshot "s".
inline ReconciliationState hand_state(const std::vector<std::pair<ItemKind, std::uint64_t>>& items,
                                      std::uint64_t steps) {
  ReconciliationState state;
  state.snapshot = "s";
  state.step_count = steps;
  // One counter per step and kind. Both are used as unchecked indexes below, so each item's step
  // must be less than `steps` and its kind must convert to 0, 1 or 2.
  std::vector<std::vector<std::uint64_t>> next(steps, std::vector<std::uint64_t>(3, 0));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto [kind, step] = items[i];
    const std::string text = "item " + std::to_string(i);
    core::json::Value content =
        kind == ItemKind::Action
            ? core::json::Value(core::json::Object{{"task", core::json::Value(text)},
                                                   {"owner", core::json::Value()},
                                                   {"due_date", core::json::Value()},
                                                   {"evidence", core::json::Value(core::json::Array{})}})
            : core::json::Value(core::json::Object{{"text", core::json::Value(text)},
                                                   {"evidence", core::json::Value(core::json::Array{})}});
    // Entries count from 0 within a step and kind: two actions in step 0 get 0 and 1, and an
    // action in step 1 starts at 0 again.
    state.candidates.push_back({std::move(content), step, step, next[step][static_cast<std::size_t>(kind)]++, kind});
  }
  for (std::uint64_t step = 0; step < steps; ++step) {
    // chunk and step hold the same number as the candidates of that step; a step without
    // candidates still gets its passage.
    state.sources.emplace_back(core::json::Object{{"chunk", core::json::Value(step)},
                                                  {"chunk_hash", core::json::Value("h" + std::to_string(step))},
                                                  {"id", core::json::Value("seg" + std::to_string(step))},
                                                  {"replay", core::json::Value(false)},
                                                  {"step", core::json::Value(step)},
                                                  {"text", core::json::Value("passage " + std::to_string(step))}});
  }
  return state;
}

}  // namespace zelvan::reconciliation::testing
