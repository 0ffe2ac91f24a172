#pragma once
// The analysis slot: one OCR-plus-model job at a time per process. The queue worker's analysis, the
// split AI pass and re-analysis text extraction queue up on it; holders are admitted strictly in
// arrival order. The application owns one AnalysisSlot for its event loop; it is touched only on that
// loop (no locks). The re-analysis runner asks taken() to stay out of the way of a running analysis.
//
//   auto lease = co_await slot.acquire();   // waits its turn; the slot is free again when the lease ends
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>

namespace ordvena::analysis {

inline constexpr int ANALYSIS_CONCURRENCY = 1;

class AnalysisSlot {
 public:
  // Holding the slot; move-only, releases on destruction (or release()).
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }
    void release() noexcept;
    [[nodiscard]] bool held() const noexcept { return slot_ != nullptr; }

   private:
    friend class AnalysisSlot;
    explicit Lease(AnalysisSlot* slot) : slot_(slot) {}
    AnalysisSlot* slot_ = nullptr;
  };

  AnalysisSlot();
  ~AnalysisSlot();
  AnalysisSlot(const AnalysisSlot&) = delete;
  AnalysisSlot& operator=(const AnalysisSlot&) = delete;

  // Waits until the slot is this caller's (first come, first served). Cancelling the waiting
  // coroutine removes it from the queue and throws the cancellation error.
  boost::asio::awaitable<Lease> acquire();

  [[nodiscard]] bool taken() const noexcept { return taken_; }
  // Coroutines waiting for the slot.
  [[nodiscard]] std::size_t waiting() const noexcept { return queue_.size(); }

  struct Waiter;

 private:
  void release() noexcept;

  bool taken_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace ordvena::analysis
