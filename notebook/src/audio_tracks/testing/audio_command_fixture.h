// Test support: a notebook with recordings (RecordingFixture) that runs
// "audio" commands given as JSON text, as the dispatcher would.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "audio_tracks/audio_actions.h"
#include "audio_tracks/audio_command.h"
#include "audio_tracks/testing/recording_fixture.h"
#include "json/parse.h"

namespace zelvan::test_support {

class AudioCommandFixture : public RecordingFixture {
 protected:
  JsonResult run(const std::string& command) {
    auto value = core::json::parse(command);
    EXPECT_TRUE(value) << command;
    if (!value) return engine_failure(EngineError::Json);
    auto decoded = audio_tracks::decode_audio_command(*value);
    EXPECT_TRUE(decoded) << command;
    if (!decoded) return engine_failure(EngineError::Json);
    return audio_tracks::run_command(*store_, *decoded);
  }
  core::json::Value ok(const std::string& command) {
    auto answer = run(command);
    EXPECT_TRUE(answer) << command << ": " << (answer ? "" : answer.error().detail);
    return answer ? *answer : core::json::Value();
  }
  // The refusal's variant; an unexpected success fails the test and answers
  // a variant no audio command gives.
  EngineError::Variant fails(const std::string& command) {
    auto answer = run(command);
    EXPECT_FALSE(answer) << command;
    return answer ? EngineError::LocalOnly : answer.error().variant;
  }
};

}  // namespace zelvan::test_support
