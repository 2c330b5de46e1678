// The engine library as the programs of other folders load it: a copy in a
// folder of its own, opened with dlopen by a process that holds no inference
// runtime of its own. The backend plugins beside the library are the ones
// loaded (this test program's folder holds plugins too, which the runtime
// would otherwise fall back to).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "local_llm/testing/scripted_model.h"
#include "settings/model_constants.h"
#include "testing/gguf_writer.h"

namespace zelvan::local_llm {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedModel;

// A folder holding copies of the engine library and of its backend plugins,
// and a scripted model answering "ok".
class LibraryCopy {
 public:
  LibraryCopy() {
    const fs::path built(ZELVAN_NOTEBOOK_LIBRARY);
    fs::copy_file(built, library());
    for (const fs::directory_entry& entry : fs::directory_iterator(built.parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("libggml-cpu-")) fs::copy_file(fs::canonical(entry.path()), dir_ / name);
    }
    ScriptedModel model;
    model.answer({ScriptedModel::byte('o'), ScriptedModel::byte('k')});
    model.write(dir_ / "model.gguf");
  }

  fs::path library() const { return dir_ / "libzelvan_notebook.so"; }
  const fs::path& dir() const { return dir_.path(); }

  // {"model_path",...} of one plain chunk; the digest is the built-in one.
  std::string request(const std::string& digest) const {
    return R"({"model_path":")" + (dir_ / "model.gguf").string() + R"(","model_sha256":")" + digest +
           R"(","context_tokens":2048,"threads":1,"system_prompt":"S","chunks":[{"system_prompt":"S",)"
           R"("purpose":"translation","output_contract":"translation-plain-v1","segments":[{"id":)"
           R"("00000000-0000-4000-8000-000000000001","text":"hi"}]}]})";
  }

 private:
  ggml_runtime::testing::TempDir dir_;
};

// The folder of the CPU backend plugin mapped into this process.
std::string loaded_plugin_folder() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const std::size_t at = line.find('/');
    if (at != std::string::npos && line.find("/libggml-cpu-", at) != std::string::npos) {
      return fs::path(line.substr(at)).parent_path().string();
    }
  }
  return "none";
}

// Opens the copy, runs one generation and writes its answer and where the
// CPU plugin came from to stderr.
[[noreturn]] void generate_and_exit(const LibraryCopy& copy, const std::string& digest) {
  void* library = dlopen(copy.library().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    std::_Exit(2);
  }
  auto begin = reinterpret_cast<std::uint64_t (*)()>(dlsym(library, "zelvan_llm_begin"));
  auto generate = reinterpret_cast<char* (*)(std::uint64_t, const char*)>(dlsym(library, "zelvan_llm_generate"));
  auto release = reinterpret_cast<void (*)(char*)>(dlsym(library, "zelvan_free"));
  if (begin == nullptr || generate == nullptr || release == nullptr) std::_Exit(3);
  char* answer = generate(begin(), copy.request(digest).c_str());
  std::fprintf(stderr, "answer %s\n", answer);
  const std::string plugins = loaded_plugin_folder();
  std::fprintf(stderr, "plugin %s\n", plugins == fs::canonical(copy.dir()).string() ? "beside the library" : plugins.c_str());
  release(answer);
  std::_Exit(0);
}

std::string digest() { return std::string(settings::qwen_model_sha256()); }

TEST(LibraryFolder, BackendPluginsAreFoundBesideTheLibrary) {
  const LibraryCopy copy;
  // The default death test style forks: the child sees the folder as made.
  EXPECT_EXIT(generate_and_exit(copy, digest()), ::testing::ExitedWithCode(0),
              R"(answer \{"drafts":\["ok"\]\}.*plugin beside the library)");
}

}  // namespace
}  // namespace zelvan::local_llm
