// yqe_mcp_native.vec: the Python class ExactIndex.
//
// Arguments are converted and input arrays copied with the interpreter lock
// held; add_items, knn_query and save_index then release it before they wait
// for the index mutex and take it back only after releasing the mutex, so a
// holder of the mutex never asks for the interpreter lock. Every other method
// keeps the interpreter lock throughout. Results are built after the mutex is
// released.

#include "guarded_index.h"
#include "pyglue/numpy.h"
#include "yqe_mcp_vec_core/save_file.h"
#include "yqe_mcp_vec_core/store_allocator.h"

#include <span>
#include <string>
#include <vector>

namespace yqe_mcp_vec_core {
namespace {

using pyglue::Ref;

// The object is a plain C struct: tp_alloc hands out its memory and no C++ constructor or
// destructor runs for it. The index is therefore a raw owning pointer, set in new_object and
// deleted in exact_index_dealloc.
struct PyExactIndex {
  PyObject_HEAD
  GuardedIndex* index;
  std::uint64_t dim;  // fixed at creation; read by the shape checks without the mutex
};

// Set by register_submodule; new_object allocates from it, so registration has to come before the
// first ExactIndex is made.
PyTypeObject* g_type = nullptr;

PyExactIndex* self_of(PyObject* self) { return reinterpret_cast<PyExactIndex*>(self); }

// Runs f(index) under the index mutex; a poisoned index is an internal failure.
template <class F>
decltype(auto) locked(PyObject* self, F&& f) {
  // Callers run this both with and without the interpreter lock, so f must work on C++ data alone.
  // Results and Status values pass through untouched and are turned into Python exceptions by the
  // caller, after the mutex is free.
  try {
    return with_index(*self_of(self)->index, std::forward<F>(f));
  } catch (const Poisoned& e) {
    throw pyglue::InternalError(e.what());
  }
}

// A bad argument is a ValueError; a missing label, a failed save or load and
// a damaged file are RuntimeErrors.
PyObject* error_class(VecError::Kind kind) {
  return kind == VecError::Kind::InvalidArgument ? PyExc_ValueError : PyExc_RuntimeError;
}

// Binds error_class to the shared helper. It takes an rvalue, so a named Status has to be passed
// with std::move.
template <class T>
T value_or_raise(Result<T>&& result) {
  return pyglue::value_or_raise(std::move(result), error_class);
}

// A float32 array of any shape and layout; anything else is a TypeError.
PyArrayObject* to_float32_array(PyObject* o, const char* name) {
  constexpr std::string_view kWhat = "a numpy.ndarray of dtype float32";
  PyArrayObject* array = pyglue::to_ndarray(o, name, kWhat);
  // There is no conversion: a float64 array is refused, not narrowed. The raw byte copy in
  // flatten_vecs depends on this check.
  pyglue::require_native_dtype(array, NPY_FLOAT32, name, kWhat);
  return array;
}

// The count is kept apart from the values because it can't be derived from them at width 0: an
// array of shape (3, 0) for an index of dim 0 has three rows and no floats.
struct Rows {
  std::vector<float, StoreAllocator<float>> values;  // row-major, count * dim
  std::uint64_t count = 0;
};

// The rows of a 1-D (one row) or 2-D array, copied in logical row-major order.
// A C-ordered array is copied on the process-wide pool, so a large batch
// faults its fresh pages in on several threads.
Rows flatten_vecs(PyArrayObject* array, std::uint64_t dim) {
  const int ndim = PyArray_NDIM(array);
  // This test also keeps a 0-D array, which has no axes, from reaching shape[ndim - 1] below.
  if (ndim != 1 && ndim != 2) {
    pyglue::raise(PyExc_ValueError,
                  "expected 1-D or 2-D vector array, got " + std::to_string(ndim) + "-D");
  }
  const npy_intp* shape = PyArray_DIMS(array);
  // The last axis is the vector width in both forms: shape (3,) is one row of 3 floats, shape (5,
  // 3) is five rows of 3.
  const auto width = static_cast<std::uint64_t>(shape[ndim - 1]);
  if (width != dim) {
    pyglue::raise(PyExc_ValueError,
                  "vector length " + std::to_string(width) + " != index dim " + std::to_string(dim));
  }
  Rows rows;
  // Set before the empty return, so the callers' count checks still see the true number of rows.
  // Shape (0, dim) gives 0, which add_items accepts only with no labels and knn_query refuses.
  rows.count = ndim == 1 ? 1 : static_cast<std::uint64_t>(shape[0]);
  const auto size = static_cast<std::size_t>(PyArray_SIZE(array));
  if (size == 0) return rows;
  // Whichever copy follows must fill all of it, since nothing else gives these floats a value.
  rows.values.resize(size);  // uninitialised
  // True for aligned, C-contiguous data in native byte order, writable or not. A transposed matrix
  // or a stepped slice such as a[::2] generally fails it and takes the NumPy path below.
  if (PyArray_ISCARRAY_RO(array)) {
    copy_parallel(rows.values.data(), PyArray_DATA(array), size * sizeof(float));
    return rows;
  }
  // Let NumPy walk any strides: copy into a C-ordered view of our buffer.
  Ref view = Ref::steal(PyArray_New(&PyArray_Type, ndim, const_cast<npy_intp*>(shape), NPY_FLOAT32, nullptr,
                                    rows.values.data(), 0, NPY_ARRAY_CARRAY, nullptr));
  // The view borrows the buffer of rows.values and does not free it. The vector must not be
  // resized while the view is in use.
  if (!view) throw pyglue::PyErrorSet{};
  // Both sides have the same shape, so nothing is broadcast; NumPy reads the source by its strides
  // and writes the rows packed.
  if (PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(view.get()), array) < 0) throw pyglue::PyErrorSet{};
  return rows;
}

// Wraps an index in a new Python object; the constructor and load both end here. The GuardedIndex
// is built first, so if that throws there is no Python object with an unset pointer to clean up.
Ref new_object(ExactIndex index) {
  // Read before the index is moved from on the next line.
  const std::uint64_t dim = index.dim();
  auto* guarded = new GuardedIndex(std::move(index));
  PyObject* obj = g_type->tp_alloc(g_type, 0);
  if (!obj) {
    delete guarded;
    throw pyglue::PyErrorSet{};
  }
  // From here the object owns the GuardedIndex, and exact_index_dealloc frees it.
  self_of(obj)->index = guarded;
  self_of(obj)->dim = dim;
  return Ref::steal(obj);
}

// ------------------------------------------------------------ type slots

PyObject* exact_index_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return pyglue::boundary([&] {
    static const char* keywords[] = {"dim", "max_elements", nullptr};
    PyObject *dim = nullptr, *max_elements = nullptr;
    // Both arguments are required and are taken as plain objects; to_u64 does the conversion, so
    // range and type errors can name the argument.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:ExactIndex", const_cast<char**>(keywords), &dim,
                                     &max_elements))
      throw pyglue::PyErrorSet{};
    const std::uint64_t d = pyglue::to_u64(dim, "dim");
    const std::uint64_t m = pyglue::to_u64(max_elements, "max_elements");
    // release() gives up the Ref's ownership, so the interpreter receives the one reference to the
    // new object.
    return new_object(ExactIndex(d, m)).release();
  });
}

