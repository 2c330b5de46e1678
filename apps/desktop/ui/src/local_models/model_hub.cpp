/*
 * Looks up models on the hub in two steps. candidates() first turns the link's revision into a
 * commit hash, then lists the repository at that hash, both through fetch(); metadata() later
 * reads one file's header through prefix(). The requests share nothing but the clock, base address
 * and TLS settings, so each step gets its own exchange and time limits. Answers with an unwanted
 * status or shape become a StorageFailure, while text that is not UTF-8 or JSON becomes a
 * FormatError.
 */
#include "local_models/model_hub.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <string_view>
#include <utility>

#include "account_service_settings.h"
#include "engine/format_error.h"
#include "engine/http_exchange.h"
#include "engine/storage_failure.h"
#include "json/parse.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

// Bytes that wait unread while a prefix is taken, so that a server that
// ignores the range is not read far past the count.
constexpr qint64 kHubReadBufferBytes = 1 << 20;

// The pattern ends in \z because $ would also match before a final line feed, so a hash followed
// by one would pass as pinned.
bool hubPinnedRevision(const QString& revision) {
  static const QRegularExpression pattern(QStringLiteral("^[a-f0-9]{40}\\z"));
  return pattern.match(revision).hasMatch();
}

StorageFailure unexpectedHubReply() { return {"model_lookup", "Unexpected Hugging Face reply."}; }

// The failure of a JSON request's answer other than 200.
StorageFailure hubStatusFailure(int status) {
  if (status == 401 || status == 403) {
    return {"model_gated", "This repository is gated or private. Only public models can be added here."};
  }
  if (status == 404) return {"model_lookup", "Repository, revision or file not found on Hugging Face."};
  return {"model_lookup", "Hugging Face returned " + QString::number(status) + "."};
}

// A redirect that is not followed comes back as an ordinary head, so callers see its 3xx status
// and fail on it.
HttpRequest hubRequest(const QUrl& address, const std::optional<QSslConfiguration>& tls) {
  HttpRequest request;
  request.url = address;
  request.tls = tls;
  request.followRedirects = true;
  return request;
}

// The limit object lives in this coroutine's frame, so it covers the wait for the head and ends
// with it.
QCoro::Task<HttpHead> hubHead(channel::Clock& clock, HttpExchange& exchange, channel::Clock::Duration limit) {
  const HttpStepLimit step(clock, exchange, limit);
  co_return co_await exchange.head();
}

// The limit starts anew for each piece: a long download may take longer than the limit in total,
// but not stall that long between pieces. hubReplyText() instead sets one limit around its whole
// loop.
QCoro::Task<std::optional<QByteArray>> hubPiece(channel::Clock& clock, HttpExchange& exchange,
                                                channel::Clock::Duration limit) {
  const HttpStepLimit step(clock, exchange, limit);
  co_return co_await exchange.nextPiece();
}

// The whole body within the limit, checked as UTF-8 and bounded in
// characters (UTF-16 units) as it arrives.
QCoro::Task<QByteArray> hubReplyText(channel::Clock& clock, HttpExchange& exchange) {
  const HttpStepLimit whole(clock, exchange, HuggingFaceGguf::kJsonLimit);
  // The decoder outlives the loop's rounds, so a character split between two pieces is carried
  // over and not taken for an error.
  QStringDecoder decoder(QStringDecoder::Utf8);
  qsizetype characters = 0;
  QByteArray body;
  for (;;) {
    const std::optional<QByteArray> piece = co_await exchange.nextPiece();
    if (!piece) break;
    // Building the QString is what runs the decoder, so hasError() must be asked after it. A
    // character outside the basic plane counts as two.
    characters += QString(decoder.decode(*piece)).size();
    if (decoder.hasError()) throw FormatError("Hugging Face sent a reply that is not UTF-8.");
    if (characters > HuggingFaceGguf::kMaxReplyCharacters) {
      throw StorageFailure("model_lookup", "Hugging Face reply too large.");
    }
    body.append(*piece);
  }
  // A sequence cut at the end of the body fails the JSON parse.
  co_return body;
}

// Empty means only that the prefix ends too early and a longer one may help; a malformed header's
// exception passes through to the caller.
std::optional<GgufMetadata> hubHeaderOf(const QByteArray& prefix) {
  try {
    return GgufMetadata::parse(std::string_view(prefix.constData(), static_cast<std::size_t>(prefix.size())));
  } catch (const GgufNeedMoreBytes&) {
    return std::nullopt;
  }
}

}  // namespace

QString modelHubBase() {
  if (account_build::kTestSeams && qEnvironmentVariableIsSet("QUADREL_MODEL_HUB_BASE")) {
    return qEnvironmentVariable("QUADREL_MODEL_HUB_BASE");
  }
  return kModelHubBase;
}

