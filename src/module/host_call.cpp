// Signature parsing, argument binding, converters, the access flag and the one
// translation of C++ failures into host exceptions.
#include "module/host_call.hpp"

#include <fmt/format.h>

#include <new>
#include <stdexcept>
#include <string_view>

namespace zelmor::host {
namespace {

// Module-wide exception type, null until create_internal_fault_type succeeds;
// translate_current_exception raises it for Fault and other std::exception failures, so it must be
// created before any call can fail that way.
PyObject* g_internal_fault = nullptr;

// Strips only spaces, not tabs or newlines, which is enough for parameter lists written as "a,
// b=1".
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A default literal of a text signature as a host object (new reference).
PyObject* parse_default(std::string_view lit) {
  // Each branch returns a new reference, as every return of this function does; the result becomes
  // a parameter's default_ and is held by the Signature.
  if (lit == "None") Py_RETURN_NONE;
  if (lit == "True") Py_RETURN_TRUE;
  if (lit == "False") Py_RETURN_FALSE;
  // A literal with the same quote at both ends becomes its inner text as is, with no escape
  // processing: 'abc' gives abc. A lone quote is too short and falls through to the number paths.
  if (lit.size() >= 2 && (lit.front() == '\'' || lit.front() == '"') && lit.back() == lit.front()) {
    return PyUnicode_FromStringAndSize(lit.data() + 1, static_cast<Py_ssize_t>(lit.size() - 2));
  }
  std::string s(lit);
  // Any '.', 'e' or 'E' takes the float path: "0.5" gives 0.5 and "1e3" gives 1000.0.
  if (s.find_first_of(".eE") != std::string::npos) {
    PyObject* str = PyUnicode_FromString(s.c_str());
    if (!str) return nullptr;
    PyObject* f = PyFloat_FromString(str);
    Py_DECREF(str);
    return f;
  }
  // Base 10 only; anything else sets a ValueError and returns null, which parse_signature passes
  // on as failure.
  return PyLong_FromString(s.c_str(), nullptr, 10);
}

const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

}  // namespace

// Splits a text signature "name(a, b=1)\n--\n\n..." into the name before the first '(' and the
// parameters up to the first ")\n--\n\n". For "gguf_read_f32(path, names)\n--\n\n" that gives the
// name gguf_read_f32 and the parameters path and names. On failure a SystemError or the host's own
// error is set, and out may be partly filled.
bool parse_signature(const char* doc, Signature& out) {
  std::string_view d = doc ? doc : "";
  const size_t open = d.find('(');
  const size_t close = d.find(")\n--\n\n");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    PyErr_Format(PyExc_SystemError, "malformed text signature: %s", doc ? doc : "(null)");
    return false;
  }
  out.name = std::string(d.substr(0, open));
  out.params.clear();
  std::string_view list = d.substr(open + 1, close - open - 1);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    // With no comma left, this item is the last one.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    // Empty items, from "()" or a trailing comma, and "$self" are skipped so they never count as
    // parameters.
    if (item.empty() || item == "$self") continue;
    Param p;
    const size_t eq = item.find('=');
    p.name = std::string(trim(item.substr(0, eq)));
    // The interned name lets bind_arguments match most keywords by pointer before comparing text.
    p.interned = PyUnicode_InternFromString(p.name.c_str());
    if (!p.interned) return false;
    if (eq != std::string_view::npos) {
      p.default_ = parse_default(trim(item.substr(eq + 1)));
      if (!p.default_) return false;
    }
    out.params.push_back(std::move(p));
  }
  return true;
}

