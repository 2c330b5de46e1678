/*
 * Walks a document's blocks in order and gathers a finished extraction reply for each attachment
 * that has to be read as text before generation. prepareDocument fetches the document, filters its
 * blocks, and hands each remaining asset to extract, which drives the remote state by repeated
 * calls until it stops running. Assets are handled one at a time, and the first that ends in a
 * state other than "complete" aborts the whole run with a StorageFailure, so callers never receive
 * a partial list.
 */
#include "attachments/attachment_extraction.h"

#include <stdexcept>

#include "engine/storage_failure.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

// A missing key or a non-object yields a shared empty Value, so lookups can be chained without
// null checks. Otherwise the reference points into the object, which must outlive it.
const Value& extractionMember(const Value& object, std::string_view key) {
  static const Value none;
  const Value* found = object.is_object() ? object.find(key) : nullptr;
  return found ? *found : none;
}

std::string textOr(const Value& value, std::string fallback) {
  return value.is_string() ? value.as_string() : std::move(fallback);
}

// A missing or unknown state counts as stopped, so the polling loop ends and prepareDocument
// rejects the reply.
bool stillRunning(const Value& reply) {
  const std::string state = textOr(extractionMember(reply, "state"), "");
  return state == "pending" || state == "partial";
}

// The file name is a fallback for a missing or different media type; "SCAN.PDF" matches because
// the name is lowercased first.
bool isPdf(const Value& data) {
  if (textOr(extractionMember(data, "media_type"), "") == "application/pdf") return true;
  return QString::fromStdString(textOr(extractionMember(data, "file_name"), "")).toLower().endsWith(".pdf");
}

// Whether a block's attachment is read before a generation.
bool needsExtraction(const Value& block, bool vision) {
  const Value& removed = extractionMember(block, "removed");
  if (removed.is_bool() && removed.as_bool()) return false;
  const std::string kind = textOr(extractionMember(block, "kind"), "");
  // With vision on, images are skipped before the data check, so one without data does not throw.
  // A PDF is read either way, and a "notes.txt" file with a plain text type never is.
  if (vision && kind == "image") return false;
  const Value& data = extractionMember(block, "data");
  if (kind != "image" && kind != "file") return false;
  if (!data.is_object()) throw std::runtime_error("the notebook answered an attachment block without data");
  return kind == "image" || isPdf(data);
}

StorageFailure unfinished(const Value& reply, const Value& data) {
  const std::string reason = textOr(extractionMember(reply, "reason"), "");
  std::string name = textOr(extractionMember(data, "file_name"), "");
  if (name.empty()) name = "this attachment";
  return {QString::fromStdString(reason.empty() ? std::string("extraction_incomplete") : reason),
          QString::fromStdString("Could not finish reading " + name +
                                 ". Extracted pages are saved; notes have not been generated from incomplete input.")};
}

}  // namespace

QCoro::Task<Value> AttachmentExtraction::call(QString action, QString assetId, std::optional<QString> language) {
  Value command = Value::object();
  command.set("action", action.toStdString());
  command.set("asset_id", assetId.toStdString());
  if (language) command.set("language", language->toStdString());
  Value request = Value::object();
  request.set("op", "extraction");
  request.set("command", std::move(command));
  Value reply = co_await api_.call(std::move(request));
  if (!reply.is_object()) throw std::runtime_error("the notebook answered a malformed extraction state");
  co_return reply;
}

QCoro::Task<Value> AttachmentExtraction::extract(QString assetId) {
  Value reply = co_await call(QStringLiteral("status"), assetId);
  const Value& cache = extractionMember(reply, "cache");
  // A cache with no language also counts as a mismatch and is reset. The cache reference points
  // into reply, so it must not be used once reply is reassigned.
  if (!cache.is_null() && textOr(extractionMember(cache, "language"), "") != kLanguage.toStdString()) {
    reply = co_await call(QStringLiteral("reset"), assetId);
  }
  while (stillRunning(reply)) reply = co_await call(QStringLiteral("step"), assetId, kLanguage);
  co_return reply;
}

QCoro::Task<std::vector<Value>> AttachmentExtraction::prepareDocument(QString documentId, bool vision) {
  Value get = Value::object();
  get.set("op", "get");
  get.set("id", documentId.toStdString());
  Value request = Value::object();
  request.set("op", "documents");
  request.set("command", std::move(get));
  const Value document = co_await api_.call(std::move(request));
  // This refers into document, which stays alive in the coroutine frame across the awaits below.
  const Value& blocks = extractionMember(document, "blocks");
  if (!blocks.is_array()) throw std::runtime_error("the notebook answered a note without blocks");
  std::vector<Value> extracted;
  for (const Value& block : blocks.as_array()) {
    if (!block.is_object()) throw std::runtime_error("the notebook answered a malformed block");
    if (!needsExtraction(block, vision)) continue;
    const Value& data = extractionMember(block, "data");
    const Value& asset = extractionMember(data, "asset_id");
    if (!asset.is_string()) throw std::runtime_error("the notebook answered an attachment without an asset");
    Value reply = co_await extract(QString::fromStdString(asset.as_string()));
    if (textOr(extractionMember(reply, "state"), "") != "complete") throw unfinished(reply, data);
    extracted.push_back(std::move(reply));
  }
  co_return extracted;
}

}  // namespace zelvan::ui
