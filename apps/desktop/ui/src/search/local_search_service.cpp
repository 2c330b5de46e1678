/*
 * Puts the search service together: it builds the embedding engine, wires the caller's callbacks,
 * clock and resource reader into a search over that engine, and hands both to one owner.
 */
#include "search/local_search_service.h"

#include <utility>

#include "engine/cooperative_work.h"

namespace zelvan::ui {

std::unique_ptr<LocalSearchService> makeLocalSearch(NotebookBackend& backend, channel::Clock& clock,
                                                    LocalSearchInputs inputs, ResourceReader resources,
                                                    SearchEmbeddingSpec spec) {
  LocalSearchParts parts;
  parts.engine = std::make_unique<NativeTextEmbeddingEngine>(backend.bindings(), spec.modelSha256);
  // Moves `spec` away, so the engine above has to read `modelSha256` first.
  LocalSearch::Services services{std::move(resources), cooperativeFileHash, clock, std::move(spec)};
  parts.search = std::make_unique<LocalSearch>(backend, *parts.engine, std::move(inputs.savePreference),
                                               std::move(inputs.hasPriority), std::move(inputs.settings),
                                               std::move(services));
  return std::make_unique<OwnedLocalSearch>(std::move(parts));
}

}  // namespace zelvan::ui
