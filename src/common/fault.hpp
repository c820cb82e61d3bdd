// Failure kinds shared by every unit.
//
// Loaders return errors as values (`Result`); these exception types exist only
// for the host boundary. `Fault` is a violated internal precondition: the host
// layer turns it into the module's internal-fault exception (a BaseException
// subclass). `HostError` carries a RuntimeError / ValueError for the host.
#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace zelmor {

// A violated precondition: a kernel limit, an index outside its table.
class Fault : public std::logic_error {
 public:
  explicit Fault(const std::string& what) : std::logic_error(what) {}
};

enum class HostErrorKind { Runtime, Value };

// An error meant for the host as RuntimeError or ValueError.
class HostError : public std::runtime_error {
 public:
  HostError(HostErrorKind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  HostErrorKind kind() const { return kind_; }

 private:
  HostErrorKind kind_;
};

inline HostError runtime_error(std::string msg) { return HostError(HostErrorKind::Runtime, std::move(msg)); }
inline HostError value_error(std::string msg) { return HostError(HostErrorKind::Value, std::move(msg)); }

[[noreturn]] inline void fail(const std::string& msg) { throw Fault(msg); }

// The error side of a Result: a message, as the host will show it.
struct Error {
  std::string message;
};

// A small expected-like result for loaders: a value or an error text.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & {
    if (!ok()) throw Fault("called value() on an error result: " + error());
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!ok()) throw Fault("called value() on an error result: " + error());
    return std::get<0>(std::move(v_));
  }
  const T& value() const& {
    if (!ok()) throw Fault("called value() on an error result: " + error());
    return std::get<0>(v_);
  }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e.message)), ok_(false) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return err_; }

 private:
  std::string err_;
  bool ok_ = true;
};

template <typename... Args>
Error make_error(fmt::format_string<Args...> f, Args&&... args) {
  return Error{fmt::format(f, std::forward<Args>(args)...)};
}

}  // namespace zelmor

// Precondition check: the message is the condition's text, like an assertion.
#define ZELMOR_ASSERT(cond)                                         \
  do {                                                              \
    if (!(cond)) ::zelmor::fail("assertion failed: " #cond);        \
  } while (0)

#define ZELMOR_ASSERT_MSG(cond, ...)                                \
  do {                                                              \
    if (!(cond)) ::zelmor::fail(::fmt::format(__VA_ARGS__));        \
  } while (0)
