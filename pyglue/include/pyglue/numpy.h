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
#include <functional>
#include <numeric>
#include <cassert>
#include <numpy/arrayobject.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ranges>
#include <string_view>
#include <type_traits>

namespace pyglue {

// Imports NumPy's C API on first call; throws PyErrorSet if NumPy is missing.
// to_ndarray and new_array call it, so a binding that reaches arrays only
// through them needs no call of its own. NumPy is imported on first use, not
// at the module's import: a process that never touches an array (a reader of
// the SQL engine) does not pay NumPy's memory and BLAS threads.
void ensure_numpy();

// ------------------------------------------------------------ array arguments
// Each check raises its TypeError and throws PyErrorSet.

// `o` as an array (the first call imports NumPy); anything else is "argument '<name>': expected <what>, got
// '<type name>'".
PyArrayObject* to_ndarray(PyObject* o, const char* name, std::string_view what);

// Whether the elements are `typenum` (or an alias of it, such as long long
// for int64) in native byte order.
bool has_native_dtype(PyArrayObject* array, int typenum);

// Unless has_native_dtype: "argument '<name>': expected <what>, got dtype
// <str(dtype)>".
void require_native_dtype(PyArrayObject* array, int typenum, const char* name, std::string_view what);

// Unless the array is C-contiguous: "The given array is not contiguous".
void require_c_contiguous(PyArrayObject* array);

// -------------------------------------------------------------- array results

// The type number of NumPy's element type for T.
template <class T>
constexpr int typenum_of() {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return NPY_INT64;
  } else if constexpr (std::is_same_v<T, float>) {
    return NPY_FLOAT32;
  } else {
    static_assert(std::is_same_v<T, double>, "no NumPy element type chosen for this type");
    return NPY_FLOAT64;
  }
}

// A new C-ordered array of `shape` holding a copy of `bytes` bytes at `data`.
Ref new_array(int typenum, std::initializer_list<std::size_t> shape, const void* data, std::size_t bytes);

// A new C-ordered array of `shape` holding a copy of `values`.
// REQUIRES: the extents of `shape` multiply to the number of values.
template <std::ranges::contiguous_range R>
Ref new_array(const R& values, std::initializer_list<std::size_t> shape) {
  using T = std::ranges::range_value_t<R>;
  assert(std::accumulate(shape.begin(), shape.end(), std::size_t{1}, std::multiplies<>()) ==
         std::ranges::size(values));
  return new_array(typenum_of<T>(), shape, std::ranges::data(values), std::ranges::size(values) * sizeof(T));
}

}  // namespace pyglue
