#include "engine/model_input.h"

#include <QFile>

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/format_error.h"
#include "json/write.h"
#include "text/base64.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

const QString kQuestionHeading = QStringLiteral("\nQUESTION\n");
const QString kImageInstruction = QStringLiteral(
    "\nThe attached image is the source for this part, even when the text segments are empty. Describe its "
    "visible objects, shapes, colors, layout and relationships in the summary; an image without written text is "
    "not empty. Include readable labels and values when present. Use the requested structure. Do not invent "
    "unreadable text or tasks.");

QString inputTrimmedRight(const QString& text) {
  qsizetype end = text.size();
  while (end > 0 && text.at(end - 1).isSpace()) --end;
  return text.left(end);
}

bool isBlankInput(const QString& text) { return text.trimmed().isEmpty(); }

// The member as text, or none when it is missing or not a string.
std::optional<QString> inputText(const Value& map, std::string_view key) {
  const Value* value = map.is_object() ? map.find(key) : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->as_string());
}

bool inputFlag(const Value& map, std::string_view key) {
  const Value* value = map.is_object() ? map.find(key) : nullptr;
  return value != nullptr && value->is_bool() && value->as_bool();
}

QString nonBlank(const std::optional<QString>& text, const char* missing) {
  if (!text || isBlankInput(*text)) throw std::invalid_argument(missing);
  return *text;
}

// The engine-rendered passage of "model_input".
QString renderedPassage(const Value& part, const char* missing) {
  const Value* input = part.find("model_input");
  return nonBlank(input != nullptr && input->is_object() ? inputText(*input, "passage") : std::nullopt, missing);
}

const core::json::Array& inputList(const Value& map, std::string_view key) {
  static const core::json::Array none;
  const Value* value = map.is_object() ? map.find(key) : nullptr;
  return value != nullptr && value->is_array() ? value->as_array() : none;
}

QString inputJsonText(const Value& value) {
  const std::optional<std::string> text = core::json::write(value);
  if (!text) throw std::invalid_argument("A part's input is not valid JSON");
  return QString::fromStdString(*text);
}

QString focusedInput(const Value& part) {
  const char* missing = "A focused request requires its saved source and question";
  const QString source = nonBlank(inputText(part, "source_context"), missing);
  const QString question = nonBlank(inputText(part, "question"), missing).trimmed();
  if (inputFlag(part, "prefix_in_user_message")) return kQuestionHeading + question;
  return gemmaPendingSourceInput(source) + kQuestionHeading + question;
}

QString eventsInput(const Value& part) {
  const char* missing = "An events request requires its saved source and question";
  const QString source = nonBlank(inputText(part, "source_context"), missing);
  const QString tail = "\n\n" + nonBlank(inputText(part, "question"), missing).trimmed();
  if (inputFlag(part, "prefix_in_user_message")) return tail;
  const bool placeholder = inputFlag(part, "ledger_placeholder");
  const QString body = QString(placeholder ? "NEW SOURCE" : "SOURCE") + "\n" + inputTrimmedRight(source) + tail;
  if (!placeholder) return body;
  const QString ledger = inputTrimmedRight(inputText(part, "ledger_state").value_or(QString()));
  return "CURRENT STATE\n" + (isBlankInput(ledger) ? QStringLiteral("(none)") : ledger) + "\n\n" + body;
}

QString plainInput(const Value& part) {
  if (const Value* input = part.find("model_input")) return inputJsonText(*input);
  Value segments = Value::array();
  for (const Value& segment : inputList(part, "segments")) {
    Value entry = Value::object();
    if (const Value* text = segment.is_object() ? segment.find("text") : nullptr) entry.set("text", *text);
    segments.push(std::move(entry));
  }
  Value framed = Value::object();
  framed.set("segments", std::move(segments));
  return inputJsonText(framed);
}

std::int64_t inputBytes(const QString& text) { return static_cast<std::int64_t>(text.toUtf8().size()); }

}  // namespace

QString gemmaPendingSourceInput(const QString& source) { return "SOURCE\n" + inputTrimmedRight(source); }

