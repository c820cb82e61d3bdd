// Module entry: installs the logger, registers the three classes and the two
// functions in order, once per process.
#include "common/log.hpp"
#include "module/host_call.hpp"
#include "module/types.hpp"

namespace {

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT,
    "zelmor",
    "Zelmor — hybrid LLM MoE runtime",
    0,  // no per-module state; a repeated init hands back the first module
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* g_module = nullptr;

bool append_all(PyObject* all, const char* name) {
  PyObject* s = PyUnicode_FromString(name);
  if (!s) return false;
  const int rc = PyList_Append(all, s);
  Py_DECREF(s);
  return rc == 0;
}

PyObject* create_module() {
  try {
    zelmor::log::install();
  } catch (...) {
    // A logger that cannot be installed must not stop the import.
  }
  PyObject* m = PyModule_Create(&g_def);
  if (!m) return nullptr;
  PyObject* all = PyList_New(0);
  bool ok = all && PyModule_AddObjectRef(m, "__all__", all) == 0;
  using namespace zelmor::host;
#ifdef ZELMOR_VERSION
  ok = ok && PyModule_AddStringConstant(m, "__version__", ZELMOR_VERSION) == 0;
#endif
  ok = ok && create_internal_fault_type() && PyModule_AddObjectRef(m, "InternalFault", internal_fault_type()) == 0;
  ok = ok && add_engine_type(m) && append_all(all, "ZelmorEngine");
  ok = ok && add_weight_store_type(m) && append_all(all, "WeightStore");
  ok = ok && add_decode_store_type(m) && append_all(all, "CpuDecodeStore");
  ok = ok && add_module_functions(m) && append_all(all, "system_check") && append_all(all, "bench_decode_synthetic");
  ok = ok && add_cache_functions(m);
  Py_XDECREF(all);
  if (!ok) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}

}  // namespace

PyMODINIT_FUNC PyInit_zelmor(void) {
  if (!g_module) {
    g_module = create_module();
    if (!g_module) return nullptr;
  }
  Py_INCREF(g_module);
  return g_module;
}
