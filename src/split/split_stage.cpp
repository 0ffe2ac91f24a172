/*
 * Supplies a stage that examines nothing: it returns the default result, SKIP without page texts,
 * and touches neither job nor session.
 */
#include "split/split_stage.hpp"

namespace ordvena::split {

namespace {

class NoSplitStage final : public SplitStage {
 public:
  StageResult maybe_detect(db::ProcessingJob& /*job*/, db::Session& /*s*/,
                           const std::function<bool()>& /*should_pause*/) override {
    return {};
  }
};

}  // namespace

std::shared_ptr<SplitStage> no_split_stage() { return std::make_shared<NoSplitStage>(); }

}  // namespace ordvena::split
