// The `graph` submodule: nine flat functions over the kernels.
//
// Arguments are converted with the interpreter lock held, in parameter order.
// connected_components, is_connected and selfloop_edges then read the arrays
// in place with the lock released (the kernels load each element once, so a
// thread writing the array meanwhile cannot steer them out of bounds); the
// other CSR functions copy both arrays first. GraphError becomes ValueError
// with its text; generator failures become ValueError as they are.

#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "internal.h"
#include "pyglue/numpy.h"
#include "yqe_mcp_graph_core/graph.h"

namespace yqe_mcp_graph_core {

namespace {

using pyglue::Ref;

// A one-dimensional native int64 array argument.
struct ArrayArg {
  PyArrayObject* array = nullptr;  // borrowed: the caller's frame keeps it alive
  std::vector<std::int64_t> aligned;  // a copy, only for a misaligned buffer

  // Reads dimension 0, which exists because to_int64_array admits only one-dimensional arrays.
  std::size_t size() const { return static_cast<std::size_t>(PyArray_DIM(array, 0)); }

  // The elements in place. REQUIRES: contiguous().
  std::span<const std::int64_t> view() {
    if (size() == 0) return {};
    // The kernels load elements through int64 pointers, which a misaligned buffer cannot serve, so
    // its bytes move into `aligned` first. The span then points into this object, which must
    // outlive the kernel call.
    if (!PyArray_ISALIGNED(array)) {
      aligned.resize(size());
      std::memcpy(aligned.data(), PyArray_DATA(array), size() * sizeof(std::int64_t));
      return aligned;
    }
    // Here the span refers to the NumPy buffer itself, so writes made by another thread during the
    // kernel stay visible to it.
    return {static_cast<const std::int64_t*>(PyArray_DATA(array)), size()};
  }

