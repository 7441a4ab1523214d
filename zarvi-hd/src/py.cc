// yqe_mcp_native.hd: the sixteen hypervector functions.
//
// Every function parses its arguments with the interpreter lock held, runs
// its core operation, and turns an HvError into ValueError. Only `project`,
// `bsc_bundle` and `fhrr_bundle` release the lock, around the core call;
// the byte items they read then are either bytes objects (immutable, kept
// alive by a reference held for the call) or private copies.
#include <span>
#include <string>
#include <vector>

#include "pyglue/numpy.h"
#include "zarvi_hd/bsc.h"
#include "zarvi_hd/error.h"
#include "zarvi_hd/fhrr.h"
#include "zarvi_hd/projection.h"
#include "zarvi_hd/sparse.h"

namespace zarvi_hd {

namespace {

using pyglue::Ref;
using ByteView = std::span<const std::uint8_t>;

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

// A matrix that fails its checks is no fault of the input: an internal failure.
[[noreturn]] void raise_hv(const HvError& error) {
  if (error.kind() == HvError::Kind::MatrixFailure) throw pyglue::InternalError(error.message());
  pyglue::raise(PyExc_ValueError, error.message());
}

ByteView bytes_arg(PyObject* o, const char* name) {
  const std::string_view view = pyglue::to_bytes(o, name);
  return {reinterpret_cast<const std::uint8_t*>(view.data()), view.size()};
}

PyObject* bytes_result(ByteView bytes) {
  return pyglue::new_bytes({reinterpret_cast<const char*>(bytes.data()), bytes.size()}).release();
}

void require_list(PyObject* o, const char* name) {
  if (!PyList_Check(o)) pyglue::argument_error(name, "'" + type_name(o) + "' object is not a list");
}

// An integer element in [0, max]; TypeError or OverflowError as they are,
// without an argument name.
long element(PyObject* o, long max) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) throw pyglue::PyErrorSet{};
  const long v = PyLong_AsLong(index.get());
  if (v == -1 && PyErr_Occurred()) throw pyglue::PyErrorSet{};
  if (v < 0 || v > max) {
    pyglue::raise(PyExc_OverflowError,
                  "value " + std::to_string(v) + " out of range 0 to " + std::to_string(max));
  }
  return v;
}

// The items of a list of byte sequences, converted with the lock held and
// readable after it is released.
class ByteItems {
 public:
  explicit ByteItems(PyObject* list) {
    // The size is read anew each time: converting an element may run Python
    // code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
      PyObject* o = item.get();
      if (PyBytes_Check(o)) {
        views_.emplace_back(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
                            static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
        kept_.push_back(std::move(item));
        continue;
      }
      std::vector<std::uint8_t>& copy = copies_.emplace_back();
      if (PyByteArray_Check(o)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
        copy.assign(data, data + PyByteArray_GET_SIZE(o));
      } else if (PyUnicode_Check(o)) {
        pyglue::raise(PyExc_TypeError, "cannot read a 'str' as a sequence of integers");
      } else if (!PySequence_Check(o)) {
        pyglue::raise(PyExc_TypeError, "'" + type_name(o) + "' object is not a sequence of integers");
      } else {
        Ref seq = Ref::steal(PySequence_Fast(o, "expected a sequence of integers"));
        if (!seq) throw pyglue::PyErrorSet{};
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
        copy.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t k = 0; k < n; ++k) {
          copy.push_back(static_cast<std::uint8_t>(element(PySequence_Fast_GET_ITEM(seq.get(), k), 255)));
        }
      }
      // Moving the outer vector's elements keeps their buffers, so this view
      // stays valid as more copies are added.
      views_.emplace_back(copy.data(), copy.size());
    }
  }

  std::span<const ByteView> views() const { return views_; }

 private:
  std::vector<Ref> kept_;
  std::vector<std::vector<std::uint8_t>> copies_;
  std::vector<ByteView> views_;
};

sparse::Indices extract_indices(PyObject* list) {
  sparse::Indices out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
    out.push_back(static_cast<std::uint16_t>(element(item.get(), 65535)));
  }
  return out;
}

// ------------------------------------------------------------------ project

