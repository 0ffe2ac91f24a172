/*
 * Ties the split clean-up to the runtime: the blocking work runs on the worker pool, and a generic
 * periodic loop on the runtime's clock repeats it and logs failures.
 */
#include "split/cleanup_loop.hpp"

#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/periodic_loop.hpp"
#include "core/runtime.hpp"
#include "core/utc_time.hpp"
#include "split/lifecycle.hpp"

namespace ordvena::split {

boost::asio::awaitable<void> run_split_cleanup_round(const Runtime& rt) {
  // Read once before the hand-over and copied into the job, so the whole round judges by one
  // instant. `rt` is captured by reference and must outlive the round.
  const auto now = UtcTime::from(rt.clock().now());
  co_await offload(rt.pool(), [&rt, now] { run_split_cleanup(rt.db(), rt.settings(), now); });
}

namespace {

boost::asio::awaitable<std::optional<Clock::Duration>> round_then_period(const Runtime& rt) {
  co_await run_split_cleanup_round(rt);
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> run_split_cleanup_loop(const Runtime& rt) {
  PeriodicLoop loop;
  loop.name = "Stapel-Aufraeumen";
  loop.period = CLEANUP_INTERVAL;
  loop.error_wait = CLEANUP_INTERVAL;
  loop.round = [&rt] { return round_then_period(rt); };
  loop.on_error = [](const std::exception& e) {
    logging::get("ordvena")->error("{}: {}: {}", CLEANUP_FAILED_LOG, exception_type_name(e), e.what());
  };
  co_await run_periodic(rt.clock(), std::move(loop));
}

}  // namespace ordvena::split
