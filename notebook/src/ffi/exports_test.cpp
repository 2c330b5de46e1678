#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include "capture_gate/capture_gate.h"
#include "command/command.h"
#include "command/decode.h"
#include "ffi/engine.h"
#include "platform/free_space.h"
#include "platform/testing/small_disk.h"
#include "platform/testing/unwritable_folder.h"
#include "store/testing/notebook_fixture.h"
#include "zelvan_notebook.h"

namespace zelvan::ffi {
namespace {

constexpr const char* kNotFound = R"({"error":{"code":"not_found","message":"recording or revision not found"},"ok":false})";
constexpr const char* kInvalidRequest = R"({"error":{"code":"invalid_request","message":"invalid JSON contract"},"ok":false})";
constexpr const char* kInvalidConfig = R"({"error":{"code":"invalid_config","message":"invalid configuration"},"ok":false})";
constexpr const char* kAuthFailed =
    R"({"error":{"code":"authentication_failed","message":"vault key is invalid or content authentication failed"},"ok":false})";

std::string take(char* text) {
  EXPECT_NE(text, nullptr);
  std::string out = text ? text : "";
  zelvan_free(text);
  return out;
}

std::string call(const char* command) { return take(zelvan_call(command)); }
std::string open(const char* request) { return take(zelvan_open(request)); }

TEST(Exports, CallBeforeOpenAnswersNotFound) { EXPECT_EQ(call(R"({"op":"list","query":""})"), kNotFound); }

TEST(Exports, CloseWithNothingOpenSucceedsEveryTime) {
  EXPECT_EQ(take(zelvan_close()), R"({"data":null,"ok":true})");
  EXPECT_EQ(take(zelvan_close()), R"({"data":null,"ok":true})");
}

TEST(Exports, NullOrInvalidUtf8IsInvalidConfig) {
  EXPECT_EQ(call(nullptr), kInvalidConfig);
  EXPECT_EQ(call("{\"op\":\"get\",\"id\":\"\xff\"}"), kInvalidConfig);
  EXPECT_EQ(open(nullptr), kInvalidConfig);
  EXPECT_EQ(open("{\"root\":\"\xc0\xaf\"}"), kInvalidConfig);
  zelvan_free(nullptr);
}

TEST(Exports, MalformedCommandsAreRefusedWithoutTakingTheLock) {
  // While another thread holds the engine lock, a command that does not
  // decode is still answered at once.
  std::promise<void> held, release;
  std::thread holder([&] {
    testing::hold_lock_while([&] {
      held.set_value();
      release.get_future().wait();
    });
  });
  held.get_future().wait();
  for (const char* bad : {"{}", R"({"op":"list","query":""} x)", R"({"op":"list","query":"","extra":1})",
                          R"({"op":"list","query":"","query":""})", R"({"op":"edit","id":"a","expected_version":1.0,"title":"","body":"","now_ms":0})",
                          R"({"op":"nope"})"}) {
    auto answer = std::async(std::launch::async, [bad] { return call(bad); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << bad;
    EXPECT_EQ(answer.get(), kInvalidRequest) << bad;
  }
  release.set_value();
  holder.join();
}

TEST(Exports, OpenRequestDecodingAndKeyCheck) {
  const std::string key32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  struct Case {
    std::string request;
    const char* answer;
  } cases[] = {
      {R"({"root":"/tmp/x","key_base64":")" + key32 + R"("})", kInvalidRequest},  // config missing
      {R"({"root":"/tmp/x","key_base64":")" + key32 + R"(","config":{},"extra":1})", kInvalidRequest},
      {R"({"root":"/tmp/x","key_base64":")" + key32 + R"(","config":{"channels":65536}})", kInvalidRequest},
      {R"({"root":1,"key_base64":")" + key32 + R"(","config":{}})", kInvalidRequest},
      // 31 and 33 bytes, and text that is not base64
      {R"({"root":"/tmp/x","key_base64":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==","config":{}})", kAuthFailed},
      {R"({"root":"/tmp/x","key_base64":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","config":{}})", kAuthFailed},
      {R"({"root":"/tmp/x","key_base64":"not base64!","config":{}})", kAuthFailed},
      {R"(["/tmp/x","AAAA",{}])", kAuthFailed},  // the array form decodes
      {R"({"root":"/tmp/x","key_base64":")" + key32 + R"(","config":{"compression_level":10}})", kInvalidConfig},
  };
  for (const Case& c : cases) EXPECT_EQ(open(c.request.c_str()), c.answer) << c.request;
}

// A well-formed command of every op reaches the module that owns it: no op is
// refused as a version this engine does not know. Each answer may be a
// failure of its own (nothing named exists in the new notebook), never that.
TEST(Exports, EveryOpReachesItsHandler) {
  test_support::TempFolder folder("every-op");
  const std::string id = "8b1e5a52-0c4d-4e6f-8a9b-0c1d2e3f4a5b";
  const std::string peer = R"({"account_id":"5f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a","device_id":)"
                           R"("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","endpoint_id":")" + std::string(64, 'e') + R"("})";
  const std::string resources = R"([8589934592,4294967296,1073741824,false,"nominal",8])";
  const std::string head = R"({"id":")" + id + R"(","version":1,"note_hash":null,"audio":[],"deleted":false})";
  const std::string request = R"({"segments":[{"id":")" + id + R"(","text":"We ship on Friday."}]})";
  const auto of = [](std::string_view op, std::string_view command) {
    return R"({"op":")" + std::string(op) + R"(","command":)" + std::string(command) + "}";
  };
  const std::pair<Op, std::string> commands[] = {
      {Op::NotesContract, R"({"op":"notes_contract"})"},
      {Op::Translation, of("translation", R"({"action":"contract"})")},
      {Op::CaptureSources, of("capture_sources", R"({"action":"create","title":"Meeting","now_ms":1,"sources":["microphone"]})")},
      {Op::CloudIntegrations, of("cloud_integrations", R"({"action":"list","scope":)" + peer + "}")},
      {Op::CaptureControl, of("capture_control", R"({"action":"markers","id":")" + id + R"("})")},
      {Op::Assistant, of("assistant", R"({"action":"list"})")},
      {Op::Automation, of("automation", R"({"action":"rules"})")},
      {Op::DesktopJob, of("desktop_job", R"({"action":"pause","attempt":")" + id + R"(","reason":"cancelled"})")},
      {Op::TranscriptionJob, of("transcription_job", R"({"action":"list","recording_id":")" + id + R"("})")},
      {Op::Pairing, of("pairing", R"({"action":"status","now_ms":1})")},
      {Op::FleetPairing, of("fleet_pairing", R"({"action":"pending","now_ms":1})")},
      {Op::AccountSession, of("account_session", R"({"action":"load"})")},
      {Op::MindMap, of("mind_map", R"({"action":"get","document_id":")" + id + R"("})")},
      {Op::Tasks, of("tasks", R"({"action":"list"})")},
      {Op::TaskColumns, of("task_columns", R"({"action":"list"})")},
      {Op::NotebookOverview, of("notebook_overview", R"({"action":"get","notebook_id":")" + id + R"("})")},
      {Op::Notebooks, of("notebooks", R"({"action":"list"})")},
      {Op::SeparationBudget, R"({"op":"separation_budget","resources":)" + resources +
                                 R"(,"model_bytes":67108864,"audio_samples":160000})"},
      {Op::RudozazirerBudget, R"({"op":"rudozazirer_budget","streaming":false,"resources":)" + resources +
                                  R"(,"model_bytes":67108864,"audio_samples":160000})"},
      {Op::Speakers, of("speakers", R"({"action":"list","id":")" + id + R"(","transcript_revision_id":")" + id + R"("})")},
      {Op::Extraction, of("extraction", R"({"action":"capabilities"})")},
      {Op::Output, of("output", R"({"action":"get","document_id":")" + id + R"("})")},
      {Op::Audio, of("audio", R"({"action":"list","id":")" + id + R"("})")},
      {Op::Documents, of("documents", R"({"op":"list"})")},
      {Op::Search, of("search", R"({"action":"status"})")},
      {Op::ValidateModel, R"({"op":"validate_model","kind":"gemma","sha256":")" + std::string(64, 'a') + R"("})"},
      {Op::LiveCapture, of("live_capture", R"({"action":"read","id":")" + id + R"(","sequence":0})")},
      {Op::InferenceBudget, R"({"op":"inference_budget","resources":)" + resources +
                                R"(,"model_bytes":268435456,"kind":"gemma","audio_samples":16000,"running":false})"},
      {Op::SyncInventory, R"({"op":"sync_inventory"})"},
      {Op::LegacyRecovery, of("legacy_recovery", R"({"action":"list"})")},
      {Op::SyncProbe, R"({"op":"sync_probe"})"},
      {Op::SyncVerify, R"({"op":"sync_verify","probe":"probe"})"},
      {Op::SyncObject, R"({"op":"sync_object","id":")" + id + R"("})"},
      {Op::SyncStage, R"({"op":"sync_stage","hash":")" + std::string(64, '0') + R"(","data":"AAAA"})"},
      {Op::SyncApply, R"({"op":"sync_apply","head":)" + head + "}"},
      {Op::SyncAck, R"({"op":"sync_ack","head":)" + head + "}"},
      {Op::List, R"({"op":"list","query":""})"},
      {Op::Get, R"({"op":"get","id":")" + id + R"("})"},
      {Op::Create, R"({"op":"create","title":"Meeting","now_ms":1})"},
      {Op::Append, R"({"op":"append","id":")" + id + R"(","sequence":0,"start_ns":0,"pcm_base64":"AAAA"})"},
      {Op::Gap, R"({"op":"gap","id":")" + id + R"(","start_ns":0,"duration_ns":10})"},
      {Op::Finish, R"({"op":"finish","id":")" + id + R"("})"},
      {Op::Fail, R"({"op":"fail","id":")" + id + R"(","code":"cancelled"})"},
      {Op::SetProcessing, R"({"op":"set_processing","id":")" + id + R"(","state":"idle"})"},
      {Op::SetTranscript, R"({"op":"set_transcript","id":")" + id +
                              R"(","segments":[],"model_id":"asr","now_ms":1,"user_edit":false})"},
      {Op::GenerationJob, of("generation_job", R"({"action":"get","job_id":")" + id + R"("})")},
      {Op::PrepareNotes, R"({"op":"prepare_notes","id":")" + id + R"("})"},
      {Op::AttachSources, R"({"op":"attach_sources","drafts":["{\"title\":\"Plan\"}"],"chunks":[)" + request + "]}"},
      {Op::SaveGenerated, R"({"op":"save_generated","id":")" + id + R"(","revision_id":")" + id +
                              R"(","drafts":[],"model_id":"m","now_ms":1})"},
      {Op::Edit, R"({"op":"edit","id":")" + id + R"(","expected_version":1,"title":"T","body":"","now_ms":1})"},
      {Op::Delete, R"({"op":"delete","id":")" + id + R"("})"},
      {Op::RenderWav, R"({"op":"render_wav","id":")" + id + R"("})"},
      {Op::ImportWav, R"({"op":"import_wav","path":")" + (folder / "missing.wav").string() + R"(","title":"T","now_ms":1})"},
      {Op::ExportMarkdown, R"({"op":"export_markdown","id":")" + id + R"("})"},
      {Op::Export, of("export", R"({"action":"authorize"})")},
      {Op::Snapshot, R"({"op":"snapshot"})"},
      {Op::Sharing, of("sharing", R"({"action":"list"})")},
      {Op::Conflicts, of("conflicts", R"({"action":"list","after":null,"history":true})")},
      {Op::Direct, R"({"op":"direct","peer":)" + peer + R"(,"command":{"action":"cursor"}})"},
      {Op::Peers, of("peers", R"({"op":"list"})")},
      {Op::Settings, R"({"op":"settings"})"},
      {Op::SetSettings, R"({"op":"set_settings","settings":{"use_vad":true,"notes_model":"gemma"}})"},
      {Op::PatchSettings, R"({"op":"patch_settings","patch":{}})"},
      {Op::CleanupScratch, R"({"op":"cleanup_scratch"})"},
  };
  const std::string open_request = R"({"root":")" + folder.path().string() +
                                   R"(","key_base64":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=","config":{}})";
  const std::string opened = open(open_request.c_str());
  ASSERT_NE(opened.find(R"("ok":true)"), std::string::npos) << opened;
  std::vector<bool> covered(kOpCount, false);
  for (const auto& [op, text] : commands) {
    covered[static_cast<std::size_t>(op)] = true;
    if (!decode_command(text)) {
      ADD_FAILURE() << op_name(op) << " is not well formed: " << text;
      continue;
    }
    const std::string answer = call(text.c_str());
    EXPECT_EQ(answer.find("unsupported_version"), std::string::npos) << op_name(op) << ": " << answer;
  }
  for (int op = 0; op < kOpCount; ++op) EXPECT_TRUE(covered[op]) << op_name(static_cast<Op>(op)) << " is not sent";
  EXPECT_EQ(take(zelvan_close()), R"({"data":null,"ok":true})");
}

