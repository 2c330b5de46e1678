// zelvan_llm_server: serves one GGUF model on a loopback port with an
// OpenAI-compatible chat-completions interface, for the desktop's notes.
// Exit codes: 2 for a command line it does not accept, 1 when the key, the
// model or the listening address cannot be had (before anything listens).
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chat_server.h"
#include "generator.h"
#include "ggml-backend.h"
#include "llama.h"
#include "options.h"

namespace {

void quiet(ggml_log_level, const char*, void*) {}

// The connection limits; builds with test seams take shorter time limits
// from ZELVAN_LLM_SERVER_LIMITS_MS ("head,body,linger").
zelvan::llm_server::ServerLimits limits() {
  zelvan::llm_server::ServerLimits out;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) out.connections = zelvan::llm_server::connectionCap(files.rlim_cur);
#ifdef ZELVAN_LLM_SERVER_TEST_SEAMS
  if (const char* times = std::getenv("ZELVAN_LLM_SERVER_LIMITS_MS")) {
    long head = 0, body = 0, linger = 0;
    if (std::sscanf(times, "%ld,%ld,%ld", &head, &body, &linger) == 3) {
      out.head = std::chrono::milliseconds(head);
      out.body = std::chrono::milliseconds(body);
      out.linger = std::chrono::milliseconds(linger);
    }
  }
#endif
  return out;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "zelvan_llm_server: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto parsed = zelvan::llm_server::parseOptions(arguments);
  if (const std::string* refused = std::get_if<std::string>(&parsed)) {
    std::fprintf(stderr, "zelvan_llm_server: %s\n%s\n", refused->c_str(), zelvan::llm_server::kUsage);
    return 2;
  }
  const zelvan::llm_server::ServerOptions options = std::get<zelvan::llm_server::ServerOptions>(parsed);
  QCoreApplication app(argc, argv);

  QFile keyFile(QString::fromStdString(options.keyFile));
  if (!keyFile.open(QIODevice::ReadOnly)) return fail("the key file cannot be read");
  std::string key = keyFile.read(4096).trimmed().toStdString();
  if (key.empty()) return fail("the key file is empty");
  if (options.projector && !QFileInfo(QString::fromStdString(*options.projector)).isFile()) {
    return fail("the projector file does not exist");
  }

  llama_log_set(quiet, nullptr);
  // The backend plugins lie beside the program.
  ggml_backend_load_all_from_path(QCoreApplication::applicationDirPath().toLocal8Bit().constData());
  llama_backend_init();
  auto loaded = zelvan::llm_server::Generator::load(options);
  if (const std::string* failure = std::get_if<std::string>(&loaded)) return fail(*failure);
  auto generator = std::move(std::get<std::unique_ptr<zelvan::llm_server::Generator>>(loaded));

  zelvan::llm_server::ChatServer server(*generator, std::move(key), options.alias, limits());
  if (!server.listen(QString::fromStdString(options.host), options.port)) {
    return fail("cannot listen on " + options.host + ":" + std::to_string(options.port));
  }
  const int code = QCoreApplication::exec();
  generator.reset();
  llama_backend_free();
  return code;
}
