/*
 * Writes converted expert layers to a cache file, each expert as one fixed-size record, on a
 * background thread or, when that thread cannot start, in the caller's thread. submit waits for
 * busy_ to clear, then hands the layer over under mu_; run takes it, writes it outside the lock,
 * frees it and clears busy_. Only the first error is kept in error_, and later submit calls and
 * finish return it. finish waits for the last hand-over to be written before it stops and joins
 * the thread.
 */
#include "weights/layer_writer.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <utility>

#include "common/log.hpp"

namespace zelmor {

namespace {

// Raw bytes of one expert buffer, owned or mapped alike.
template <typename Buffer>
Result<void> write_buffer(CacheFileWriter& w, const Buffer& b, const char* what) {
  // The byte count is element count times element size, so the same code serves any element type.
  auto r = w.write(b.data(), b.size() * sizeof(b[0]));
  if (!r.ok()) return make_error("Write {} error: {}", what, r.error());
  return {};
}

}  // namespace

Result<void> write_expert_record(CacheFileWriter& w, const UnifiedExpertWeights& x, const ExpertByteSizes& expect) {
  // Byte counts take the packed buffers as 4-byte words and the scales as 2-byte values, matching
  // the u32/u16 labels.
  const ExpertByteSizes got{x.w13_packed.size() * 4, x.w13_scales.size() * 2, x.w2_packed.size() * 4,
                            x.w2_scales.size() * 2};
  if (!(got == expect))
    return make_error("Converted expert has {} bytes, expected {}", got.total(), expect.total());
  for (auto r : {write_buffer(w, x.w13_packed, "u32"), write_buffer(w, x.w13_scales, "u16"),
                 write_buffer(w, x.w2_packed, "u32"), write_buffer(w, x.w2_scales, "u16")})
    if (!r.ok()) return r;
  return {};
}

LayerWriter::LayerWriter(CacheFileWriter& out, BeforeWrite before) : out_(out), before_(std::move(before)) {
  try {
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), "zelmor-writer");
  } catch (const std::system_error& e) {
    ZLOG(Weights, warn, "Cache writer thread not started ({}): writing between conversions", e.what());
  }
}

LayerWriter::~LayerWriter() { stop_and_join(); }

void LayerWriter::stop_and_join() {
  // Nothing to stop when the thread never started or was already joined.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

Result<void> LayerWriter::write_layer(std::vector<UnifiedExpertWeights>& experts, const ExpertByteSizes& expect,
                                      size_t index) {
  try {
    if (before_)
      if (auto r = before_(index); !r.ok()) return r;
    for (auto& x : experts) {
      // stop_ is checked between experts, so the destructor abandons the rest of a layer.
      if (stop_) return Error{"Cache writer stopped"};
      if (auto r = write_expert_record(out_, x, expect); !r.ok()) return r;
      // Each expert is freed once it is written.
      x = UnifiedExpertWeights{};  // freed as it goes: the next layer's load overlaps this write
    }
    // Writeback is started after each whole layer.
    if (auto r = out_.start_writeback(); !r.ok()) return make_error("Write error: {}", r.error());
    return {};
  } catch (const std::exception& e) {
    return make_error("Cache writer failed: {}", e.what());
  }
}

void LayerWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || has_work_; });
    if (stop_) return;
    std::vector<UnifiedExpertWeights> layer = std::move(handed_);
    handed_ = {};
    has_work_ = false;
    const ExpertByteSizes sizes = handed_sizes_;
    // submit increments submitted_ before it notifies, so the layer just taken is number
    // submitted_ - 1.
    const size_t index = submitted_ - 1;
    lock.unlock();
    Result<void> r = write_layer(layer, sizes, index);
    layer = {};  // freed before the next layer may come in
    lock.lock();
    // Only the first error is kept; later layers do not replace it.
    if (!r.ok() && !error_) error_ = r.error();
    // busy_ is cleared only after the layer is freed, which keeps at most one handed-over layer in
    // memory.
    busy_ = false;
    cv_.notify_all();
  }
}

Result<void> LayerWriter::submit(std::vector<UnifiedExpertWeights> experts, const ExpertByteSizes& expect) {
  if (!thread_.joinable()) {
    if (error_) return Error{*error_};
    // Inline path: the layer is written in the caller's thread and numbered as it would be in
    // hand-over order.
    Result<void> r = write_layer(experts, expect, submitted_++);
    if (!r.ok()) error_ = r.error();
    return r;
  }
  std::unique_lock lock(mu_);
  // Waits until the previous layer is written and freed before handing this one over.
  cv_.wait(lock, [&] { return !busy_; });
  if (error_) return Error{*error_};
  handed_ = std::move(experts);
  handed_sizes_ = expect;
  has_work_ = true;
  busy_ = true;
  ++submitted_;
  cv_.notify_all();
  return {};
}

Result<void> LayerWriter::finish() {
  if (thread_.joinable()) {
    {
      std::unique_lock lock(mu_);
      // The wait comes before stopping, since stop_ would abandon the experts still to be written.
      cv_.wait(lock, [&] { return !busy_; });
    }
    stop_and_join();
  }
  if (error_) return Error{*error_};
  return {};
}

}  // namespace zelmor