  // A copy of its own. REQUIRES: contiguous().
  std::vector<std::int64_t> copy() const {
    // One block copy is right only without strides: for x[::2] the elements lie 16 bytes apart,
    // and memcpy would pick up the skipped ones. Alignment does not matter here, since memcpy
    // works on bytes.
    std::vector<std::int64_t> out(size());
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!out.empty()) std::memcpy(out.data(), PyArray_DATA(array), out.size() * sizeof(std::int64_t));
    return out;
  }
};

// Checks rank and element type but not contiguity. Callers test the layout after converting all
// their arguments, so a wrong type in a later argument is reported before a strided array in an
// earlier one.
ArrayArg to_int64_array(PyObject* o, const char* name) {
  constexpr std::string_view kWhat = "a one-dimensional int64 numpy.ndarray";
  PyArrayObject* array = pyglue::to_ndarray(o, name, kWhat);
  if (PyArray_NDIM(array) != 1 || !pyglue::has_native_dtype(array, NPY_INT64))
    pyglue::argument_error(name, std::string("expected ") + std::string(kWhat));
  return ArrayArg{array, {}};
}

void require_contiguous(const ArrayArg& a, const ArrayArg& b) {
  pyglue::require_c_contiguous(a.array);
  pyglue::require_c_contiguous(b.array);
}

// The value of a kernel's result; GraphError becomes ValueError.
template <class T>
T value_or_raise(std::expected<T, GraphError>&& result) {
  // Needs the interpreter lock, because it may create a Python exception. Callers therefore put
  // without_gil inside this call, never around it: the kernel hands back its error as a plain
  // value, and the raise happens once the lock is held again.
  return pyglue::value_or_raise(std::move(result), PyExc_ValueError, &GraphError::text);
}

// The three CSR arguments every kernel but the generator takes.
struct CsrArgs {
  ArrayArg indptr;
  ArrayArg indices;
  // As given by the caller; conversion does not compare it with the length of indptr.
  std::uint64_t n_nodes;
};

// REQUIRES: values[0] to values[2] are filled, which holds because each CSR signature lists these
// three first and makes them mandatory.
CsrArgs convert_csr(PyObject* const* values) {
  ArrayArg indptr = to_int64_array(values[0], "indptr");
  ArrayArg indices = to_int64_array(values[1], "indices");
  const std::uint64_t n_nodes = pyglue::to_u64(values[2], "n_nodes");
  // No span has been taken yet, so moving the structs cannot leave one dangling.
  return CsrArgs{std::move(indptr), std::move(indices), n_nodes};
}

// Copies of both arrays, checked with validate_csr (lock held).
struct ValidatedCopy {
  // Owned storage: once the lock is released, later writes to the NumPy arrays cannot alter what
  // was checked.
  std::vector<std::int64_t> indptr;
  std::vector<std::int64_t> indices;
  std::uint64_t n_nodes;
  // The Csr only refers to these vectors, so this object has to stay alive while a kernel uses it.
  Csr csr() const { return Csr{indptr, indices, n_nodes}; }
};

ValidatedCopy validated_copy(CsrArgs& a) {
  require_contiguous(a.indptr, a.indices);
  // Copying comes before checking, so that the check sees exactly the values the kernel will read.
  ValidatedCopy copy{a.indptr.copy(), a.indices.copy(), a.n_nodes};
  // The shortest-path kernels use row entries as array indices without a range check, so a bad
  // entry has to raise here, before they run.
  value_or_raise(validate_csr(copy.csr()));
  return copy;
}

// ------------------------------------------------------------- functions

PyObject* answer(PyObject*, PyObject*) {
  // release() passes the new reference to the interpreter; otherwise the temporary would drop it
  // on return.
  return pyglue::boundary([&] { return pyglue::new_int(42).release(); });
}

PyObject* betweenness_centrality(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyglue::boundary([&] {
    // Built on the first call and reused. The 3 is the number of required arguments, so only
    // `normalized` may be left out.
    static const pyglue::Signature sig("betweenness_centrality", {"indptr", "indices", "n_nodes", "normalized"}, 3);
    PyObject* values[4] = {};
    sig.parse(args, nargs, kwnames, values);
    CsrArgs a = convert_csr(values);
    // A null slot means the argument was omitted, and the default is then true.
    const bool normalized = values[3] ? pyglue::to_bool(values[3], "normalized") : true;
    require_contiguous(a.indptr, a.indices);
    // Tested before the copies, so a mismatch costs none. With n_nodes = 3, indptr needs 4
    // entries; a length of 3 raises "indptr length 3 does not match n_nodes + 1 = 4". The helper
    // also refuses n_nodes = 2^64 - 1, where a plain n_nodes + 1 would wrap to 0 and match an
    // empty indptr.
    if (!detail::length_is_n_plus_one(a.indptr.size(), a.n_nodes))
      pyglue::raise(PyExc_ValueError, "indptr length " + std::to_string(a.indptr.size()) +
                                          " does not match n_nodes + 1 = " + detail::n_plus_one_text(a.n_nodes));
    // Made with the lock held, and kept in this frame because the Csr below only refers to them.
    const std::vector<std::int64_t> indptr = a.indptr.copy(), indices = a.indices.copy();
    const std::vector<double> scores = value_or_raise(pyglue::without_gil(
        [&] { return centrality::betweenness_centrality(Csr{indptr, indices, a.n_nodes}, normalized); }));
    // Positions are node ids, so scores[i] belongs to ids[i]; three scores give ids 0, 1, 2.
    std::vector<std::int64_t> ids(scores.size());
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(i);
    return pyglue::new_pair(pyglue::new_array(scores, {scores.size()}), pyglue::new_array(ids, {ids.size()}))
        .release();
  });
}

PyObject* average_clustering(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyglue::boundary([&] {
    static const pyglue::Signature sig("average_clustering", {"indptr", "indices", "n_nodes"}, 3);
    PyObject* values[3] = {};
    sig.parse(args, nargs, kwnames, values);
    CsrArgs a = convert_csr(values);
    const ValidatedCopy g = validated_copy(a);
    // The kernel returns a bare double with no error value, so bad input has to be caught by
    // validated_copy above.
    const double mean = pyglue::without_gil([&] { return clustering::compute_average_clustering(g.csr()); });
    return pyglue::new_float(mean).release();
  });
}

PyObject* connected_components(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyglue::boundary([&] {
    static const pyglue::Signature sig("connected_components", {"indptr", "indices", "n_nodes"}, 3);
    PyObject* values[3] = {};
    sig.parse(args, nargs, kwnames, values);
    CsrArgs a = convert_csr(values);
    // Must precede view(), whose pointer and length describe the elements only if they lie side by
    // side.
    require_contiguous(a.indptr, a.indices);
    // `a` has to live until the kernel returns, because its `aligned` vectors may back these
    // spans.
    const Csr g{a.indptr.view(), a.indices.view(), a.n_nodes};
    const auto components =
        value_or_raise(pyglue::without_gil([&] { return connectivity::connected_components(g); }));
    // Building Python lists needs the lock, so the kernel returns C++ vectors that are converted
    // only here.
    return pyglue::new_list(components).release();
  });
}

PyObject* is_connected(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyglue::boundary([&] {
    static const pyglue::Signature sig("is_connected", {"indptr", "indices", "n_nodes"}, 3);
    PyObject* values[3] = {};
    sig.parse(args, nargs, kwnames, values);
    CsrArgs a = convert_csr(values);
    // Comes after argument conversion but before the layout check: with n_nodes = 0 a strided
    // array still gets this message, while an array of the wrong type has already failed.
    if (a.n_nodes == 0) pyglue::raise(PyExc_ValueError, "Connectivity is undefined for the null graph.");
    require_contiguous(a.indptr, a.indices);
    const Csr g{a.indptr.view(), a.indices.view(), a.n_nodes};
    const bool connected = value_or_raise(pyglue::without_gil([&] { return connectivity::is_connected(g); }));
    return pyglue::new_bool(connected).release();
  });
}

PyObject* selfloop_edges(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyglue::boundary([&] {
    static const pyglue::Signature sig("selfloop_edges", {"indptr", "indices", "n_nodes"}, 3);
    PyObject* values[3] = {};
    sig.parse(args, nargs, kwnames, values);
    CsrArgs a = convert_csr(values);
    require_contiguous(a.indptr, a.indices);
    const Csr g{a.indptr.view(), a.indices.view(), a.n_nodes};
    // One node id per loop, not pairs; the pairs are formed below.
    const std::vector<std::int64_t> loops =
        value_or_raise(pyglue::without_gil([&] { return connectivity::selfloop_edges(g); }));
    Ref list = pyglue::new_list(loops.size());
    for (std::size_t i = 0; i < loops.size(); ++i) {
      // One int object serves as both halves of the pair: loops {2, 5} become [(2, 2), (5, 5)].
      Ref u = pyglue::new_int(loops[i]);
      // PyList_SET_ITEM takes over the reference and does not release an earlier item, which suits
      // a new list whose slots are filled once. If a later allocation fails, `list` is dropped
      // with its remaining slots still null, which list deallocation accepts.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pyglue::new_pair(u, u).release());
    }
    return list.release();
  });
}

PyObject* gnm_random_graph(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyglue::boundary([&] {
    static const pyglue::Signature sig("gnm_random_graph", {"n", "m", "seed"}, 3);
    PyObject* values[3] = {};
    sig.parse(args, nargs, kwnames, values);
    const std::uint64_t n = pyglue::to_u64(values[0], "n");
    const std::uint64_t m = pyglue::to_u64(values[1], "m");
    const std::uint64_t seed = pyglue::to_u64(values[2], "seed");
    // Parameter errors come back as values: n = 4 allows 4 * 3 / 2 = 6 edges, so m = 7 raises
    // ValueError. An m too large to allocate throws bad_alloc instead, which bypasses
    // value_or_raise and is left to the boundary.
    auto edges = value_or_raise(pyglue::without_gil([&] { return generators::gnm_random_graph_core(n, m, seed); }));
    Ref u = pyglue::new_list(edges.u);
    edges.u = {};  // the ids now live in the Python list
    Ref v = pyglue::new_list(edges.v);
    // Entries at the same index of both lists are the two ends of one edge, so neither may be
    // reordered alone.
    return pyglue::new_pair(u, v).release();
  });
}

PyObject* average_shortest_path_length(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyglue::boundary([&] {
    static const pyglue::Signature sig("average_shortest_path_length", {"indptr", "indices", "n_nodes"}, 3);
    PyObject* values[3] = {};
    sig.parse(args, nargs, kwnames, values);
    CsrArgs a = convert_csr(values);
    const ValidatedCopy g = validated_copy(a);
    // For the path 0-1-2 the searches add 3, 2 and 3 hops, and 8 over the 3 * 2 ordered pairs
    // gives about 1.33. A largest component of fewer than two nodes has no pairs and gives 0.0
    // rather than an error.
    const double mean = pyglue::without_gil([&] { return shortest::average_shortest_path_length(g.csr()); });
    return pyglue::new_float(mean).release();
  });
}

PyObject* average_shortest_path_length_sampled(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
  return pyglue::boundary([&] {
    static const pyglue::Signature sig("average_shortest_path_length_sampled",
                                       {"indptr", "indices", "n_nodes", "n_sources"}, 4);
    PyObject* values[4] = {};
    sig.parse(args, nargs, kwnames, values);
    CsrArgs a = convert_csr(values);
    // Converted after the CSR arguments to keep errors in parameter order.
    const std::uint64_t n_sources = pyglue::to_u64(values[3], "n_sources");
    // Runs whatever n_sources is, so an invalid graph raises even when 0 sources would make the
    // kernel return 0.0 at once.
    const ValidatedCopy g = validated_copy(a);
    const double mean =
        pyglue::without_gil([&] { return shortest::average_shortest_path_length_sampled(g.csr(), n_sources); });
    return pyglue::new_float(mean).release();
  });
}

// What every CSR kernel expects of its arrays; nothing checks symmetry or row order.
#define CSR_ARRAYS                                                                    \
  "\n\nindptr and indices are contiguous one-dimensional int64 arrays that list every\n" \
  "edge in both of its rows, each row ascending."

// The text before "--" is what CPython exposes as the signature, while parsing follows the
// Signature object inside each function. Names, order and defaults therefore have to be changed in
// both places. The table is static because function objects keep pointing at their PyMethodDef
// entries.
PyMethodDef g_functions[] = {
    {"answer", answer, METH_NOARGS,
     "answer()\n--\n\nReturns 42: proves the graph submodule is mounted and callable."},
    pyglue::fastcall("betweenness_centrality", betweenness_centrality,
                     "betweenness_centrality(indptr, indices, n_nodes, normalized=True)\n--\n\n"
                     "Brandes betweenness of every node of an undirected CSR graph.\n\n"
                     "Returns (scores, ids): float64 scores and the int64 node ids 0 .. n_nodes - 1." CSR_ARRAYS),
    pyglue::fastcall("average_clustering", average_clustering,
                     "average_clustering(indptr, indices, n_nodes)\n--\n\n"
                     "Mean local clustering coefficient over all nodes (degree below 2 counts 0).\n"
                     "A row's own id counts in its degree, so self-loops lower the result." CSR_ARRAYS),
    pyglue::fastcall("connected_components", connected_components,
                     "connected_components(indptr, indices, n_nodes)\n--\n\n"
                     "Connected components as ascending lists of node ids, ordered by smallest id." CSR_ARRAYS),
    pyglue::fastcall("is_connected", is_connected,
                     "is_connected(indptr, indices, n_nodes)\n--\n\n"
                     "True when the graph has exactly one connected component." CSR_ARRAYS),
    pyglue::fastcall("selfloop_edges", selfloop_edges,
                     "selfloop_edges(indptr, indices, n_nodes)\n--\n\n"
                     "A pair (u, u) for every row u that lists its own node, ascending." CSR_ARRAYS),
    pyglue::fastcall("gnm_random_graph", gnm_random_graph,
                     "gnm_random_graph(n, m, seed)\n--\n\n"
                     "A uniform undirected graph with n nodes and m distinct edges, drawn from seed.\n\n"
                     "Returns (u_list, v_list); the same arguments always give the same lists."),
    pyglue::fastcall("average_shortest_path_length", average_shortest_path_length,
                     "average_shortest_path_length(indptr, indices, n_nodes)\n--\n\n"
                     "Mean hop distance over all ordered pairs of the largest connected component;\n"
                     "a disconnected graph is not an error." CSR_ARRAYS),
    pyglue::fastcall("average_shortest_path_length_sampled", average_shortest_path_length_sampled,
                     "average_shortest_path_length_sampled(indptr, indices, n_nodes, n_sources)\n--\n\n"
                     "Mean hop distance of the largest connected component from n_sources evenly spaced sources;\n"
                     "exact when n_sources covers the component." CSR_ARRAYS),
};

}  // namespace

// Registers the whole table, so a new function needs an entry there and no change here.
void register_submodule(PyObject* module) {
  pyglue::add_functions(module, g_functions);
}

}  // namespace yqe_mcp_graph_core
