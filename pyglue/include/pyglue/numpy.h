// NumPy C API access for the component bindings. Include this instead of
// numpy/arrayobject.h: the API table is imported once, by pyglue, and shared
// by every translation unit of the module.
#pragma once

#include "pyglue/pyglue.h"

#define NPY_NO_DEPRECATED_API NPY_1_21_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL yqe_mcp_native_numpy_api
#ifndef PYGLUE_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace pyglue {

// Imports NumPy's C API on first call; throws PyErrorSet if NumPy is missing.
// Call from every register function whose submodule takes or returns arrays.
void ensure_numpy();

}  // namespace pyglue
