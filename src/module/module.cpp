#define PY_SSIZE_T_CLEAN
#include <Python.h>
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "zelmor", "Zelmor — hybrid LLM MoE runtime", 0};
PyMODINIT_FUNC PyInit_zelmor(void) { return PyModule_Create(&def); }
