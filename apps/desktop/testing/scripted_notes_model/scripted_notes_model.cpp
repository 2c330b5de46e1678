// Writes the engine's scripted GGUF model whose answer to every prompt is
// one part's notes in the form of the notes' content schema, for the
// end-to-end runs that need a desktop model.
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
        {R"({"title":"Weekly sync","summary":[{"text":"The launch moves to May."}],"decisions":[],)"
         R"("actions":[{"task":"Send the plan","owner":null,"due_date":"2026-05-01"}],"questions":[]})"});
    model.answer({model.word(0)});
    model.write(argv[1]);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "scripted_notes_model: %s\n", failure.what());
    return 1;
  }
  return 0;
}
