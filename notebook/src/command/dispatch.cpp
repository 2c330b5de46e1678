#include "command/dispatch.h"

#include "inference_budget/budget_ops.h"
#include "settings/settings_store.h"
#include "store/snapshot.h"
#include "sync/probe.h"

namespace zelvan {

JsonResult dispatch_command(NotebookStore& store, Command command) {
  switch (command.op) {
    case Op::Settings:
      return settings::settings_command(store);
    case Op::SetSettings:
      return settings::set_settings(store, std::move(std::get<cmd::SetSettings>(command.args).settings));
    case Op::PatchSettings:
      return settings::patch_settings(store, std::get<cmd::PatchSettings>(command.args).patch);
    case Op::ValidateModel: {
      const auto& args = std::get<cmd::ValidateModel>(command.args);
      return settings::validate_model(args.kind, args.sha256);
    }
    case Op::SeparationBudget:
      return inference_budget::run_separation_budget(std::get<cmd::SeparationBudget>(command.args));
    case Op::RudozazirerBudget:
      return inference_budget::run_rudozazirer_budget(std::get<cmd::RudozazirerBudget>(command.args));
    case Op::InferenceBudget:
      return inference_budget::run_inference_budget(std::get<cmd::InferenceBudget>(command.args));
    case Op::SyncProbe:
      return sync::probe(store);
    case Op::SyncVerify:
      return sync::verify(store, std::get<cmd::SyncVerify>(command.args).probe);
    case Op::Snapshot: {
      ZV_TRY_ASSIGN(const std::filesystem::path path, store::write_snapshot(store));
      core::json::Value data = core::json::Value::object();
      data.set("path", path.string());
      return data;
    }
    case Op::CleanupScratch:
      ZV_TRY(store::cleanup_scratch(store));
      return core::json::Value();
    default:
      // The module that owns this operation is not part of this engine
      // build: the request is refused and nothing is touched.
      return engine_failure(EngineError::UnsupportedVersion, std::string(op_name(command.op)));
  }
}

}  // namespace zelvan