PyObject* project(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyglue::boundary([&] {
    static const pyglue::Signature sig("project", {"emb"}, 1);
    PyObject* a[1];
    sig.parse(args, nargs, kwnames, a);
    PyArrayObject* array = pyglue::to_ndarray(a[0], "emb", "a numpy.ndarray");
    if (PyArray_NDIM(array) != 1) {
      pyglue::argument_error("emb", "expected a one-dimensional array, got " +
                                        std::to_string(PyArray_NDIM(array)) + " dimensions");
    }
    pyglue::require_native_dtype(array, NPY_FLOAT32, "emb", "a float32 array in native byte order");
    pyglue::require_c_contiguous(array);
    const std::span<const float> emb(static_cast<const float*>(PyArray_DATA(array)),
                                     static_cast<std::size_t>(PyArray_SIZE(array)));

    auto result = pyglue::value_or_raise(pyglue::without_gil([&] { return projection::project_impl(emb); }), raise_hv);
    return bytes_result(result);
  });
}


// ------------------------------------------------------ shared call shapes

PyObject* to_python(double value) { return pyglue::new_float(value).release(); }
PyObject* to_python(const std::vector<std::uint8_t>& bytes) { return bytes_result(bytes); }
PyObject* to_python(const sparse::Indices& indices) { return pyglue::new_list(indices).release(); }
template <class T>
PyObject* to_python(std::expected<T, HvError>&& result) {
  return to_python(pyglue::value_or_raise(std::move(result), raise_hv));
}

// A function's name and its two parameters' names.
struct Names {
  const char* function;
  const char* first;
  const char* second;
};

// f(bytes, bytes): bind, unbind and the comparisons of binary and phase codes.
template <const Names& N, auto Op>
PyObject* bytes_pair(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyglue::boundary([&] {
    static const pyglue::Signature sig(N.function, {N.first, N.second}, 2);
    PyObject* a[2];
    sig.parse(args, nargs, kwnames, a);
    const ByteView x = bytes_arg(a[0], N.first), y = bytes_arg(a[1], N.second);
    return to_python(Op(x, y));
  });
}

// f(bytes, shift): the rotations of binary and phase codes.
template <const Names& N, auto Op>
PyObject* bytes_shift(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyglue::boundary([&] {
    static const pyglue::Signature sig(N.function, {N.first, N.second}, 2);
    PyObject* a[2];
    sig.parse(args, nargs, kwnames, a);
    const ByteView hv = bytes_arg(a[0], N.first);
    const std::int64_t shift = pyglue::to_i64(a[1], N.second);
    return to_python(Op(hv, shift));
  });
}

// f(list, list) of sparse codes: both lists are checked before any element
// is converted.
template <const Names& N, auto Op>
PyObject* index_pair(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyglue::boundary([&] {
    static const pyglue::Signature sig(N.function, {N.first, N.second}, 2);
    PyObject* a[2];
    sig.parse(args, nargs, kwnames, a);
    require_list(a[0], N.first);
    require_list(a[1], N.second);
    const sparse::Indices x = extract_indices(a[0]), y = extract_indices(a[1]);
    return to_python(Op(x, y));
  });
}

constexpr Names kBscBind{"bsc_bind", "a", "b"};
constexpr Names kBscPermute{"bsc_permute", "hv", "shift"};
constexpr Names kBscHamming{"bsc_hamming", "a", "b"};
constexpr Names kBscCosine{"bsc_cosine_packed", "a", "b"};
constexpr Names kFhrrBind{"fhrr_bind", "a", "b"};
constexpr Names kFhrrUnbind{"fhrr_unbind", "bound", "key"};
constexpr Names kFhrrPermute{"fhrr_permute", "hv", "shift"};
constexpr Names kFhrrSimilarity{"fhrr_similarity", "a", "b"};
constexpr Names kSparseBind{"sparse_bind", "a", "b"};
constexpr Names kSparseUnbind{"sparse_unbind", "bound", "key"};
constexpr Names kSparseSimilarity{"sparse_similarity", "a", "b"};

// ------------------------------------------------------------ the bundles

PyObject* bsc_bundle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyglue::boundary([&] {
    static const pyglue::Signature sig("bsc_bundle", {"bound_hvs", "d"}, 2);
    PyObject* a[2];
    sig.parse(args, nargs, kwnames, a);
    require_list(a[0], "bound_hvs");
    const std::uint64_t d = pyglue::to_u64(a[1], "d");
    const ByteItems items(a[0]);
    return to_python(pyglue::without_gil([&] { return bsc::bundle_impl(items.views(), d); }));
  });
}

