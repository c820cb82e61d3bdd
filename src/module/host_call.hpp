// The host-call layer: every method and function is declared once with its
// text signature and a typed C++ function; one generic fastcall wrapper binds
// positional and keyword arguments by the signature's names, converts each to
// its C++ type, takes the instance's access flag and translates C++ failures
// into host exceptions in one place.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/fault.hpp"

namespace zelmor::host {

// Thrown by converters once a host exception is set.
struct PyErrSet {};

// ---- signatures --------------------------------------------------------------

struct Param {
  std::string name;
  PyObject* interned = nullptr;   // keyword name, interned once
  PyObject* default_ = nullptr;   // parsed default; nullptr means required
};

struct Signature {
  std::string name;               // callable name, for messages
  std::vector<Param> params;      // without $self
};

// Parses "name($self, a, b=None, c=True)\n--\n\n..." into a signature. The
// defaults (None, True, False, ints, floats, quoted strings) become host
// objects that are converted like passed values. Sets an exception and returns
// false on a malformed signature (a programming error, found at import).
bool parse_signature(const char* doc, Signature& out);

// Binds fastcall arguments to the signature's parameters: out[i] receives a
// borrowed reference or the parameter's default. Raises TypeError for too
// many, missing, unknown or duplicated arguments.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out);

// ---- argument kinds ----------------------------------------------------------

// Immutable bytes (or subclass), read in place for the call.
struct Bytes {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// A bytearray (or subclass) to write into; never resized. It is held through a
// buffer export for as long as any copy of this value lives, so another thread
// resizing it while a copy runs without the host lock gets BufferError instead
// of freeing the memory under the copy. Copies are dropped with the lock held.
struct ByteArray {
  PyObject* obj = nullptr;
  std::shared_ptr<Py_buffer> view;
  uint8_t* data() const { return static_cast<uint8_t*>(view->buf); }
  size_t size() const { return static_cast<size_t>(view->len); }
};

// Any host object, borrowed for the call (callbacks).
struct AnyObject {
  PyObject* obj = nullptr;
};

// A fresh bytes result.
struct OwnedBytes {
  std::vector<uint8_t> data;
};

[[noreturn]] void raise_type(const char* name, const char* expected, PyObject* got);

template <typename T, typename = void>
struct Conv;

uint64_t to_u64(PyObject* o, const char* name);
double to_double(PyObject* o, const char* name);
bool to_bool(PyObject* o, const char* name);

template <>
struct Conv<uint64_t> {
  static uint64_t from(PyObject* o, const char* name) { return to_u64(o, name); }
};
template <>
struct Conv<uint8_t> {
  static uint8_t from(PyObject* o, const char* name);
};
template <>
struct Conv<double> {
  static double from(PyObject* o, const char* name) { return to_double(o, name); }
};
template <>
struct Conv<float> {
  static float from(PyObject* o, const char* name) { return static_cast<float>(to_double(o, name)); }
};
template <>
struct Conv<bool> {
  static bool from(PyObject* o, const char* name) { return to_bool(o, name); }
};
template <>
struct Conv<std::string> {
  static std::string from(PyObject* o, const char* name);
};
template <>
struct Conv<Bytes> {
  static Bytes from(PyObject* o, const char* name);
};
template <>
struct Conv<ByteArray> {
  static ByteArray from(PyObject* o, const char* name);
};

template <>
struct Conv<AnyObject> {
  static AnyObject from(PyObject* o, const char*) { return AnyObject{o}; }
};

// A host address the call reads or writes through. 0 is refused with a
// ValueError naming the argument, before the call runs.
struct Address {
  uint64_t value = 0;
  template <typename T = float>
  T* as() const {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(value));
  }
};

template <>
struct Conv<Address> {
  static Address from(PyObject* o, const char* name);
};

// For an address paired with a length where length 0 means "absent": the
// address may be 0 only then.
void require_address(const char* name, uint64_t addr, uint64_t len);

// An address whose length comes in another argument: 0 passes conversion and
// `get` refuses it unless that length is 0. Methods call `get` before
// anything else, so a 0 fails before the call changes state.
struct SizedAddress {
  uint64_t value = 0;
  template <typename T = float>
  T* get(const char* name, uint64_t len) const {
    require_address(name, value, len);
    return reinterpret_cast<T*>(static_cast<uintptr_t>(value));
  }
};

template <>
struct Conv<SizedAddress> {
  static SizedAddress from(PyObject* o, const char* name) { return SizedAddress{to_u64(o, name)}; }
};

// One host address per slot where 0 says "this slot has none" (a layer
// without a KV cache); whoever reads a slot refuses a 0 it needs.
struct SlotAddress {
  uint64_t value = 0;
};

template <>
struct Conv<SlotAddress> {
  static SlotAddress from(PyObject* o, const char* name) { return SlotAddress{to_u64(o, name)}; }
};

// The address kinds. Every argument named `*_ptr` or `*_ptrs` must take one
// of them, checked when the method is registered, so a new method cannot
// take a raw integer address past the checks.
template <typename T>
inline constexpr bool is_address_kind =
    std::is_same_v<T, Address> || std::is_same_v<T, SizedAddress> || std::is_same_v<T, SlotAddress>;
template <typename T>
inline constexpr bool is_address_kind<std::optional<T>> = is_address_kind<T>;
template <typename T>
inline constexpr bool is_address_kind<std::vector<T>> = is_address_kind<T>;

// Any sequence but str; a failing element is a TypeError naming the argument.
// The items come from an owned snapshot (a tuple), so an element's conversion
// hook that mutates the caller's list cannot free what is being read.
void sequence_items(PyObject* o, const char* name, PyObject*** items, Py_ssize_t* n, PyObject** holder);
[[noreturn]] void raise_element(const char* name, Py_ssize_t index);

template <typename T>
struct Conv<std::vector<T>> {
  static std::vector<T> from(PyObject* o, const char* name) {
    PyObject** items = nullptr;
    Py_ssize_t n = 0;
    PyObject* holder = nullptr;
    sequence_items(o, name, &items, &n, &holder);
    std::vector<T> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      try {
        out.push_back(Conv<T>::from(items[i], name));
      } catch (const PyErrSet&) {
        Py_DECREF(holder);
        raise_element(name, i);
      }
    }
    Py_DECREF(holder);
    return out;
  }
};

