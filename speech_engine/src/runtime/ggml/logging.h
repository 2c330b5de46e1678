// The runtime's logger: every line goes through ggml's log hook, where the
// process-wide sink keeps only errors (and their continuation lines).
#pragma once

#include <string>

#include "ggml.h"

namespace ggml_runtime {

// Formats the message, prefixes "file:line:<function> " and hands the line to
// the callback installed with ggml's log hook.
void log_message(ggml_log_level level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// printf-style formatting into a string of exactly the needed length.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The callback installed with ggml's log hook: writes error lines, and the
// continuation lines that follow a written line on the same thread, to
// standard error; drops everything else.
void log_sink(ggml_log_level level, const char* text, void* user_data);

// Installs log_sink as ggml's log callback, once per process.
void install_log_sink();

}  // namespace ggml_runtime

#define RT_LOG(level, ...) ::ggml_runtime::log_message(level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define RT_LOG_INFO(...) RT_LOG(GGML_LOG_LEVEL_INFO, __VA_ARGS__)
#define RT_LOG_WARN(...) RT_LOG(GGML_LOG_LEVEL_WARN, __VA_ARGS__)
#define RT_LOG_ERROR(...) RT_LOG(GGML_LOG_LEVEL_ERROR, __VA_ARGS__)