// The parameter count must equal the C++ function's arity, and address_kind needs one entry per
// parameter. Each parameter named with a _ptr or _ptrs ending must have its address_kind entry
// set, otherwise registration fails with a SystemError.
bool register_signature(const char* doc, Signature& sig, size_t expected_params, const bool* address_kind) {
  if (!parse_signature(doc, sig)) return false;
  if (sig.params.size() != expected_params) {
    PyErr_Format(PyExc_SystemError, "%s: text signature names %zu parameters, the function takes %zu",
                 sig.name.c_str(), sig.params.size(), expected_params);
    return false;
  }
  auto ends_with = [](const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (size_t i = 0; i < sig.params.size(); ++i) {
    const std::string& name = sig.params[i].name;
    if ((ends_with(name, "_ptr") || ends_with(name, "_ptrs")) && !address_kind[i]) {
      PyErr_Format(PyExc_SystemError, "%s: argument '%s' is an address but does not take an address kind",
                   sig.name.c_str(), name.c_str());
      return false;
    }
  }
  return true;
}

// Fills out with borrowed references in parameter order: positionals first, then keywords, then
// defaults owned by the Signature. Example: for (a, b=1), f(2) gives out = {2, 1}, while f(b=3)
// fails with "missing required argument 'a' (pos 1)".
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  const size_t n = sig.params.size();
  // Masks off the vectorcall offset flag; keyword values follow the positionals in args, hence
  // args[nargs + k] below.
  nargs = PyVectorcall_NARGS(nargs);
  if (static_cast<size_t>(nargs) > n) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu arguments (%zd given)", sig.name.c_str(), n, nargs);
    return false;
  }
  for (size_t i = 0; i < n; ++i) out[i] = i < static_cast<size_t>(nargs) ? args[i] : nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    size_t idx = n;
    for (size_t i = 0; i < n && idx == n; ++i) {
      if (key == sig.params[i].interned) idx = i;
    }
    // Reached only when no pointer match was found, so keywords built at run time, which are not
    // interned, still bind.
    for (size_t i = 0; i < n && idx == n; ++i) {
      int eq = PyUnicode_Compare(key, sig.params[i].interned);
      if (eq == -1 && PyErr_Occurred()) return false;
      if (eq == 0) idx = i;
    }
    if (idx == n) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name.c_str(), key);
      return false;
    }
    // A keyword naming a parameter already filled, whether by position or by an earlier keyword,
    // is rejected instead of overwritten.
    if (out[idx]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.name.c_str(),
                   sig.params[idx].name.c_str());
      return false;
    }
    out[idx] = args[nargs + k];
  }
  for (size_t i = 0; i < n; ++i) {
    if (out[i]) continue;
    if (!sig.params[i].default_) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", sig.name.c_str(),
                   sig.params[i].name.c_str(), i + 1);
      return false;
    }
    out[i] = sig.params[i].default_;
  }
  return true;
}

// ---- converters ----------------------------------------------------------------

void raise_type(const char* name, const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "argument '%s' must be %s, not %s", name, expected, type_name(got));
  throw PyErrSet{};
}

// PyNumber_Index accepts ints and objects with __index__ but not floats. The signed read catches
// negatives first for a clearer message: -1 fails here, while 2**63 sets overflow > 0 and goes on
// to the unsigned read.
uint64_t to_u64(PyObject* o, const char* name) {
  PyObject* idx = PyNumber_Index(o);
  if (!idx) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_type(name, "an integer", o);
    }
    throw PyErrSet{};
  }
  int overflow = 0;
  const long long as_signed = PyLong_AsLongLongAndOverflow(idx, &overflow);
  if (overflow < 0 || (overflow == 0 && as_signed < 0)) {
    Py_DECREF(idx);
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "argument '%s': can't convert negative int to unsigned", name);
    throw PyErrSet{};
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(idx);
  Py_DECREF(idx);
  // An all-ones result is also a valid value, so only a set error marks failure, such as 2**64.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "argument '%s': int too large to convert to an unsigned 64-bit integer", name);
    throw PyErrSet{};
  }
  return v;
}

// 255 passes; 256 raises OverflowError.
uint8_t Conv<uint8_t>::from(PyObject* o, const char* name) {
  const uint64_t v = to_u64(o, name);
  if (v > 255) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': %llu does not fit in an unsigned 8-bit integer", name,
                 static_cast<unsigned long long>(v));
    throw PyErrSet{};
  }
  return static_cast<uint8_t>(v);
}

double to_double(PyObject* o, const char* name) {
  const double v = PyFloat_AsDouble(o);
  // -1.0 is also a valid result, so only a set error means failure; ints and objects with
  // __float__ are accepted.
  if (v == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_type(name, "a float", o);
    }
    throw PyErrSet{};
  }
  return v;
}