QUrl modelHubDownloadAddress(const QString& url) {
  const QString base = modelHubBase();
  // The slash keeps a longer host name that merely begins with the base from matching. mid()
  // leaves that slash in place, so the base's /o/r becomes the moved base followed by /o/r.
  if (base != kModelHubBase && url.startsWith(kModelHubBase + QLatin1Char('/'))) {
    return QUrl(base + url.mid(kModelHubBase.size()));
  }
  return QUrl(url);
}

HuggingFaceGguf::HuggingFaceGguf(channel::Clock& clock, QString base, std::optional<QSslConfiguration> tls)
    : clock_(clock), base_(std::move(base)), tls_(std::move(tls)) {}

QCoro::Task<Value> HuggingFaceGguf::fetch(QUrl address) {
  HttpRequest request = hubRequest(address, tls_);
  request.headers.emplace_back("accept", "application/json");
  HttpExchange exchange(clock_, std::move(request));
  // The head and the body each get kJsonLimit, so a slow reply can take up to twice 60 s.
  const HttpHead head = co_await hubHead(clock_, exchange, kJsonLimit);
  if (head.status != 200) throw hubStatusFailure(head.status);
  const QByteArray body = co_await hubReplyText(clock_, exchange);
  auto parsed = core::json::parse(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
  if (!parsed) throw FormatError("Hugging Face sent a reply that is not JSON.");
  co_return Value(std::move(*parsed));
}

QCoro::Task<QByteArray> HuggingFaceGguf::prefix(QUrl address, std::int64_t count) {
  HttpRequest request = hubRequest(address, tls_);
  // The range's end is inclusive, hence the 1 taken off: a count of 1048576 asks for
  // bytes=0-1048575.
  request.headers.emplace_back("range", "bytes=0-" + QByteArray::number(static_cast<qint64>(count - 1)));
  // With a compressed body, count would measure compressed bytes and the GGUF parser could not
  // read them.
  request.headers.emplace_back("accept-encoding", "identity");
  request.readBufferBytes = kHubReadBufferBytes;
  HttpExchange exchange(clock_, std::move(request));
  const HttpHead head = co_await hubHead(clock_, exchange, kPrefixLimit);
  // A 200 means that the range was ignored; the body still starts at the file's first byte, so the
  // loop below can cut it to count.
  if (head.status != 200 && head.status != 206) {
    throw StorageFailure("model_lookup",
                         "Hugging Face returned " + QString::number(head.status) + " for the model file.");
  }
  QByteArray collected;
  while (collected.size() < count) {
    const std::optional<QByteArray> piece = co_await hubPiece(clock_, exchange, kPrefixLimit);
    // A body that ends early is no failure here; the shorter prefix goes back to metadata(), which
    // decides by parsing it.
    if (!piece) break;
    collected.append(piece->left(static_cast<qsizetype>(count - collected.size())));
  }
  // Drops whatever the server still has to send, which for an ignored range could be the rest of
  // the model.
  exchange.abort();
  co_return collected;
}

QCoro::Task<RemoteGgufCandidates> HuggingFaceGguf::candidates(HuggingFaceLink link) {
  const QString repository = link.repository();
  QString revision = link.revision.value_or(QStringLiteral("main"));
  if (!hubPinnedRevision(revision)) {
    const QUrl address = modelHubRevisionUrl(base_, repository, revision);
    const Value answer = co_await fetch(address);
    if (!answer.is_object()) throw unexpectedHubReply();
    const Value* sha = answer.find("sha");
    // A missing or non-text sha becomes an empty string, which fails the same pattern check as a
    // malformed one.
    const QString pinned = sha != nullptr && sha->is_string() ? QString::fromStdString(sha->as_string()) : QString();
    if (!hubPinnedRevision(pinned)) {
      throw StorageFailure("model_lookup", "Hugging Face did not return a pinned revision for this repository.");
    }
    revision = pinned;
  }
  // From here on the revision is a commit hash, so the listing and later file requests refer to
  // the same state even if the branch moves.
  const QUrl treeAddress = modelHubTreeUrl(base_, repository, revision);
  const Value listing = co_await fetch(treeAddress);
  if (!listing.is_array()) throw unexpectedHubReply();
  co_return chooseRemoteGguf(listing, link, revision);
}

QCoro::Task<GgufMetadata> HuggingFaceGguf::metadata(QString repository, QString revision, RemoteGgufFile file) {
  const QUrl address = modelHubFileUrl(base_, repository, revision, file.path);
  std::int64_t count = std::min(file.bytes, kGgufFirstPrefixBytes);
  for (;;) {
    // Each round downloads again from byte 0 and drops the shorter prefix. For a 3 MiB file whose
    // header is longer, the counts are 1 MiB, then 3 MiB, and then no next count is left.
    const QByteArray bytes = co_await prefix(address, count);
    std::optional<GgufMetadata> header = hubHeaderOf(bytes);
    if (header) co_return GgufMetadata(std::move(*header));
    const std::optional<std::int64_t> next = nextGgufPrefixBytes(count, file.bytes);
    if (!next) throw StorageFailure("model_metadata", "The GGUF metadata could not be read from Hugging Face.");
    count = *next;
  }
}

}  // namespace zelvan::ui
