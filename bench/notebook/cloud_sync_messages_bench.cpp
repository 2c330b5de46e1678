// Reading the engine's cloud replies as the connectivity library takes
// them, each beside the bare work it cannot go under, in the same run: a
// "links" reply of 128 links (parse, then every record read strictly)
// against a plain parse of the same text; a "part" reply of 43692
// characters (parse, read, strict base64 decode of the piece) against a
// plain parse and one decode of the piece. The reading of the links alone,
// from the parsed value, shows what the records' rules add to the parse.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud_sync/sync_reply.h"
#include "json/parse.h"
#include "text/base64.h"

namespace {

using namespace core::cloud_sync;

std::string links_reply_text() {
  cloud_results::Links links;
  for (int i = 0; i < 128; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08x-5f4e-4d3c-8b2a-190817161514", i);
    CloudLinkView link;
    link.integration = {id, CloudProvider::GoogleDrive, "1b8f5c3e-2a71-4d6e-8f90-1c2d3e4f5a6b", true};
    link.key_id = *core::domain::parse_uuid(id);
    link.outgoing = i % 2 == 0;
    link.active = true;
    link.data_namespace = std::string(64, 'a');
    link.receipt_namespace = std::string(64, 'b');
    link.prepared = {static_cast<std::uint64_t>(i) * 1000, 32768};
    link.uploaded = {static_cast<std::uint64_t>(i) * 900, 0};
    link.acknowledged = {static_cast<std::uint64_t>(i) * 800, 65536};
    links.links.push_back(std::move(link));
  }
  return cloud_reply_text(links);
}

std::string part_reply_text() {
  std::vector<std::uint8_t> piece(32768);
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<std::uint8_t>(i * 131 + 7);
  std::string data = core::text::encode_base64(piece);
  if (data.size() != 43692) throw std::runtime_error("part");
  return cloud_reply_text(cloud_results::Part{std::move(data), false});
}

const std::string& links_text() {
  static const std::string text = links_reply_text();
  return text;
}
const std::string& part_text() {
  static const std::string text = part_reply_text();
  return text;
}

void BM_LinksReply(benchmark::State& state) {
  for (auto _ : state) {
    auto value = core::json::parse(links_text(), core::json::kCommandDepth);
    auto reply = read_cloud_reply(*value);
    if (!reply || std::get<cloud_results::Links>(*reply).links.size() != 128) throw std::runtime_error("links");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * links_text().size()));
}
BENCHMARK(BM_LinksReply);

void BM_LinksReplyBareParse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = core::json::parse(links_text(), core::json::kCommandDepth);
    if (!value) throw std::runtime_error("parse");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * links_text().size()));
}
BENCHMARK(BM_LinksReplyBareParse);

// The reading alone, from the parsed value: what the records' rules add.
void BM_LinksReplyReadOnly(benchmark::State& state) {
  const auto value = core::json::parse(links_text(), core::json::kCommandDepth);
  for (auto _ : state) {
    auto reply = read_cloud_reply(*value);
    if (!reply) throw std::runtime_error("links");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_LinksReplyReadOnly);

void BM_PartReply(benchmark::State& state) {
  for (auto _ : state) {
    auto value = core::json::parse(part_text(), core::json::kCommandDepth);
    auto reply = read_cloud_reply(*value);
    if (!reply) throw std::runtime_error("part");
    auto bytes = core::text::decode_base64_secure(std::get<cloud_results::Part>(*reply).data);
    if (!bytes || bytes->size() != 32768) throw std::runtime_error("decode");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * part_text().size()));
}
BENCHMARK(BM_PartReply);

void BM_PartReplyBareParseAndDecode(benchmark::State& state) {
  for (auto _ : state) {
    auto value = core::json::parse(part_text(), core::json::kCommandDepth);
    if (!value) throw std::runtime_error("parse");
    auto bytes = core::text::decode_base64_secure(value->find("data")->as_string());
    if (!bytes || bytes->size() != 32768) throw std::runtime_error("decode");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * part_text().size()));
}
BENCHMARK(BM_PartReplyBareParseAndDecode);

}  // namespace

BENCHMARK_MAIN();