bool to_bool(PyObject* o, const char* name) {
  // Only True and False pass; 0 and 1 as ints raise TypeError.
  if (PyBool_Check(o)) return o == Py_True;
  // NumPy's boolean scalars count as booleans; plain ints do not.
  const std::string_view tn = type_name(o);
  // Matched by type name, so NumPy need not be imported; either spelling counts.
  if (tn == "numpy.bool_" || tn == "numpy.bool") {
    const int t = PyObject_IsTrue(o);
    if (t < 0) throw PyErrSet{};
    return t == 1;
  }
  // raise_type always throws, so control never runs off the end of this function.
  raise_type(name, "a bool", o);
}

std::string Conv<std::string>::from(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) raise_type(name, "str", o);
  Py_ssize_t len = 0;
  // Copied into a std::string so the result outlives the argument; strings that cannot be encoded
  // as UTF-8, such as lone surrogates, fail here.
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (!s) throw PyErrSet{};
  return std::string(s, static_cast<size_t>(len));
}

Bytes Conv<Bytes>::from(PyObject* o, const char* name) {
  if (!PyBytes_Check(o)) raise_type(name, "bytes", o);
  // Built from the bytes object's own storage pointer and length, with no copy made here.
  return Bytes{reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)), static_cast<size_t>(PyBytes_GET_SIZE(o))};
}

ByteArray Conv<ByteArray>::from(PyObject* o, const char* name) {
  if (!PyByteArray_Check(o)) raise_type(name, "bytearray", o);
  // The deleter releases the buffer only if PyObject_GetBuffer filled obj, so a failed request
  // just frees the struct. While the view is held, the bytearray cannot be resized.
  std::shared_ptr<Py_buffer> view(new Py_buffer{}, [](Py_buffer* b) {
    if (b->obj) PyBuffer_Release(b);
    delete b;
  });
  if (PyObject_GetBuffer(o, view.get(), PyBUF_WRITABLE) != 0) throw PyErrSet{};
  return ByteArray{o, std::move(view)};
}

Address Conv<Address>::from(PyObject* o, const char* name) {
  const uint64_t v = to_u64(o, name);
  // Zero is always rejected here; require_address instead allows 0 when the length is 0.
  if (v == 0) {
    PyErr_Format(PyExc_ValueError, "argument '%s' is 0, not the address of host memory", name);
    throw PyErrSet{};
  }
  return Address{v};
}

// Example: (0, 0) passes, and (0, 16) throws a value_error.
void require_address(const char* name, uint64_t addr, uint64_t len) {
  if (addr == 0 && len != 0) {
    throw value_error(fmt::format("argument '{}' is 0, not the address of host memory, but its length is {}", name, len));
  }
}

// Strings are refused though they are sequences. The tuple put in *holder is a new reference the
// caller must release, and *items borrows from it.
void sequence_items(PyObject* o, const char* name, PyObject*** items, Py_ssize_t* n, PyObject** holder) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) raise_type(name, "a sequence", o);
  PyObject* fast = PySequence_Tuple(o);
  if (!fast) {
    // Any failure to build the tuple is reported as a type error, and the original error is
    // dropped.
    PyErr_Clear();
    raise_type(name, "a sequence", o);
  }
  *holder = fast;
  *items = PySequence_Fast_ITEMS(fast);
  *n = PySequence_Fast_GET_SIZE(fast);
}

// Called while an element converter's error is set; the message gets the argument name and element
// index. OverflowError and ValueError keep their kind, and any other error becomes TypeError.
void raise_element(const char* name, Py_ssize_t index) {
  // An out-of-range integer stays an OverflowError (a negative expert id, say).
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* kind = type && PyErr_GivenExceptionMatches(type, PyExc_OverflowError) ? PyExc_OverflowError : PyExc_TypeError;
  if (type && PyErr_GivenExceptionMatches(type, PyExc_ValueError)) kind = PyExc_ValueError;  // a 0 address
  PyObject* text = value ? PyObject_Str(value) : nullptr;
  PyErr_Format(kind, "argument '%s': element %zd: %S", name, index, text ? text : Py_None);
  Py_XDECREF(text);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  throw PyErrSet{};
}

// ---- results -------------------------------------------------------------------

PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
// Each to_py returns a new reference, or null with the host error set.
PyObject* to_py(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py(int64_t v) { return PyLong_FromLongLong(v); }
PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
PyObject* to_py(const std::string& v) { return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())); }
PyObject* to_py(OwnedBytes&& v) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data.data()), static_cast<Py_ssize_t>(v.data.size()));
}

