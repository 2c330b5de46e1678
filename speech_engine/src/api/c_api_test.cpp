/*
 * Checks the helpers that C entry points are built from, with no model involved. A guarded body
 * returns a status and, when it fails, leaves a text that vocet_speech_asr_last_error gives back
 * on the same thread. The record tests read caller structs through RecordReader, whose size field
 * decides which members count. The last test asks fill_counted for a length first and for the
 * items afterwards, the order a C caller follows.
 */
#include "api/c_api.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vocet_speech::asr {
namespace {

// Fails on purpose with a chosen text: the exception is caught inside guarded, so the caller gets
// 3 back and the text is stored for the calling thread.
int32_t fail_with(const std::string& message) {
  return guarded([&]() -> int32_t { throw std::runtime_error(message); });
}

TEST(SpeechApiGuard, MapsWhatEscapesToStatusAndText) {
  struct Case {
    const char* name;
    std::function<int32_t()> body;
    int32_t status;
    const char* text;
  };
  // An empty what() is replaced by "unknown error", so a failure still has a text. The last body
  // throws nothing: invalid_argument itself stores the text and returns 1, which guarded passes
  // on.
  const Case cases[] = {
      {"allocation failure", [] () -> int32_t { throw std::bad_alloc(); }, 2, "out of memory"},
      {"invalid argument", [] () -> int32_t { throw std::invalid_argument("bad rate"); }, 1, "bad rate"},
      {"runtime error", [] () -> int32_t { throw std::runtime_error("Tensor not found: x"); }, 3, "Tensor not found: x"},
      {"empty message", [] () -> int32_t { throw std::runtime_error(""); }, 3, "unknown error"},
      {"not an exception", [] () -> int32_t { throw 7; }, 3, "unknown error"},
      {"own check", [] { return invalid_argument("empty audio"); }, 1, "empty audio"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guarded(c.body), c.status) << c.name;
    EXPECT_STREQ(vocet_speech_asr_last_error(), c.text) << c.name;
  }
}

TEST(SpeechApiGuard, SuccessLeavesTheLastFailureInPlace) {
  EXPECT_EQ(fail_with("first failure"), 3);
  EXPECT_EQ(guarded([] { return 0; }), 0);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "first failure");
}

// The other thread fails after its first look and this thread may fail at any moment meanwhile,
// yet neither text shows up on the other side.
TEST(SpeechApiGuard, AFailureIsInvisibleOnAnotherThread) {
  std::string seen_before;
  std::string seen_after;
  std::thread other([&] {
    seen_before = vocet_speech_asr_last_error();
    EXPECT_EQ(fail_with("on the other thread"), 3);
    seen_after = vocet_speech_asr_last_error();
  });
  EXPECT_EQ(fail_with("on this thread"), 3);
  other.join();
  EXPECT_EQ(seen_before, "");
  EXPECT_EQ(seen_after, "on the other thread");
  EXPECT_STREQ(vocet_speech_asr_last_error(), "on this thread");
}

TEST(SpeechApi, VersionText) { EXPECT_STREQ(vocet_speech_asr_version(), "vocet-speech-asr 0.2.0"); }

struct Inner {
  uint64_t size;
  int32_t threads;
};

struct Record {
  uint64_t size;
  int32_t count;
  float threshold;
  const char* path;
  const Inner* inner;
  int32_t offset;
};

TEST(SpeechApiRecords, FieldsOutsideTheSizeKeepTheirDefaults) {
  const Inner inner{sizeof(Inner), 8};
  Record full{sizeof(Record), 5, 0.25f, "model.gguf", &inner, -3};

  struct Case {
    const char* name;
    uint64_t size;
    int32_t count;
    float threshold;
    std::string path;
    int32_t threads;
    int32_t offset;
  };
  // A field counts only when all its bytes lie within size. With threshold at bytes 12 to 15, a
  // size of 14 still covers count (5) but cuts threshold, which falls back to 0.5.
  const Case cases[] = {
      {"size only", 8, 1, 0.5f, "default.gguf", 4, 0},
      {"ends inside threshold", offsetof(Record, threshold) + 2, 5, 0.5f, "default.gguf", 4, 0},
      {"up to the path", offsetof(Record, path) + sizeof(const char*), 5, 0.25f, "model.gguf", 4, 0},
      {"whole", sizeof(Record), 5, 0.25f, "model.gguf", 8, -3},
  };
  for (const Case& c : cases) {
    full.size = c.size;
    RecordReader<Record> r(&full);
    EXPECT_EQ(r.positive(&Record::count, 1), c.count) << c.name;
    EXPECT_EQ(r.positive(&Record::threshold, 0.5f), c.threshold) << c.name;
    EXPECT_EQ(r.text(&Record::path, "default.gguf"), c.path) << c.name;
    EXPECT_EQ(r.nested(&Record::inner).positive(&Inner::threads, 4), c.threads) << c.name;
    EXPECT_EQ(r.any(&Record::offset, 0), c.offset) << c.name;
  }
}

// Zero, negative, null and empty mean "not given" to positive, nested and text. A null record
// reads as one with no fields.
TEST(SpeechApiRecords, OutOfRangeValuesNullsAndEmptyTextsKeepDefaults) {
  Record r{sizeof(Record), 0, -1.0f, "", nullptr, 0};
  RecordReader<Record> reader(&r);
  EXPECT_EQ(reader.positive(&Record::count, 9), 9);
  EXPECT_EQ(reader.positive(&Record::threshold, 0.5f), 0.5f);
  EXPECT_EQ(reader.text(&Record::path, "d"), "d");
  EXPECT_EQ(reader.nested(&Record::inner).positive(&Inner::threads, 4), 4);
  EXPECT_EQ(RecordReader<Record>(nullptr).positive(&Record::count, 2), 2);
}

TEST(SpeechApiCounted, CountThenFill) {
  const std::vector<int> items{1, 2, 3};
  std::size_t count = 0;
  EXPECT_EQ((fill_counted<int, std::size_t>(items, nullptr, 0, &count)), 0);
  EXPECT_EQ(count, 3u);

  // Too little room is refused whole: no item is written, but count still reports 3 so the caller
  // can allocate and ask again.
  int small[2] = {0, 0};
  EXPECT_EQ((fill_counted<int, std::size_t>(items, small, 2, &count)), 1);
  EXPECT_EQ(count, 3u);
  EXPECT_STREQ(vocet_speech_asr_last_error(), "capacity too small (need 3)");
  EXPECT_EQ(small[0], 0);

  int room[4] = {0, 0, 0, 9};
  EXPECT_EQ((fill_counted<int, std::size_t>(items, room, 4, &count)), 0);
  EXPECT_EQ(room[0], 1);
  EXPECT_EQ(room[2], 3);
  EXPECT_EQ(room[3], 9);
}

}  // namespace
}  // namespace vocet_speech::asr
