// The `TarnwickManager` Python type: construction from its 24 parameters, the methods that
// save, load, describe, list and pin snapshots, and the read-only opening the tools use.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tarnwick::python {

// Creates the type for `module` (a new reference), or nullptr with an exception set.
PyObject* create_manager_type(PyObject* module);

// `_open_read_only(storage_root, rank=0)`, a function of `module`: a manager of the module's type
// over Coordinator::open_read_only, for tools that inspect a store without changing it.
PyObject* open_read_only(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace tarnwick::python
