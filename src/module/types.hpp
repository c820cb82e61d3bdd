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
// config_hash, cache_folder_name, user_cache_root, model_cache_folder, model_config, build_cache_locked.
bool add_cache_functions(PyObject* module);

// Adds the module functions of `defs` (ended by an entry without a name).
bool add_function_defs(PyObject* module, PyMethodDef* defs);

}  // namespace zelmor::host
