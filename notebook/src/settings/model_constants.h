// Fixed values of the model catalogue, kept in this one place so that the
// settings check, the model validation and the in-process generation all
// compare against the same ones.
#pragma once

#include <string_view>

namespace zelvan::settings {

// The SHA-256 digest, as 64 lower-case hexadecimal digits, of the one Qwen
// notes model file the engine accepts. "qwen_sha256" may hold no other value,
// "validate_model" answers true for kind "qwen" only for this text, and the
// in-process generation refuses a request whose declared "model_sha256" is
// not exactly this text. The generation compares the declared digest only:
// it never reads the model file to hash it.
//
// It is fixed at build time by the CMake cache variable ZELVAN_QWEN_SHA256
// (see settings/module.cmake), which the configure step refuses unless it is
// 64 lower-case hexadecimal digits. Its default, the SHA-256 of the text
// "zelvan: no built-in qwen model", is a placeholder that no model file has:
// a build that ships the Qwen model sets the real digest.
std::string_view qwen_model_sha256();

// The model repository's base address: an HTTPS origin followed by "/". A
// custom desktop model file is downloaded from
//   base + repository + "/resolve/" + revision + "/" + file
// and the user interface builds its addresses from the same value.
inline constexpr std::string_view kModelRepositoryBase = "https://huggingface.co/";

}  // namespace zelvan::settings