// A running method call keeps a reference to self, so no call can be using the index or its mutex
// by now. The type is read first because tp_free ends the object's memory, and it is released last
// because each instance of a heap type holds a reference to its type.
void exact_index_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete self_of(self)->index;
  type->tp_free(self);
  Py_DECREF(type);
}

// ------------------------------------------------------------ methods

#define YQE_ARGS PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames

// A static method, so the first parameter carries no instance and is ignored. The object comes
// from g_type through new_object.
PyObject* load(PyObject*, YQE_ARGS) {
  return pyglue::boundary([&] {
    static const pyglue::Signature sig("load", {"path", "max_elements"}, 2);
    PyObject* a[2];
    sig.parse(args, nargs, kwnames, a);
    // An owned copy that keeps its length, so a NUL inside the path stays visible to
    // SaveFile::read, which answers it with EINVAL instead of opening a shortened name.
    const std::string path = std::string(pyglue::to_str(a[0], "path"));
    const std::uint64_t max_elements = pyglue::to_u64(a[1], "max_elements");
    return new_object(value_or_raise(SaveFile::read(path, max_elements))).release();
  });
}

PyObject* add_items(PyObject* self, YQE_ARGS) {
  return pyglue::boundary([&] {
    static const pyglue::Signature sig("add_items", {"vecs", "labels"}, 2);
    PyObject* a[2];
    sig.parse(args, nargs, kwnames, a);
    PyArrayObject* vecs = to_float32_array(a[0], "vecs");
    const std::vector<std::int64_t> labels = pyglue::to_i64_list(a[1], "labels");
    const std::uint64_t dim = self_of(self)->dim;
    Rows rows = flatten_vecs(vecs, dim);
    // Checked before the index is touched, so a mismatch stores nothing: three rows with two
    // labels raise "3 vectors for 2 labels". A 1-D array counts as one row and needs exactly one
    // label.
    if (rows.count != labels.size()) {
      pyglue::raise(PyExc_ValueError, std::to_string(rows.count) + " vectors for " +
                                          std::to_string(labels.size()) + " labels");
    }
    // The lambda uses only rows and labels, which are C++ copies, because no Python object may be
    // touched without the interpreter lock.
    Status status = pyglue::without_gil([&] {
      return locked(self, [&](ExactIndex& index) { return index.add_batch(rows.values, labels); });
    });
    // Raising sets Python's error state, so the failure is carried out as a Status and raised only
    // once the interpreter lock is held again.
    value_or_raise(std::move(status));
    return pyglue::none().release();
  });
}