QString textModelInput(const Value& part) {
  if (!part.is_object()) throw std::invalid_argument("A generation part must be an object");
  const QString purpose = inputText(part, "purpose").value_or(QString());
  if (purpose == QLatin1String("focused_notes")) return focusedInput(part);
  if (purpose == QLatin1String("events")) return eventsInput(part);
  if (purpose == QLatin1String("reconcile")) return renderedPassage(part, "A reconcile call requires its core-rendered input");
  if (purpose == QLatin1String("summary_synthesis") && inputText(part, "events_state_id")) {
    return renderedPassage(part, "An events summary requires its core-rendered input");
  }
  if (purpose == QLatin1String("note_question")) {
    const QString question = nonBlank(inputText(part, "question"), "A note question requires nonempty question text");
    return inputFlag(part, "prefix_in_user_message") ? kQuestionHeading + question.trimmed() : question;
  }
  if (purpose == QLatin1String("translation")) {
    const core::json::Array& segments = inputList(part, "segments");
    std::optional<QString> text = segments.size() == 1 ? inputText(segments[0], "text") : std::nullopt;
    if (!text) throw std::invalid_argument("A translation request requires exactly one segment");
    return *text;
  }
  const QString contract = inputText(part, "input_contract").value_or(QString());
  if (contract == QLatin1String("notes-text-passages-v4") || contract == QLatin1String("notes-text-passages-v5") ||
      contract == QLatin1String("notes-text-passages-v6")) {
    return renderedPassage(part, "A source passage requires its core-rendered message");
  }
  return plainInput(part);
}

QCoro::Task<Value> imageModelInput(Value part, ModelInputStop stop) {
  stop();
  const core::json::Array& images = inputList(part, "images");
  const QString text = textModelInput(part);
  if (images.empty()) co_return Value(text.toStdString());
  if (images.size() > 1) throw FormatError("One image per generation chunk");
  const QString mimeType = inputText(images[0], "mime_type").value_or(QString());
  if (mimeType != QLatin1String("image/png") && mimeType != QLatin1String("image/jpeg")) {
    throw FormatError("Unsupported image");
  }
  QFile file(inputText(images[0], "path").value_or(QString()));
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("Could not open the image: " + file.errorString().toStdString());
  stop();
  if (file.size() > kLargestModelImageBytes) throw FormatError("Image exceeds input size limit");
  stop();
  const QByteArray bytes = file.read(kLargestModelImageBytes + 1);
  file.close();
  stop();
  if (bytes.isEmpty() || bytes.size() > kLargestModelImageBytes) throw FormatError("Invalid image size");

  std::string url = "data:" + mimeType.toStdString() + ";base64,";
  core::text::append_base64(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())), url);
  Value textPart = Value::object();
  textPart.set("type", "text");
  textPart.set("text", (text + kImageInstruction).toStdString());
  Value address = Value::object();
  address.set("url", std::move(url));
  Value imagePart = Value::object();
  imagePart.set("type", "image_url");
  imagePart.set("image_url", std::move(address));
  Value content = Value::array();
  content.push(std::move(textPart));
  content.push(std::move(imagePart));
  co_return content;
}

std::int64_t gemmaWorkingContext(const Value& prepared, std::int64_t maximumTokens) {
  if (inputFlag(prepared, "enable_thinking")) return maximumTokens;
  const QString sharedSystem = inputText(prepared, "local_system_prompt")
                                   .value_or(inputText(prepared, "system_prompt").value_or(QString()));
  std::int64_t largest = 1024;
  for (const Value& part : inputList(prepared, "chunks")) {
    if (!inputList(part, "images").empty()) return maximumTokens;
    const std::int64_t input = inputBytes(textModelInput(part)) +
                               inputBytes(inputText(part, "prefix_context").value_or(QString()));
    const std::int64_t system = inputBytes(inputText(part, "system_prompt").value_or(sharedSystem));
    const Value* budget = part.find("max_output_tokens");
    const std::int64_t output =
        budget != nullptr && budget->is_integer() ? budget->to_i64().value_or(input) : input;
    largest = std::max(largest, input + system + std::max(input, output) + 128);
  }
  const std::int64_t rounded = (largest + 255) / 256 * 256;
  return std::min(rounded, maximumTokens);
}

}  // namespace zelvan::ui
