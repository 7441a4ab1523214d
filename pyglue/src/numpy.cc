/*
 * Checks array arguments and builds array results through NumPy's C API table. Defining the macro
 * before the header leaves NO_IMPORT_ARRAY unset, so the table is defined here and other
 * translation units refer to it. It is unusable until ensure_numpy has filled it, so
 * has_native_dtype relies on an array that came through to_ndarray or new_array.
 */
#define PYGLUE_NUMPY_IMPORT
#include "pyglue/numpy.h"

#include <cassert>
#include <cstring>
#include <string>

namespace pyglue {

void ensure_numpy() {
  static bool imported = false;  // guarded by the interpreter lock
  if (imported) return;
  if (_import_array() < 0) throw PyErrorSet{};
  // Set only after success, so a failed import is tried again on the next call.
  imported = true;
}

PyArrayObject* to_ndarray(PyObject* o, const char* name, std::string_view what) {
  ensure_numpy();
  if (!PyArray_Check(o)) {
    std::string message = "expected ";
    message += what;
    message += ", got '";
    message += Py_TYPE(o)->tp_name;
    message += "'";
    argument_error(name, message);
  }
  // The same object, with no reference added: the caller's argument must outlive the pointer.
  return reinterpret_cast<PyArrayObject*>(o);
}

bool has_native_dtype(PyArrayObject* array, int typenum) {
  return PyArray_EquivTypenums(PyArray_TYPE(array), typenum) && PyArray_ISNOTSWAPPED(array);
}

void require_native_dtype(PyArrayObject* array, int typenum, const char* name, std::string_view what) {
  if (has_native_dtype(array, typenum)) return;
  Ref dtype = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
  const char* dtype_text = dtype ? PyUnicode_AsUTF8(dtype.get()) : nullptr;
  if (!dtype_text) throw PyErrorSet{};
  std::string message = "expected ";
  message += what;
  message += ", got dtype ";
  message += dtype_text;
  argument_error(name, message);
}

void require_c_contiguous(PyArrayObject* array) {
  if (!PyArray_IS_C_CONTIGUOUS(array)) raise(PyExc_TypeError, "The given array is not contiguous");
}

Ref new_array(int typenum, std::initializer_list<std::size_t> shape, const void* data, std::size_t bytes) {
  assert(shape.size() <= NPY_MAXDIMS);
  npy_intp dims[NPY_MAXDIMS];
  int ndim = 0;
  for (std::size_t extent : shape) dims[ndim++] = static_cast<npy_intp>(extent);
  ensure_numpy();
  Ref array = Ref::steal(PyArray_SimpleNew(ndim, dims, typenum));
  if (!array) throw PyErrorSet{};
  // PyArray_SimpleNew leaves the elements uninitialised, so `bytes` has to cover the whole array.
  // An empty array skips the copy, as its `data` may be null.
  if (bytes) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), data, bytes);
  return array;
}

}  // namespace pyglue
