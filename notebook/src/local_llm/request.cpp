/*
 * Reads the JSON text of a request in two stages: read_request checks the form and yields a
 * Request, request_within_rules then checks the values. The second needs the first, as it treats
 * chunks as an array without looking.
 */
#include "local_llm/request.h"

#include "json/parse.h"
#include "json/record.h"
#include "local_llm/prompt.h"
#include "settings/model_constants.h"

namespace zelvan::local_llm {
namespace {

namespace json = core::json;

// A key outside this list is refused. use_gpu and part_gate may be absent; the other six must be
// there.
constexpr auto kRequestRecord = json::record<Request>(
    {.shapes = json::Shapes::ObjectOnly, .unknown = json::Unknown::Refuse},
    json::field::defaulted("use_gpu", &Request::use_gpu, json::kind::boolean),
    json::field::required("model_path", &Request::model_path, json::kind::text),
    json::field::required("model_sha256", &Request::model_sha256, json::kind::text),
    json::field::required("context_tokens", &Request::context_tokens, json::kind::u32),
    json::field::required("threads", &Request::threads, json::kind::u32),
    json::field::required("system_prompt", &Request::system_prompt, json::kind::text),
    json::field::required("chunks", &Request::chunks, json::kind::any),
    json::field::defaulted("part_gate", &Request::part_gate, json::kind::boolean));

}  // namespace

json::Decoded<Request> read_request(std::string_view text) {
  auto value = json::parse(text, json::kCommandDepth);
  if (!value) return json::decode_failure(std::move(value).error().detail);
  auto request = kRequestRecord.read(*value);
  if (!request) return request;
  // The record takes chunks as any kind, so the array is checked here.
  if (!request->chunks.is_array()) return json::decode_failure("chunks: not an array");
  // A NUL inside the path would make the loader open another file.
  if (request->model_path.find('\0') != std::string::npos) return json::decode_failure("model_path: NUL");
  return request;
}

// Nine context sizes pass, 2048, 2304 and so on up to 4096; 3000 leaves 184 over a multiple of 256
// and fails.
bool request_within_rules(const Request& request) {
  return request.model_sha256 == settings::qwen_model_sha256() && request.context_tokens >= 2048 &&
         request.context_tokens <= 4096 && request.context_tokens % 256 == 0 && request.threads >= 1 &&
         request.threads <= 4 && request.system_prompt.size() <= kMaxPromptBytes && !request.chunks.as_array().empty();
}

}  // namespace zelvan::local_llm