// A notebook whose folder can no longer be written is refused as a storage
// failure that says so, apart from a wrong key; it is left byte for byte as
// it was, and opens once the folder is writable again.
TEST(Exports, AnUnwritableFolderIsToldApartFromAWrongKey) {
  test_support::TempFolder folder("unwritable");
  core::platform::testing::UnwritableFolder root(folder / "notebook");
  if (!root.unavailable().empty()) GTEST_SKIP() << root.unavailable();
  const std::string key = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
  const std::string other_key = "CAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg=";
  const auto request = [&](const std::string& key_base64) {
    return R"({"root":")" + root.path().string() + R"(","key_base64":")" + key_base64 + R"(","config":{}})";
  };
  ASSERT_NE(open(request(key).c_str()).find(R"("ok":true)"), std::string::npos);
  const std::string created = call(R"({"op":"create","title":"Kept","now_ms":1})");
  ASSERT_NE(created.find(R"("ok":true)"), std::string::npos) << created;
  ASSERT_EQ(take(zelvan_close()), R"({"data":null,"ok":true})");
  const auto contents = [&] {
    std::string all;
    for (const std::string& name : test_support::file_names(root.path()))
      all += name + "=" + test_support::read_file(root.path() / name) + "\n";
    return all;
  };
  const std::string before = contents();

  ASSERT_TRUE(root.make_read_only());
  constexpr const char* kUnwritable =
      R"({"error":{"cause":"read_only_folder","code":"storage_failure","message":"local I/O failed"},"ok":false})";
  EXPECT_EQ(open(request(key).c_str()), kUnwritable);
  EXPECT_EQ(open(request(other_key).c_str()), kUnwritable);  // the folder is all that can be told
  EXPECT_EQ(contents(), before);
  ASSERT_TRUE(root.make_writable());

  EXPECT_EQ(open(request(other_key).c_str()), kAuthFailed);
  EXPECT_NE(open(request(key).c_str()).find(R"("ok":true)"), std::string::npos);
  EXPECT_NE(call(R"({"op":"list","query":""})").find("Kept"), std::string::npos);
  EXPECT_EQ(take(zelvan_close()), R"({"data":null,"ok":true})");

  // A damaged notebook in a folder that can be written names no cause.
  test_support::TempFolder damaged("damaged");
  std::ofstream(damaged / "notebook.sqlite3", std::ios::binary) << std::string(4096, 'x');
  EXPECT_EQ(open((R"({"root":")" + damaged.path().string() + R"(","key_base64":")" + key + R"(","config":{}})").c_str()),
            R"({"error":{"code":"storage_failure","message":"local database operation failed"},"ok":false})");
}

