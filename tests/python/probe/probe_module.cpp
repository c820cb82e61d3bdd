// _zelmor_probe: a test-only module built on the same host-call layer as
// zelmor, with one function per argument kind and a class whose methods hold
// the access flag while calling back into Python.
#include <tbb/parallel_for.h>

#include <new>

#include "module/host_call.hpp"
#include "numa/worker_pool.hpp"

namespace zelmor::host {
namespace {

// Counts calls made through exclusive_call only.
struct Probe {
  uint64_t calls = 0;
};

PyObject* kinds(uint64_t u, uint8_t small, float f, bool flag, std::string s, Bytes data, ByteArray buf,
                std::vector<uint64_t> ids, std::vector<float> weights, std::optional<uint64_t> opt) {
  // to_py returns a new reference, and PyList_Append adds its own, so each item is released after
  // appending.
  PyObject* id_list = PyList_New(0);
  for (auto v : ids) {
    PyObject* o = to_py(v);
    PyList_Append(id_list, o);
    Py_DECREF(o);
  }
  PyObject* w_list = PyList_New(0);
  for (auto v : weights) {
    PyObject* o = to_py(v);
    PyList_Append(w_list, o);
    Py_DECREF(o);
  }
  // The "N" codes hand the two lists to the tuple without adding a reference, while "O" adds one
  // to the flag object. The bytearray is reported by its size only.
  return Py_BuildValue("(KIdOs#y#nNNO)", static_cast<unsigned long long>(u), static_cast<unsigned>(small),
                       static_cast<double>(f), flag ? Py_True : Py_False, s.data(), static_cast<Py_ssize_t>(s.size()),
                       reinterpret_cast<const char*>(data.data), static_cast<Py_ssize_t>(data.size),
                       static_cast<Py_ssize_t>(buf.size()), id_list, w_list,
                       opt ? PyLong_FromUnsignedLongLong(*opt) : (Py_INCREF(Py_None), Py_None));
}

// Each kind leads to a different exception path. An unknown kind returns normally.
void raise_kind(std::string kind) {
  if (kind == "runtime") throw runtime_error("no model");
  if (kind == "value") throw value_error("too small");
  if (kind == "fault") fail("assertion failed: k % group_size == 0");
  if (kind == "pool") {
    // The fault is raised inside a pool task and must cross back from the worker to the caller.
    pool::for_each_index(64, [](size_t i) {
      if (i == 37) fail("AVX2 + FMA required");
    });
  }
  if (kind == "oom") throw std::bad_alloc();
  if (kind == "index") (void)std::vector<int>{}.at(3);
}

// Writes `value` into the first n bytes of buf with the GIL released.
void fill(uint64_t n, uint8_t value, ByteArray buf) {
  // The size check throws before the GIL is released and before any byte is written.
  if (n > buf.size()) throw value_error("buffer too small");
  // The pointer is taken while the GIL is still held; the loop below runs without it.
  uint8_t* p = buf.data();
  AllowThreads nogil;
  for (uint64_t i = 0; i < n; ++i) p[i] = value;
}

// Calls fn while the converted bytearray is held, as a write method holds its
// destinations through a copy without the GIL.
PyObject* hold(ByteArray buf, AnyObject fn) {
  // buf is never read. It is an argument only so that it stays converted and held for as long as
  // fn runs.
  PyObject* r = PyObject_CallNoArgs(fn.obj);
  if (!r) throw PyErrSet{};
  return r;
}

Probe* make_probe() { return new Probe(); }

PyObject* call_back(AnyObject fn) { return PyObject_CallNoArgs(fn.obj); }

PyObject* exclusive_call(Probe& p, AnyObject fn) {
  ++p.calls;
  PyObject* r = call_back(fn);
  if (!r) throw PyErrSet{};
  return r;
}
// Unlike exclusive_call, this does not touch the counter, so calls() reports exclusive calls only.
PyObject* shared_call(Probe& p, AnyObject fn) {
  PyObject* r = call_back(fn);
  if (!r) throw PyErrSet{};
  return r;
}
uint64_t calls(Probe& p) { return p.calls; }

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_zelmor_probe", "host-call layer probe", -1,
                     nullptr, nullptr, nullptr, nullptr, nullptr};
// Four functions plus the null sentinel entry.
PyMethodDef g_functions[5];

}  // namespace
}  // namespace zelmor::host

PyMODINIT_FUNC PyInit__zelmor_probe(void) {
  using namespace zelmor::host;
  PyObject* m = PyModule_Create(&g_def);
  // The fault type is created and added before any function is registered.
  if (!m || !create_internal_fault_type() || PyModule_AddObjectRef(m, "InternalFault", internal_fault_type()) < 0) {
    return nullptr;
  }
  g_functions[0] = function<kinds>(
      "kinds", "kinds(u, small, f, flag, s, data, buf, ids, weights, opt=None)\n--\n\nEvery argument kind.");
  g_functions[1] = function<raise_kind>("raise_kind", "raise_kind(kind)\n--\n\nRaises one failure kind.");
  g_functions[2] = function<fill>("fill", "fill(n, value, buf)\n--\n\nFills a bytearray without the GIL.");
  g_functions[3] = function<hold>("hold", "hold(buf, fn)\n--\n\nCalls fn while holding buf.");
  g_functions[4] = {nullptr, nullptr, 0, nullptr};
  // Any pending Python error left after building the entries stops the module init.
  if (PyErr_Occurred() || PyModule_AddFunctions(m, g_functions) < 0) return nullptr;
  // static, because the type keeps using this method table after the init function returns.
  static PyMethodDef methods[] = {
      method<Probe, exclusive_call, Access::Exclusive>("exclusive_call",
                                                       "exclusive_call($self, fn)\n--\n\nCalls fn holding the object."),
      method<Probe, shared_call, Access::Shared>("shared_call", "shared_call($self, fn)\n--\n\nCalls fn sharing it."),
      method<Probe, calls, Access::Shared>("calls", "calls($self)\n--\n\nExclusive calls so far."),
      {nullptr, nullptr, 0, nullptr},
  };
  if (PyErr_Occurred() || !add_type<Probe, make_probe>(m, "_zelmor_probe.Probe", "Probe()\n--\n\nProbe.", methods)) {
    return nullptr;
  }
  return m;
}
