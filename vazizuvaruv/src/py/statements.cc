// Statement calls from Python, the shared connection's holders and the
// object borrows.
//
// All Python work (parameter conversion, result objects) happens with the
// interpreter lock held, before and after the engine call; the engine call
// itself touches no Python object.
#include "engine_py.h"
#include "vazizuvaruv/params.h"

namespace vazizuvaruv::py {

using pyglue::Ref;

// ------------------------------------------------------ shared connection

void release_if_last(Handle handle) {
  if (!handle) return;
  // A temporary reference of a call in flight keeps the count above one;
  // the file then goes when that reference is dropped (~SharedConn).
  if (handle.use_count() == 1) {
    base::MutexLock lock(handle->mu);
    (void)handle->conn->unlock();
  }
  handle.reset();
}

// --------------------------------------------------------------- borrows

Borrow::Borrow(int& state, Mode mode) : state_(state), mode_(mode) {
  if (mode == kExclusive) {
    if (state != 0) pyglue::raise(PyExc_RuntimeError, "Already borrowed");
    state = -1;
  } else {
    if (state < 0) pyglue::raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++state;
  }
}

Borrow::~Borrow() {
  if (mode_ == kExclusive)
    state_ = 0;
  else
    --state_;
}

// ------------------------------------------------------------ statements

namespace {

// Converts every item of an iterable, in order.
std::vector<Value> positional(PyObject* iterable) {
  // A tuple or list (nearly every call) is read by index, as its iterator
  // would: the length is read again at each step, since a conversion may run
  // Python code that changes the list.
  if (PyTuple_CheckExact(iterable) || PyList_CheckExact(iterable)) {
    const bool tuple = PyTuple_CheckExact(iterable);
    auto size = [&] { return tuple ? PyTuple_GET_SIZE(iterable) : PyList_GET_SIZE(iterable); };
    std::vector<Value> out;
    out.reserve(static_cast<std::size_t>(size()));
    for (Py_ssize_t i = 0; i < size(); ++i) {
      Ref item = Ref::borrow(tuple ? PyTuple_GET_ITEM(iterable, i) : PyList_GET_ITEM(iterable, i));
      out.push_back(py_to_value(item.get()));
    }
    return out;
  }
  Ref it = Ref::steal(PyObject_GetIter(iterable));
  if (!it) throw pyglue::PyErrorSet{};
  std::vector<Value> out;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) out.push_back(py_to_value(item.get()));
  if (PyErr_Occurred()) throw pyglue::PyErrorSet{};
  return out;
}

conn::NamedParams named(PyObject* dict) {
  conn::NamedParams out;
  // PyDict_Next over a borrowed dict: a value's conversion may run Python
  // code that changes the dict, which is caught like dict iteration does.
  Ref keep = Ref::borrow(dict);
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    Ref k = Ref::borrow(key), v = Ref::borrow(value);
    std::string name(pyglue::to_str(k.get(), "key"));
    out.insert_or_assign(std::move(name), py_to_value(v.get()));
    if (PyDict_GET_SIZE(dict) != size) throw pyglue::InternalError("dictionary changed size during iteration");
  }
  if (out.size() != static_cast<std::size_t>(size))
    throw pyglue::InternalError("dictionary keys changed during iteration");
  return out;
}

}  // namespace

conn::CursorState run_execute(SharedConn& shared, std::string_view sql, PyObject* params, bool writes_refused) {
  std::vector<Value> pos;
  std::optional<conn::NamedParams> names;
  if (params && params != Py_None) {
    if (PyDict_Check(params))
      names = named(params);
    else
      pos = positional(params);
  }
  Result<conn::CursorState> r = without_gil_locked(shared, [&](conn::Connection& c) {
    return c.execute_inner(sql, std::move(pos), std::move(names), writes_refused);
  });
  return unwrap(std::move(r));
}

conn::CursorState run_executemany(SharedConn& shared, std::string_view sql, PyObject* seq_of_params) {
  conn::ParamRows rows;
  Ref it = Ref::steal(PyObject_GetIter(seq_of_params));
  if (!it) throw pyglue::PyErrorSet{};
  while (Ref row = Ref::steal(PyIter_Next(it.get()))) rows.add(positional(row.get()));
  if (PyErr_Occurred()) throw pyglue::PyErrorSet{};
  Result<conn::CursorState> r =
      without_gil_locked(shared, [&](conn::Connection& c) { return c.executemany(sql, rows); });
  return unwrap(std::move(r));
}

// ------------------------------------------------------- method plumbing

Args parse_args(const pyglue::Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (sig.size() > Args::kMax) throw pyglue::InternalError("too many parameters for Args");
  Args out;
  sig.parse(args, nargs, kwnames, out.slots.data());
  return out;
}

}  // namespace vazizuvaruv::py