constexpr const char* kStorageFull =
    R"({"error":{"cause":"storage_full","code":"storage_failure","message":"local database operation failed"},"ok":false})";

std::string open_request(const std::filesystem::path& root, const std::string& key_base64,
                         const std::string& config = "{}") {
  return R"({"root":")" + root.string() + R"(","key_base64":")" + key_base64 + R"(","config":)" + config + "}";
}

// An open that fails on a disk with no room left says so, apart from a
// damaged notebook or a wrong key.
TEST(Exports, AStorageFailureAtOpenOnADiskWithoutRoomIsAFullDisk) {
  test_support::TempFolder damaged("damaged");
  std::ofstream(damaged / "notebook.sqlite3", std::ios::binary) << std::string(4096, 'x');
  const std::string request = open_request(damaged.path(), "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=");
  std::optional<std::uint64_t> free = 0;
  core::platform::testing::ScopedFreeSpace probe([&](const std::filesystem::path&) { return free; });
  EXPECT_EQ(open(request.c_str()), kStorageFull);
  free = std::uint64_t{1} << 20;
  EXPECT_EQ(open(request.c_str()),
            R"({"error":{"code":"storage_failure","message":"local database operation failed"},"ok":false})");
}

// Another program fills the disk while the notebook is closed: the open is
// refused as a full disk, changes nothing, and succeeds once there is room.
TEST(Exports, ANotebookOnAFullDiskOpensOnceThereIsRoom) {
  test_support::TempFolder folder("full");
  core::platform::testing::SmallDisk disk(folder / "disk", 4 << 20);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  const std::filesystem::path root = disk.path() / "notebook";
  const std::string request = open_request(root, "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=",
                                           R"({"minimum_free_storage_bytes":0})");
  ASSERT_NE(open(request.c_str()).find(R"("ok":true)"), std::string::npos);
  ASSERT_NE(call(R"({"op":"create","title":"Kept","now_ms":1})").find(R"("ok":true)"), std::string::npos);
  ASSERT_EQ(take(zelvan_close()), R"({"data":null,"ok":true})");
  const std::string database = test_support::read_file(root / "notebook.sqlite3");

  ASSERT_TRUE(disk.fill());
  EXPECT_EQ(open(request.c_str()), kStorageFull);
  EXPECT_EQ(test_support::read_file(root / "notebook.sqlite3"), database);
  ASSERT_TRUE(disk.make_room());
  EXPECT_NE(open(request.c_str()).find(R"("ok":true)"), std::string::npos);
  EXPECT_NE(call(R"({"op":"list","query":""})").find("Kept"), std::string::npos);
  EXPECT_EQ(take(zelvan_close()), R"({"data":null,"ok":true})");
}

