// A bounded channel holding at most one message between two threads. Either
// end can close: a closed receiving end makes sends fail at once, a closed
// sending end lets the receiver drain what is left and then see the end.
// Waiting is on a condition variable, never a spin.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zelmor {

template <typename T>
class OneSlotChannel {
 public:
  // Waits while the slot is full. False (message dropped) once the receiver is gone.
  bool send(T msg) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_ || receiver_closed_; });
    if (receiver_closed_) return false;
    slot_ = std::move(msg);
    cv_.notify_all();
    return true;
  }

  // Waits for a message. Nothing once the slot is empty and the sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || sender_closed_; });
    return take(lock);
  }

  bool sender_closed() const {
    std::lock_guard lock(mu_);
    return sender_closed_;
  }

  void close_sender() {
    std::lock_guard lock(mu_);
    sender_closed_ = true;
    cv_.notify_all();
  }

  // Drops a waiting message too: nobody will collect it.
  void close_receiver() {
    std::lock_guard lock(mu_);
    receiver_closed_ = true;
    slot_.reset();
    cv_.notify_all();
  }

  bool receiver_closed() const {
    std::lock_guard lock(mu_);
    return receiver_closed_;
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    std::optional<T> out;
    if (slot_) {
      out = std::move(slot_);
      slot_.reset();
      cv_.notify_all();
    }
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace zelmor
