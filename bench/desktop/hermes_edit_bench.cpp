// The Hermes entry set in a 1 MiB "config.yaml" holding 20,000 values: the
// old text parsed, the entry spliced in, the new text parsed again and
// everything but the entry compared; beside two bare libyaml event parses
// of the same text, and two loads of it into plain values, which the
// checks of the edit cannot do without.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <yaml.h>

#include <QCoro/QCoroTask>

#include <string>

#include "assistants/assistant_connections.h"
#include "assistants/yaml_edit.h"

namespace {

using core::json::Value;

// About 1 MiB: a comment, the servers with one other entry, and a list of
// notes, 19,995 values in all, so that the entry takes it to 20,000.
std::string configText() {
  std::string text = "# Hermes settings\nmodel: local\nmcp_servers:\n  other:\n    command: other\n";
  text += "notes:\n";
  const int items = 19995 - 6;
  const std::size_t line = (1040000 - text.size()) / static_cast<std::size_t>(items);
  for (int i = 0; i < items; ++i) {
    std::string item = "  - note " + std::to_string(i) + " ";
    item.resize(line - 1, 'x');
    text += item + "\n";
  }
  return text;
}

Value entry() {
  Value out = Value::object();
  out.set("command", "/opt/quadrel/quadrel_mcp");
  Value args = Value::array();
  args.push("--profile");
  args.push("/home/a/notebook/assistant-profiles/0b0c5f9e-8f1d-4c55-9a1e-3f4f2a6b7c8d.json");
  out.set("args", std::move(args));
  return out;
}

std::size_t bareParse(const std::string& text) {
  yaml_parser_t parser;
  yaml_event_t event;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::size_t events = 0;
  while (yaml_parser_parse(&parser, &event)) {
    ++events;
    const bool end = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    if (end) break;
  }
  yaml_parser_delete(&parser);
  return events;
}

void BM_HermesEdit(benchmark::State& state) {
  QTemporaryDir root;
  channel::FakeClock clock;
  zelvan::ui::AssistantFileAccess files;
  zelvan::ui::AssistantConnections connections(files, root.filePath("assistant-profiles"), clock,
                                               {{QStringLiteral("HOME"), root.path()}});
  const std::string text = configText();
  const Value added = entry();
  for (auto _ : state) {
    const std::optional<Value> wanted = added;
    const std::string edited =
        QCoro::waitFor(connections.edit(zelvan::ui::AssistantClient::hermes, std::optional(text), wanted));
    benchmark::DoNotOptimize(edited.size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_HermesEdit)->Unit(benchmark::kMillisecond);

// What the checks need of both texts beyond the bare parses: the plain
// values of the old and of the new document.
void BM_TwoLoads(benchmark::State& state) {
  const std::string text = configText();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zelvan::ui::yaml::load(text));
    benchmark::DoNotOptimize(zelvan::ui::yaml::load(text));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_TwoLoads)->Unit(benchmark::kMillisecond);

void BM_TwoBareParses(benchmark::State& state) {
  const std::string text = configText();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bareParse(text));
    benchmark::DoNotOptimize(bareParse(text));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_TwoBareParses)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