// None (or omission) is std::nullopt.
template <typename T>
struct Conv<std::optional<T>> {
  static std::optional<T> from(PyObject* o, const char* name) {
    if (o == Py_None) return std::nullopt;
    return Conv<T>::from(o, name);
  }
};

// ---- results -----------------------------------------------------------------

PyObject* to_py(bool v);
PyObject* to_py(uint64_t v);
PyObject* to_py(int64_t v);
PyObject* to_py(double v);
PyObject* to_py(const std::string& v);
PyObject* to_py(OwnedBytes&& v);
inline PyObject* to_py(uint32_t v) { return to_py(static_cast<uint64_t>(v)); }
inline PyObject* to_py(int32_t v) { return to_py(static_cast<int64_t>(v)); }
inline PyObject* to_py(float v) { return to_py(static_cast<double>(v)); }
inline PyObject* to_py(PyObject* v) { return v; }  // already a new reference

template <typename... Ts>
PyObject* to_py(std::tuple<Ts...>&& t) {
  PyObject* tup = PyTuple_New(sizeof...(Ts));
  if (!tup) return nullptr;
  bool ok = true;
  size_t i = 0;
  std::apply([&](auto&&... v) { ((ok = ok && [&] {
    PyObject* o = to_py(std::move(v));
    if (!o) return false;
    PyTuple_SET_ITEM(tup, i++, o);
    return true;
  }()), ...); }, std::move(t));
  if (!ok) {
    Py_DECREF(tup);
    return nullptr;
  }
  return tup;
}

// ---- failures ----------------------------------------------------------------

// The module's internal-fault exception type (BaseException subclass).
PyObject* internal_fault_type();
bool create_internal_fault_type();

// Sets the host exception for the exception in flight. Call inside catch(...).
void translate_current_exception() noexcept;

// ---- access flag -------------------------------------------------------------

enum class Access { Shared, Exclusive };

// Readers count up, an exclusive holder sets -1; conflicts fail at once.
struct BorrowFlag {
  std::atomic<intptr_t> state{0};
};