PyObject* knn_query(PyObject* self, YQE_ARGS) {
  return pyglue::boundary([&] {
    static const pyglue::Signature sig("knn_query", {"vec", "k"}, 2);
    PyObject* a[2];
    sig.parse(args, nargs, kwnames, a);
    PyArrayObject* vec = to_float32_array(a[0], "vec");
    const std::uint64_t k = pyglue::to_u64(a[1], "k");
    const Rows rows = flatten_vecs(vec, self_of(self)->dim);
    // Refuses both an empty (0, dim) array and a batch of two or more rows; past this point
    // rows.values is a single vector of dim floats.
    if (rows.count != 1) pyglue::raise(PyExc_ValueError, "knn_query expects exactly one query vector");
    TopK found = pyglue::without_gil(
        [&] { return locked(self, [&](const ExactIndex& index) { return index.top_k(rows.values, k); }); });
    // The second axis is the number of hits top_k returned, not k, so callers should read the
    // shape and not assume k columns.
    Ref labels = pyglue::new_array(found.labels, {1, found.labels.size()});
    Ref distances = pyglue::new_array(found.distances, {1, found.distances.size()});
    return pyglue::new_pair(labels, distances).release();
  });
}

template <Status (ExactIndex::*kOp)(std::int64_t)>
PyObject* label_op(const pyglue::Signature& sig, PyObject* self, YQE_ARGS) {
  return pyglue::boundary([&] {
    PyObject* a[1];
    sig.parse(args, nargs, kwnames, a);
    const std::int64_t label = pyglue::to_i64(a[0], "label");
    // The operation is a template argument, so each one gets its own instantiation of this body.
    // Its Status leaves locked() before it is examined, so an exception is raised with the mutex
    // already free.
    value_or_raise(locked(self, [&](ExactIndex& index) { return (index.*kOp)(label); }));
    return pyglue::none().release();
  });
}

