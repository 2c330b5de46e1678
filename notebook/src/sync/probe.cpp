/*
 * Hands out the store's sealed "check" row as it is, without opening it, and tests a row received
 * from elsewhere by opening it with this store's vault and comparing the plaintext.
 */
#include "sync/probe.h"

#include <string>
#include <tuple>

#include "sql/run.h"
#include "text/base64.h"

namespace zelvan::sync {

JsonResult probe(NotebookStore& store) {
  ZV_TRY_ASSIGN(const auto row, (sql::query_row<sql::Bytes>(
                                    store.db, sql::Sql("SELECT payload FROM meta WHERE name='check'"), {})));
  core::json::Value answer = core::json::Value::object();
  answer.set("probe", core::text::encode_base64(std::get<0>(row)));
  return answer;
}

JsonResult verify(NotebookStore& store, std::string_view probe_text) {
  if (!store.vault) return engine_failure(EngineError::Conflict, "store has no vault");
  const auto sealed = core::text::decode_base64(probe_text);
  if (!sealed) return engine_failure(EngineError::AuthenticationFailed);
  // The name given here must match the one used for sealing: the right text sealed for "config" is
  // refused.
  ZV_TRY_ASSIGN(const auto plain, vault::open_payload(*store.vault, "check", *sealed));
  const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
  if (text != store::kKeyCheckText) return engine_failure(EngineError::AuthenticationFailed);
  return core::json::Value(nullptr);
}

}  // namespace zelvan::sync