class Borrow {
 public:
  Borrow(BorrowFlag& f, Access a);
  ~Borrow();
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

 private:
  BorrowFlag& flag_;
  Access access_;
};

// Releases the GIL for a bulk copy and takes it back.
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// Host signals (Ctrl-C) for long work that runs without the GIL: `check`
// takes the GIL for a moment, runs the host's signal handlers and, when one
// raised, keeps that exception and answers true; `raise_pending` sets it
// again once the work has stopped. Used by the thread that released the GIL.
class HostSignals {
 public:
  HostSignals() = default;
  ~HostSignals();
  HostSignals(const HostSignals&) = delete;
  HostSignals& operator=(const HostSignals&) = delete;
  bool check();
  // Calls callback(what, done, total) with the GIL taken for it; an exception
  // it raises is kept like a signal's (so `check` then answers true).
  void call(PyObject* callback, std::string_view what, size_t done, size_t total);
  bool pending() const { return type_ != nullptr; }
  // Sets the kept exception as the current one and throws PyErrSet.
  [[noreturn]] void raise_pending();

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* tb_ = nullptr;
};

// ---- instances ---------------------------------------------------------------

template <typename Core>
struct Instance {
  PyObject_HEAD
  BorrowFlag flag;
  Core* core;
};

// ---- the generic wrapper -----------------------------------------------------

template <typename F>
struct FnTraits;
template <typename R, typename... A>
struct FnTraits<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
};

// One signature per bound C++ function, filled at registration.
template <auto Fn>
struct Bound {
  static inline Signature sig;
};

template <typename Tuple, size_t... I>
Tuple convert_all(PyObject** objs, const Signature& sig, std::index_sequence<I...>) {
  // Braced initialisation converts left to right, so the first bad argument is reported.
  return Tuple{Conv<std::tuple_element_t<I, Tuple>>::from(objs[I], sig.params[I].name.c_str())...};
}

template <typename R, typename Call>
PyObject* call_and_wrap(Call&& call) {
  if constexpr (std::is_void_v<R>) {
    call();
    Py_RETURN_NONE;
  } else {
    return to_py(call());
  }
}

// Method on Instance<Core>: Fn is R(Core&, Args...).
template <typename Core, auto Fn, Access A>
PyObject* method_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using T = FnTraits<decltype(Fn)>;
  using All = typename T::Args;  // first element is Core
  constexpr size_t N = std::tuple_size_v<All> - 1;
  const Signature& sig = Bound<Fn>::sig;
  PyObject* objs[N + 1];
  if (!bind_arguments(sig, args, nargs, kwnames, objs)) return nullptr;
  try {
    auto values = [&]<size_t... I>(std::index_sequence<I...>) {
      using Rest = std::tuple<std::tuple_element_t<I + 1, All>...>;
      return convert_all<Rest>(objs, sig, std::index_sequence<I...>{});
    }(std::make_index_sequence<N>{});
    auto* inst = reinterpret_cast<Instance<Core>*>(self);
    Borrow borrow(inst->flag, A);
    return call_and_wrap<typename T::Result>([&]() -> decltype(auto) {
      return std::apply([&](auto&... v) -> decltype(auto) { return Fn(*inst->core, v...); }, values);
    });
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

// Module function: Fn is R(Args...).
template <auto Fn>
PyObject* function_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using T = FnTraits<decltype(Fn)>;
  using All = typename T::Args;
  constexpr size_t N = std::tuple_size_v<All>;
  const Signature& sig = Bound<Fn>::sig;
  PyObject* objs[N + 1];
  if (!bind_arguments(sig, args, nargs, kwnames, objs)) return nullptr;
  try {
    auto values = convert_all<All>(objs, sig, std::make_index_sequence<N>{});
    return call_and_wrap<typename T::Result>(
        [&]() -> decltype(auto) { return std::apply([&](auto&... v) -> decltype(auto) { return Fn(v...); }, values); });
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

// Checks that the doc's signature names as many parameters as Fn takes and
// that each parameter named like an address (`address_kind[i]`) has an
// address kind.
bool register_signature(const char* doc, Signature& sig, size_t expected_params, const bool* address_kind);

template <typename Tuple, size_t First, size_t... I>
constexpr std::array<bool, sizeof...(I) + 1> address_kinds(std::index_sequence<I...>) {
  return {is_address_kind<std::tuple_element_t<First + I, Tuple>>..., false};
}

template <typename Core, auto Fn, Access A>
PyMethodDef method(const char* name, const char* doc) {
  using All = typename FnTraits<decltype(Fn)>::Args;
  constexpr size_t n = std::tuple_size_v<All> - 1;
  constexpr auto kinds = address_kinds<All, 1>(std::make_index_sequence<n>{});
  if (!register_signature(doc, Bound<Fn>::sig, n, kinds.data())) return PyMethodDef{nullptr, nullptr, 0, nullptr};
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_call<Core, Fn, A>)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}

template <auto Fn>
PyMethodDef function(const char* name, const char* doc) {
  using All = typename FnTraits<decltype(Fn)>::Args;
  constexpr size_t n = std::tuple_size_v<All>;
  constexpr auto kinds = address_kinds<All, 0>(std::make_index_sequence<n>{});
  if (!register_signature(doc, Bound<Fn>::sig, n, kinds.data())) return PyMethodDef{nullptr, nullptr, 0, nullptr};
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_call<Fn>)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}

