// An assistant's create_task call (token check, tool check, receipt lookup,
// savepoint, the task, the sealed receipt, commit) beside the tasks module's
// own create of the same task, each on a notebook of its own with one note
// and the same number of tasks made before.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "assistant/assistant_handler.h"
#include "assistant/clients.h"
#include "bench_notebook.h"
#include "documents/documents.h"
#include "json/parse.h"
#include "tasks/task_actions.h"

namespace {

using namespace zelvan;
// Times creating a task through an assistant's call and through the tasks module directly. Both
// benchmarks take their task from `create_of`, and the assistant's call copies its fields into
// JSON arguments. A client must be granted before the loop, since the call carries the token that
// the grant returns. The fixed count keeps the two comparable: in both, call n finds n - 1 tasks
// made by the loop, up to 399.
constexpr int kCalls = 400;

core::domain::Uuid make_document(NotebookStore& store) {
  auto document = documents::create_document(store, "Plan", 1, std::nullopt);
  if (!document) std::abort();
  return document->id;
}

tasks::task_action::Create create_of(const core::domain::Uuid& document) {
  tasks::task_action::Create create;
  create.document_id = document;
  create.title = "Follow up on the release plan with the design team";
  create.owner = "Ana";
  create.now_ms = 1700000000000;
  return create;
}

void BM_TasksModuleCreate(benchmark::State& state) {
  bench::TempNotebook notebook("assistant-tasks");
  // The command is constant, so each iteration adds another task with the same title to the same
  // document.
  const tasks::TaskCommand command{create_of(make_document(*notebook.store))};
  for (auto _ : state) {
    auto answer = tasks::run_command(*notebook.store, command);
    if (!answer) state.SkipWithError("create failed");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_TasksModuleCreate)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);

void BM_AssistantCreateTaskCall(benchmark::State& state) {
  bench::TempNotebook notebook("assistant-call");
  const core::domain::Uuid document = make_document(*notebook.store);
  assistant::assistant_action::Grant grant;
  grant.name = "Desk";
  grant.permissions.read = grant.permissions.write = true;
  grant.enabled = true;
  auto granted = assistant::grant_client(*notebook.store, grant);
  if (!granted) std::abort();
  const tasks::task_action::Create create = create_of(document);
  assistant::assistant_action::Call call;
  const std::string token = granted->find("token")->as_string();
  // The token comes back as JSON text and is copied character by character into the call's own
  // container.
  call.token.assign(token.begin(), token.end());
  call.tool = "create_task";
  call.arguments = core::json::Value::object();
  call.arguments.set("document_id", core::domain::format_uuid(document));
  call.arguments.set("title", create.title);
  // `create_of` always sets the owner, so the optional can be read directly.
  call.arguments.set("owner", *create.owner);
  call.now_ms = create.now_ms;
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Room for the 36 characters of a UUID and the closing zero: a prefix of 24 and the counter
    // padded to 12 digits, so the first call ends in 000000000001. The counter gives each call an
    // id of its own, so the receipt lookup does not meet an id used by an earlier call.
    char request[37];
    std::snprintf(request, sizeof request, "7d444840-9dc0-41d1-b245-%012llu", static_cast<unsigned long long>(++n));
    call.request_id = *core::domain::parse_uuid(request);
    auto answer = assistant::run_command(*notebook.store, assistant::AssistantCommand{call});
    if (!answer) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_AssistantCreateTaskCall)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
