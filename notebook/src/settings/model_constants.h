// Fixed values of the model catalogue, kept in this one place so that the
// settings check, the model validation and the in-process generation all
// compare against the same ones.
#pragma once

#include <cstdint>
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

// The sentence-embedding model of meaning search, as vectors name it:
// "minilm-l6-v2/" and the SHA-256 of the model file the product ships. The
// digest here is a placeholder until a build ships the model.
inline constexpr std::string_view kEmbeddingModelId =
    "minilm-l6-v2/0000000000000000000000000000000000000000000000000000000000000000";
// The one tokenizer file of that model the text tokenizer accepts: its size
// in bytes and its SHA-256 as 64 lower-case hexadecimal digits, fixed at
// build time by ZELVAN_EMBEDDING_TOKENIZER_SIZE and
// ZELVAN_EMBEDDING_TOKENIZER_SHA256 (settings/module.cmake), whose defaults
// are placeholders that no file matches.
std::uint64_t embedding_tokenizer_size();
std::string_view embedding_tokenizer_sha256();

// The model repository's base address: an HTTPS origin followed by "/". A
// custom desktop model file is downloaded from
//   base + repository + "/resolve/" + revision + "/" + file
// and the user interface builds its addresses from the same value.
inline constexpr std::string_view kModelRepositoryBase = "https://huggingface.co/";

}  // namespace zelvan::settings