// ---- constructors and types --------------------------------------------------

// tp_new: Make is Core*(Args...) (a new heap object), bound by the type's doc signature.
template <typename Core, auto Make>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  using T = FnTraits<decltype(Make)>;
  using All = typename T::Args;
  constexpr size_t N = std::tuple_size_v<All>;
  const Signature& sig = Bound<Make>::sig;
  // Re-shape (tuple, dict) into the fastcall form.
  std::vector<PyObject*> flat;
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  PyObject* kwnames = nullptr;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = PyTuple_New(PyDict_GET_SIZE(kwargs));
    if (!kwnames) return nullptr;
    Py_ssize_t pos = 0, i = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwargs, &pos, &k, &v)) {
      Py_INCREF(k);
      PyTuple_SET_ITEM(kwnames, i++, k);
      flat.push_back(v);
    }
  }
  PyObject* objs[N + 1];
  const bool bound = bind_arguments(sig, flat.data(), nargs, kwnames, objs);
  Py_XDECREF(kwnames);
  if (!bound) return nullptr;
  try {
    auto values = convert_all<All>(objs, sig, std::make_index_sequence<N>{});
    Core* core = std::apply([](auto&... v) { return Make(v...); }, values);
    auto* self = reinterpret_cast<Instance<Core>*>(type->tp_alloc(type, 0));
    if (!self) {
      delete core;
      return nullptr;
    }
    new (&self->flag) BorrowFlag();
    self->core = core;
    return reinterpret_cast<PyObject*>(self);
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

template <typename Core>
void destroy(PyObject* obj) {
  auto* self = reinterpret_cast<Instance<Core>*>(obj);
  delete self->core;  // an engine joins its worker here
  self->core = nullptr;
  PyTypeObject* tp = Py_TYPE(obj);
  tp->tp_free(obj);
  Py_DECREF(tp);
}

// Creates a heap type "zelmor.<name>" and adds it to the module.
template <typename Core, auto Make>
bool add_type(PyObject* module, const char* qualified_name, const char* doc, PyMethodDef* methods) {
  using All = typename FnTraits<decltype(Make)>::Args;
  constexpr size_t n = std::tuple_size_v<All>;
  constexpr auto kinds = address_kinds<All, 0>(std::make_index_sequence<n>{});
  if (!register_signature(doc, Bound<Make>::sig, n, kinds.data())) return false;
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&construct<Core, Make>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&destroy<Core>)},
      {Py_tp_methods, methods},
      {Py_tp_doc, const_cast<char*>(doc)},
      {0, nullptr},
  };
  PyType_Spec spec{qualified_name, static_cast<int>(sizeof(Instance<Core>)), 0, Py_TPFLAGS_DEFAULT, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) return false;
  const char* short_name = std::strrchr(qualified_name, '.') + 1;
  return PyModule_AddObject(module, short_name, type) == 0 || (Py_DECREF(type), false);
}

}  // namespace zelmor::host
