// What an engine that translates a job part by part is handed, on this
// device or on a paired desktop.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>

#include "json/value.h"

namespace zelvan::ui {

// What a translating engine is handed: prepare(offer) answers the prepared
// job; save(job, part number, raw text, model id) stores one translated part.
using TranslationPrepare = std::function<QCoro::Task<core::json::Value>(core::json::Value offer)>;
using TranslationSave =
    std::function<QCoro::Task<>(core::json::Value job, std::int64_t part, QString raw, QString modelId)>;

}  // namespace zelvan::ui