PyObject* fhrr_bundle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyglue::boundary([&] {
    static const pyglue::Signature sig("fhrr_bundle", {"hvs"}, 1);
    PyObject* a[1];
    sig.parse(args, nargs, kwnames, a);
    require_list(a[0], "hvs");
    const ByteItems items(a[0]);
    return to_python(pyglue::without_gil([&] { return fhrr::bundle_impl(items.views()); }));
  });
}

PyObject* sparse_bundle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyglue::boundary([&] {
    static const pyglue::Signature sig("sparse_bundle", {"hvs"}, 1);
    PyObject* a[1];
    sig.parse(args, nargs, kwnames, a);
    require_list(a[0], "hvs");
    std::vector<sparse::Indices> items;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a[0]); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(a[0], i));
      if (!PyList_Check(item.get())) {
        pyglue::raise(PyExc_TypeError, "expected a list of ints, got '" + type_name(item.get()) + "'");
      }
      items.push_back(extract_indices(item.get()));
    }
    return to_python(sparse::bundle_impl(items));
  });
}

// sparse_permute converts `shift` between checking `hv` and reading its elements.
PyObject* sparse_permute(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyglue::boundary([&] {
    static const pyglue::Signature sig("sparse_permute", {"hv", "shift"}, 2);
    PyObject* a[2];
    sig.parse(args, nargs, kwnames, a);
    require_list(a[0], "hv");
    const std::int64_t shift = pyglue::to_i64(a[1], "shift");
    return to_python(sparse::permute_impl(extract_indices(a[0]), shift));
  });
}

// ------------------------------------------------------------ registration

using pyglue::fastcall;

// Registration order is the order of __all__. The docstrings hold the
// signature alone.
PyMethodDef g_functions[] = {
    fastcall("project", project, "project(emb)\n--\n\n"),
    fastcall("bsc_bind", bytes_pair<kBscBind, bsc::bind>, "bsc_bind(a, b)\n--\n\n"),
    fastcall("bsc_bundle", bsc_bundle, "bsc_bundle(bound_hvs, d)\n--\n\n"),
    fastcall("bsc_permute", bytes_shift<kBscPermute, bsc::permute_impl>, "bsc_permute(hv, shift)\n--\n\n"),
    fastcall("bsc_hamming", bytes_pair<kBscHamming, bsc::hamming>, "bsc_hamming(a, b)\n--\n\n"),
    fastcall("bsc_cosine_packed", bytes_pair<kBscCosine, bsc::cosine_packed>, "bsc_cosine_packed(a, b)\n--\n\n"),
    fastcall("fhrr_bind", bytes_pair<kFhrrBind, fhrr::bind>, "fhrr_bind(a, b)\n--\n\n"),
    fastcall("fhrr_unbind", bytes_pair<kFhrrUnbind, fhrr::unbind>, "fhrr_unbind(bound, key)\n--\n\n"),
    fastcall("fhrr_bundle", fhrr_bundle, "fhrr_bundle(hvs)\n--\n\n"),
    fastcall("fhrr_permute", bytes_shift<kFhrrPermute, fhrr::permute_impl>, "fhrr_permute(hv, shift)\n--\n\n"),
    fastcall("fhrr_similarity", bytes_pair<kFhrrSimilarity, fhrr::similarity>, "fhrr_similarity(a, b)\n--\n\n"),
    fastcall("sparse_bind", index_pair<kSparseBind, sparse::bind_impl>, "sparse_bind(a, b)\n--\n\n"),
    fastcall("sparse_unbind", index_pair<kSparseUnbind, sparse::unbind_impl>, "sparse_unbind(bound, key)\n--\n\n"),
    fastcall("sparse_bundle", sparse_bundle, "sparse_bundle(hvs)\n--\n\n"),
    fastcall("sparse_permute", sparse_permute, "sparse_permute(hv, shift)\n--\n\n"),
    fastcall("sparse_similarity", index_pair<kSparseSimilarity, sparse::similarity_impl>,
             "sparse_similarity(a, b)\n--\n\n"),
};

}  // namespace

void register_submodule(PyObject* module) {
  pyglue::add_functions(module, g_functions);
}

}  // namespace zarvi_hd