TEST(Exports, TransportIdentityWithoutNotebookReturnsZeroAndNeverCallsCreate) {
  static std::atomic<int> calls{0};
  auto create = +[](const uint8_t*, size_t) -> uint64_t {
    ++calls;
    return 7;
  };
  EXPECT_EQ(zelvan_transport_identity(nullptr), 0u);
  EXPECT_EQ(zelvan_transport_identity(create), 0u);
  EXPECT_EQ(calls.load(), 0);
}

TEST(Exports, CapturePriorityBumpsTheGenerationOnEveryCall) {
  const auto before = capture_priority::generation();
  zelvan_capture_priority(true);
  EXPECT_TRUE(capture_priority::reserved());
  zelvan_capture_priority(true);
  zelvan_capture_priority(false);
  EXPECT_FALSE(capture_priority::reserved());
  EXPECT_EQ(capture_priority::generation(), before + 3);
}

TEST(Exports, WorkClassThroughTheExport) {
  EXPECT_EQ(zelvan_work_class(nullptr, ""), 2);
  EXPECT_EQ(zelvan_work_class("list", nullptr), 2);
  EXPECT_EQ(zelvan_work_class("list", ""), 6);
  EXPECT_EQ(zelvan_work_class("nope", "x"), 1);
  EXPECT_EQ(zelvan_work_class("audio", "step"), 6);
  EXPECT_EQ(zelvan_work_class("audio", "st\xffp"), 1);  // invalid UTF-8 reads as ""
  EXPECT_EQ(zelvan_work_class("aud\xff", "step"), 1);
}

}  // namespace
}  // namespace zelvan::ffi
