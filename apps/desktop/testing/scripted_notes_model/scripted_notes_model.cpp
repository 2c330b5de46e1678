// Writes the engine's scripted GGUF model whose answer to every prompt is
// one part's notes with the members in the order of the engine's notes
// contract (which a model server's grammar keeps), for the end-to-end runs
// that need a desktop model.
//
//     scripted_notes_model FILE
#include <cstdio>
#include <exception>

#include "local_llm/testing/scripted_model.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: scripted_notes_model FILE\n");
    return 2;
  }
  try {
    zelvan::local_llm::testing::ScriptedModel model(
        {R"({"actions":[{"due_date":null,"owner":"Dana","task":"Send the plan"}],"decisions":[],"questions":[],)"
         R"("summary":[{"text":"The launch moves to May."}],"title":"Launch"})"});
    model.answer({model.word(0)});
    model.write(argv[1]);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "scripted_notes_model: %s\n", failure.what());
    return 1;
  }
  return 0;
}