PyObject* mark_deleted(PyObject* self, YQE_ARGS) {
  static const pyglue::Signature sig("mark_deleted", {"label"}, 1);
  return label_op<&ExactIndex::mark_deleted>(sig, self, args, nargs, kwnames);
}

PyObject* unmark_deleted(PyObject* self, YQE_ARGS) {
  static const pyglue::Signature sig("unmark_deleted", {"label"}, 1);
  return label_op<&ExactIndex::unmark_deleted>(sig, self, args, nargs, kwnames);
}

// The no-argument readers.
template <class F>
PyObject* reader(const pyglue::Signature& sig, YQE_ARGS, F&& f) {
  return pyglue::boundary([&] {
    // The signature names no arguments, so parse has nothing to store and gets no output array; it
    // still sees whatever the caller passed.
    sig.parse(args, nargs, kwnames, nullptr);
    return std::forward<F>(f)().release();
  });
}

PyObject* get_current_count(PyObject* self, YQE_ARGS) {
  static const pyglue::Signature sig("get_current_count", {}, 0);
  return reader(sig, args, nargs, kwnames, [&] {
    return pyglue::new_uint(locked(self, [](const ExactIndex& index) { return index.element_count(); }));
  });
}

PyObject* get_max_elements(PyObject* self, YQE_ARGS) {
  static const pyglue::Signature sig("get_max_elements", {}, 0);
  return reader(sig, args, nargs, kwnames, [&] {
    return pyglue::new_uint(locked(self, [](const ExactIndex& index) { return index.capacity(); }));
  });
}

PyObject* get_ids_list(PyObject* self, YQE_ARGS) {
  static const pyglue::Signature sig("get_ids_list", {}, 0);
  return reader(sig, args, nargs, kwnames, [&] {
    // The lambda's return type is deduced as a value, so the labels are copied while the mutex is
    // held and the list is built from that copy.
    const std::vector<std::int64_t> labels = locked(self, [](const ExactIndex& index) { return index.labels(); });
    return pyglue::new_list(labels);
  });
}

PyObject* get_items(PyObject* self, YQE_ARGS) {
  return pyglue::boundary([&] {
    static const pyglue::Signature sig("get_items", {"labels"}, 1);
    PyObject* a[1];
    sig.parse(args, nargs, kwnames, a);
    const std::vector<std::int64_t> labels = pyglue::to_i64_list(a[0], "labels");
    // Lookup of all the labels happens under one hold of the mutex, so the vectors belong to one
    // state of the index. A failure raises before any list is made.
    auto vectors = value_or_raise(locked(self, [&](const ExactIndex& index) { return index.read_vectors(labels); }));
    return pyglue::new_list(vectors).release();
  });
}

PyObject* resize_index(PyObject* self, YQE_ARGS) {
  return pyglue::boundary([&] {
    static const pyglue::Signature sig("resize_index", {"new_size"}, 1);
    PyObject* a[1];
    sig.parse(args, nargs, kwnames, a);
    const std::uint64_t new_size = pyglue::to_u64(a[0], "new_size");
    value_or_raise(locked(self, [&](ExactIndex& index) { return index.set_capacity(new_size); }));
    return pyglue::none().release();
  });
}

PyObject* save_index(PyObject* self, YQE_ARGS) {
  return pyglue::boundary([&] {
    static const pyglue::Signature sig("save_index", {"path"}, 1);
    PyObject* a[1];
    sig.parse(args, nargs, kwnames, a);
    const std::string path = std::string(pyglue::to_str(a[0], "path"));
    // The mutex is held for the whole write, so the file shows one state of the index and other
    // calls on it wait until the save ends.
    Status status = pyglue::without_gil(
        [&] { return locked(self, [&](const ExactIndex& index) { return SaveFile::write(index, path); }); });
    value_or_raise(std::move(status));
    return pyglue::none().release();
  });
}

