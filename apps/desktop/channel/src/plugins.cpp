/*
 * Keeps the plug-ins as pairs of kind and pointer in a vector, so the order of registration is
 * simply the order of the entries. A kind added with a null plug-in is still listed by kinds(),
 * while find() answers null for it just as for a kind that was not added.
 */
#include "plugins.h"

namespace channel {

std::string_view pluginKindName(PluginKind kind) {
  switch (kind) {
    case PluginKind::appLinks: return "app_links";
    case PluginKind::audioPlayback: return "audio_playback";
    case PluginKind::fileDrop: return "file_drop";
    case PluginKind::fileSelection: return "file_selection";
    case PluginKind::secureStorage: return "secure_storage";
    case PluginKind::engineContext: return "engine_context";
    case PluginKind::audioRecording: return "audio_recording";
    case PluginKind::sharing: return "sharing";
    case PluginKind::nativeExtensions: return "native_extensions";
    case PluginKind::openingUrls: return "opening_urls";
  }
  return "unknown";
}

void PluginRegistry::add(PluginKind kind, std::unique_ptr<Plugin> plugin) {
  for (auto& entry : entries_) {
    if (entry.first == kind) {
      // The kind keeps its place in the order; the former plug-in is destroyed here, which ends
      // the pointers find() gave out for it.
      entry.second = std::move(plugin);
      return;
    }
  }
  entries_.emplace_back(kind, std::move(plugin));
}

std::vector<PluginKind> PluginRegistry::kinds() const {
  std::vector<PluginKind> kinds;
  for (const auto& entry : entries_) kinds.push_back(entry.first);
  return kinds;
}

Plugin* PluginRegistry::find(PluginKind kind) const {
  for (const auto& entry : entries_) {
    if (entry.first == kind) return entry.second.get();
  }
  return nullptr;
}

}  // namespace channel
