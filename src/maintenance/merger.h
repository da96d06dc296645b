// The delta merger: the "tarnwick-bg-merger" thread that keeps delta chains short and thins the
// history. After every save it runs the stride step (stride merge, or a full merge once the chain
// is long) and thins what is due; on request it runs a forced full merge, finishes the thinning
// that is due, and answers the caller who waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "coordinator/coordinator.h"
#include "maintenance/merge_store.h"
#include "runtime/error.h"

namespace tarnwick {

struct MergerSettings {
  // Whether it merges at all; without, it only thins.
  bool merges = true;
  std::uint64_t stride = 1;
  std::uint64_t max_chain = 10;
  // The time a forced merge may spend retrying and waiting for readers.
  std::chrono::seconds forced_budget{300};
  // How long merge_now waits for the worker's answer.
  std::chrono::seconds answer_wait{330};
  // How long stride merges and automatic full merges wait for readers before leaving files.
  std::chrono::seconds reader_wait{900};
};

class MergeChannel;

class DeltaMerger final : public MergeFollower {
 public:
  // Starts the worker thread; "Failed to spawn merger thread: ..." when the system refuses it.
  [[nodiscard]] static Result<std::unique_ptr<DeltaMerger>> start(MergeStore store, MergerSettings settings);
  // The merger of a store opened with a merge stride or whose keep policy thins, as the opening
  // starts it.
  [[nodiscard]] static Result<std::unique_ptr<MergeFollower>> start_for(const WorkerContext& context);
  // Sends Shutdown and joins the worker, which finishes the commands sent before it, a merge in
  // progress included.
  ~DeltaMerger() override;

  void notify_save() override;
  bool gone() const override { return gone_->load(); }
  std::string gone_description() const override { return "merger (delta chains are no longer being consolidated)"; }
  [[nodiscard]] Status merge_now() override;

 private:
  DeltaMerger(std::shared_ptr<MergeChannel> channel, std::chrono::seconds answer_wait);

  std::mutex tx_mutex_;
  std::shared_ptr<MergeChannel> tx_;  // emptied at shutdown
  std::thread handle_;
  std::shared_ptr<std::atomic<bool>> gone_;
  const std::chrono::seconds answer_wait_;
};

}  // namespace tarnwick
