#include "cloud_provider/field_checks.h"

namespace quadrel::cloud_provider {

bool host_in_domains(const std::vector<std::string>& domains, std::string_view host) {
  for (const std::string& domain : domains) {
    const std::string below = "." + domain;
    if (host.ends_with(below)) return true;
  }
  return false;
}

bool in_app_data_space(const core::json::Array& spaces) {
  for (const core::json::Value& space : spaces) {
    if (space.is_string() && space.as_string() == "appDataFolder") return true;
  }
  return false;
}

namespace icloud {

std::optional<std::string> valid_change_tag(std::optional<std::string> tag) {
  if (!tag || tag->empty() || tag->size() > 1024 || has_control_character(*tag)) return std::nullopt;
  return tag;
}

}  // namespace icloud

}  // namespace quadrel::cloud_provider
