// Registration entry points of the module's classes and functions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zelmor::host {

bool add_engine_type(PyObject* module);
bool add_weight_store_type(PyObject* module);
bool add_decode_store_type(PyObject* module);
bool add_module_functions(PyObject* module);
// gguf_info and gguf_read_f32, for add_module_functions.
void gguf_function_defs(PyMethodDef out[2]);

}  // namespace zelmor::host
