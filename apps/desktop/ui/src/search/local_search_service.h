// The program's search service: `LocalSearch` over this device's text
// embedding library, which the program puts in the controller's place of
// its search service.
#pragma once

#include <memory>

#include "generation/device_resources.h"
#include "search/local_search.h"
#include "search/text_embedding_engine.h"

namespace zelvan::ui {

// The embedding engine and the search over it, which the engine outlives.
struct LocalSearchParts {
  std::unique_ptr<NativeTextEmbeddingEngine> engine;
  std::unique_ptr<LocalSearch> search;
};

// The search service that owns its parts.
class OwnedLocalSearch final : private LocalSearchParts, public LocalSearchAdapter {
 public:
  explicit OwnedLocalSearch(LocalSearchParts parts)
      : LocalSearchParts(std::move(parts)), LocalSearchAdapter(*LocalSearchParts::search) {}
};

// `OwnedLocalSearch` on the libraries the notebook was opened with, reading
// the device's resources through `resources`; `spec` pins the embedding
// model and its tokenizer.
std::unique_ptr<LocalSearchService> makeLocalSearch(NotebookBackend& backend, channel::Clock& clock,
                                                    LocalSearchInputs inputs, ResourceReader resources,
                                                    SearchEmbeddingSpec spec);

}  // namespace zelvan::ui
