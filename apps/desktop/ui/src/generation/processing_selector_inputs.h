// What the processing selector of the home is given: the engines and local
// models to offer and what a choice does.
#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace zelvan::ui {

class DeviceSyncService;

// A notes model kind and its label, as the processing chooser lists it.
struct LocalModelChoice {
  QString kind;
  QString label;
  bool operator==(const LocalModelChoice&) const = default;
};

// What the processing selector is given.
struct ProcessingSelectorInputs {
  struct Choice {
    QString key;
    QString label;
  };
  DeviceSyncService* devices = nullptr;
  bool enabled = false;
  // The provider's model name, when a provider is set up.
  std::optional<QString> providerModel;
  std::function<void()> openProviderSetup;
  bool usesProvider = false;
  bool providersOffered = true;
  std::function<void(bool useProvider)> chooseEngine;
  std::vector<Choice> localModelChoices;
  // "gguf", or the notes model, ":" and "cpu" or "gpu".
  QString currentLocalModel;
  std::function<void(QString choice)> chooseLocalModel;
};

}  // namespace zelvan::ui