#undef YQE_ARGS

// The type's method descriptors point into this table, so it needs static lifetime. The text
// before "--" in each docstring is what Python parses as the signature, and the null entry ends
// the table.
PyMethodDef g_methods[] = {
    pyglue::fastcall("load", load,
                     "load(path, max_elements)\n--\n\n"
                     "Reads an index saved by save_index. The capacity is the larger of the\n"
                     "file's element count and max_elements.", METH_STATIC),
    pyglue::fastcall("add_items", add_items,
                     "add_items($self, vecs, labels)\n--\n\n"
                     "Stores each row of the float32 array vecs, L2-normalised, under its label;\n"
                     "an existing label is overwritten and undeleted. A vector with a NaN component\n"
                     "is stored as zeros."),
    pyglue::fastcall("knn_query", knn_query,
                     "knn_query($self, vec, k)\n--\n\n"
                     "The k nearest live labels to one query vector by cosine distance, as\n"
                     "(labels, distances) arrays of shape (1, m). One vector per call: a 1-D array\n"
                     "or one row of shape (1, dim)."),
    pyglue::fastcall("mark_deleted", mark_deleted,
                     "mark_deleted($self, label)\n--\n\n"
                     "Hides a label from searches. Raises RuntimeError when the label is missing\n"
                     "or already deleted; callers rely on that error to tell a label just hidden\n"
                     "from one hidden before."),
    pyglue::fastcall("unmark_deleted", unmark_deleted,
                     "unmark_deleted($self, label)\n--\n\n"
                     "Makes a deleted label searchable again. Raises RuntimeError when the label\n"
                     "is missing or not deleted; callers rely on that error to learn that there\n"
                     "is nothing to restore."),
    pyglue::fastcall("get_current_count", get_current_count,
                     "get_current_count($self)\n--\n\n"
                     "The number of slots. Deleted slots are counted, as the host's swap\n"
                     "accounting expects."),
    pyglue::fastcall("get_ids_list", get_ids_list,
                     "get_ids_list($self)\n--\n\n"
                     "Every slot's label in slot order, deleted slots included."),
    pyglue::fastcall("get_items", get_items,
                     "get_items($self, labels)\n--\n\n"
                     "The stored vectors of the labels, in their order. Any missing label raises\n"
                     "RuntimeError; callers use that as the sign that a standby index lacks labels."),
    pyglue::fastcall("get_max_elements", get_max_elements,
                     "get_max_elements($self)\n--\n\n"
                     "The capacity; it grows on demand."),
    pyglue::fastcall("resize_index", resize_index,
                     "resize_index($self, new_size)\n--\n\n"
                     "Sets the capacity; it cannot go below the element count."),
    pyglue::fastcall("save_index", save_index,
                     "save_index($self, path)\n--\n\n"
                     "Writes the index to path atomically (temporary file, sync, rename)."),
    {nullptr, nullptr, 0, nullptr},
};

// There is no tp_init: exact_index_new does all the construction, so no half-initialised object is
// ever visible. The zero slot ends the list.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("ExactIndex(dim, max_elements)\n--\n\n"
                                  "Exact cosine index with the ANN-shaped surface the storage layer calls.")},
    {Py_tp_new, reinterpret_cast<void*>(exact_index_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(exact_index_dealloc)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class can't be subclassed, which lets exact_index_new ignore its
// type argument. The struct holds no Python references, so the type needs no garbage collector
// support.
PyType_Spec g_spec = {
    "yqe_mcp_native.vec.ExactIndex",
    sizeof(PyExactIndex),
    0,
    Py_TPFLAGS_DEFAULT,
    g_slots,
};

}  // namespace

void register_submodule(PyObject* module) {
  PyTypeObject* type = pyglue::new_type(&g_type, &g_spec);
  pyglue::add_to_module(module, "ExactIndex", reinterpret_cast<PyObject*>(type));
}

}  // namespace yqe_mcp_vec_core