// ---- failures ------------------------------------------------------------------

bool create_internal_fault_type() {
  // Repeated calls reuse the existing type.
  if (g_internal_fault) return true;
  // With BaseException as the base, an "except Exception" handler in the host does not catch it.
  g_internal_fault = PyErr_NewExceptionWithDoc(
      "zelmor.InternalFault",
      "A violated internal precondition (a kernel limit, an index outside its table). Derived from BaseException: "
      "it is a bug or a misuse, not an ordinary error.",
      PyExc_BaseException, nullptr);
  return g_internal_fault != nullptr;
}

PyObject* internal_fault_type() { return g_internal_fault; }

// Must be called inside a catch block, because the rethrow needs an active exception. The specific
// handlers come before std::exception so they match first.
void translate_current_exception() noexcept {
  try {
    throw;
  } catch (const PyErrSet&) {
    // already set by a converter
  } catch (const HostError& e) {
    PyErr_SetString(e.kind() == HostErrorKind::Value ? PyExc_ValueError : PyExc_RuntimeError, e.what());
  } catch (const Fault& e) {
    PyErr_SetString(g_internal_fault, e.what());
  } catch (const std::bad_alloc&) {
    // A size taken from the caller can ask for more than exists; that is the caller's error, not a reason to end the process.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(g_internal_fault, e.what());
  } catch (...) {
    PyErr_SetString(g_internal_fault, "unknown C++ exception");
  }
}

// ---- signals during GIL-free work ------------------------------------------------

HostSignals::~HostSignals() {
  // An exception fetched but never raised is released here.
  if (!pending()) return;
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(tb_);
}

// Runs without the GIL and takes it only to poll for signals; a pending KeyboardInterrupt, say, is
// stored so the work can stop and raise it later. Once something is stored, the GIL is not taken
// again.
bool HostSignals::check() {
  if (pending()) return true;
  const PyGILState_STATE g = PyGILState_Ensure();
  if (PyErr_CheckSignals() < 0) PyErr_Fetch(&type_, &value_, &tb_);
  PyGILState_Release(g);
  return pending();
}

// The callback receives (what, done, total); an exception it raises is stored like a signal, and
// later calls are skipped.
void HostSignals::call(PyObject* callback, std::string_view what, size_t done, size_t total) {
  if (pending()) return;
  const PyGILState_STATE g = PyGILState_Ensure();
  PyObject* r = PyObject_CallFunction(callback, "s#nn", what.data(), static_cast<Py_ssize_t>(what.size()),
                                      static_cast<Py_ssize_t>(done), static_cast<Py_ssize_t>(total));
  if (r == nullptr) PyErr_Fetch(&type_, &value_, &tb_);
  Py_XDECREF(r);
  PyGILState_Release(g);
}

// The stored references pass to the host error indicator, and clearing them keeps the destructor
// from releasing them twice.
void HostSignals::raise_pending() {
  PyErr_Restore(type_, value_, tb_);
  type_ = value_ = tb_ = nullptr;
  throw PyErrSet{};
}

// ---- access flag ---------------------------------------------------------------

Borrow::Borrow(BorrowFlag& f, Access a) : flag_(f), access_(a) {
  // state is 0 when free, -1 when held exclusively, or n > 0 for n shared holders. Exclusive
  // access needs exactly 0. A shared holder retries the increment, because a failed
  // compare_exchange_weak reloads cur when another thread changed it.
  if (a == Access::Exclusive) {
    intptr_t expected = 0;
    if (!f.state.compare_exchange_strong(expected, -1)) throw runtime_error("Already borrowed");
  } else {
    intptr_t cur = f.state.load();
    do {
      if (cur < 0) throw runtime_error("Already mutably borrowed");
    } while (!f.state.compare_exchange_weak(cur, cur + 1));
  }
}

// Undoes the constructor: an exclusive holder resets to 0, and a shared one removes its count.
Borrow::~Borrow() {
  if (access_ == Access::Exclusive) {
    flag_.state.store(0);
  } else {
    flag_.state.fetch_sub(1);
  }
}

}  // namespace zelmor::host
