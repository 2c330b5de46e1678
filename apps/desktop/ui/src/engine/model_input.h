// What a language model receives for one part of a generation job: the
// user-message text by the part's purpose, the content with its image, and
// the context a prepared request needs. Pure routines; only the image
// input reads a file.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>

#include "json/value.h"

namespace zelvan::ui {

// Throws when the caller's job has been stopped.
using ModelInputStop = std::function<void()>;

inline constexpr std::int64_t kLargestModelImageBytes = 8'388'608;

// The user-message text of a part; std::invalid_argument when the part
// lacks what its purpose needs.
QString textModelInput(const core::json::Value& part);
// "SOURCE\n" and the source without trailing white space.
QString gemmaPendingSourceInput(const QString& source);
// The input text when the part has no image, else the two chat-completions
// content parts: the text with the image instruction and the image as a
// data URL. FormatError for a part that holds more than one image, one that
// is neither PNG nor JPEG, or a file that is empty or too large.
QCoro::Task<core::json::Value> imageModelInput(core::json::Value part, ModelInputStop stop);
// The context in tokens that the prepared request needs, counting a UTF-8
// byte as a token: at least 1024, a multiple of 256, at most
// `maximumTokens`; the maximum for thinking or for a part with an image.
std::int64_t gemmaWorkingContext(const core::json::Value& prepared, std::int64_t maximumTokens);

}  // namespace zelvan::ui
