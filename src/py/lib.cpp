// The extension module tavrin._lib, built against CPython's limited API.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef TAVRIN_VERSION
#error "TAVRIN_VERSION must be defined by the build"
#endif

namespace {

int lib_exec(PyObject* module) {
  if (PyModule_AddStringConstant(module, "__version__", TAVRIN_VERSION) < 0) return -1;
  return 0;
}

PyModuleDef_Slot lib_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(lib_exec)},
    {0, nullptr},
};

PyModuleDef lib_module = {
    PyModuleDef_HEAD_INIT,
    "_lib",
    "Native core of Tavrin, an embedded property-graph database.",
    0,
    nullptr,
    lib_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__lib(void) {
  return PyModuleDef_Init(&lib_module);
}
