// The Python class yqe_mcp_native.store.Store: a handle on one store file
// opened as its single writer.
//
// Every method holds the interpreter lock throughout and, for its storage
// call, the object's own mutex. An exception escaping while that mutex is
// held poisons the object for good: the store may be half-way through a
// change, so every later call refuses to touch it and the remedy is to drop
// the object and open the file again. Storage errors become exceptions after
// the mutex is released: OSError for I/O, the host's OperationalError for a
// snapshot fence and for "database is locked" (a commit or checkpoint that
// waited its 5 seconds for readers in other processes), the host's
// DatabaseError for everything else.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "pyglue/pyglue.h"
#include "ravezeveze/store.h"

namespace ravezeveze::py {
namespace {

using pyglue::Ref;
using pyglue::Signature;

// The module the host's exception classes are looked up in by name. It is reached only when a
// storage error has to be raised, so loading this extension does not itself need that module.
constexpr const char* kHostErrors = "yqe_mcp.errors";

// The native object behind the Python class: the store behind its mutex.
struct PyStore {
  // Takes sole ownership of an opened store; from here on the code below reaches it only through
  // `locked`, apart from the final delete in `dealloc`.
  explicit PyStore(std::unique_ptr<Store> s) : store(std::move(s)) {}
  base::Guarded<std::unique_ptr<Store>> store;
};

// Memory layout of one Python instance. The object header has to stay first, because the code
// casts between `PyObject*` and `StoreObject*`. `native` is an owning raw pointer: `open` fills
// it, `dealloc` deletes it, and `locked` follows it without a null check, so no instance may reach
// Python before it is set.
struct StoreObject {
  PyObject_HEAD
  PyStore* native;
};

// Set by `register_submodule` and read by `open` when it allocates an instance, so registration
// has to come first.
PyTypeObject* g_store_type = nullptr;
// Lookup cells for the two host exception classes. They start null and are handed to `host_class`
// by address.
PyObject* g_database_error = nullptr;
PyObject* g_operational_error = nullptr;

// Finds a host exception class through its cell. If the lookup fails, the Python error is turned
// into an `InternalError` that names the class, so the caller sees that the error class itself
// could not be loaded. With the package absent, the text would read like "failed to import
// exception yqe_mcp.errors.DatabaseError: No module named 'yqe_mcp'".
PyObject* host_class(PyObject** cell, const char* name) {
  try {
    return pyglue::cached_class(cell, kHostErrors, name);
  } catch (const pyglue::PyErrorSet&) {
    PyObject *type, *value, *tb;
    // Fetching clears the pending error and hands over three references, any of which may be null.
    // The error has to be out of the way before `PyObject_Str` runs, since that may call Python
    // code.
    PyErr_Fetch(&type, &value, &tb);
    Ref text = Ref::steal(value ? PyObject_Str(value) : nullptr);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    // This buffer belongs to `text`, so `text` has to live until the message below has been built
    // from it.
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    // Turning the error into text can itself fail and set a new error; that one is dropped so the
    // `InternalError` is the only one reported, with "unknown error" as its detail.
    PyErr_Clear();
    throw pyglue::InternalError(std::string("failed to import exception ") + kHostErrors + "." + name + ": " +
                                (utf8 ? utf8 : "unknown error"));
  }
}

// The Python class of a StoreError.
PyObject* error_class(StoreError::Kind kind) {
  switch (kind) {
    case StoreError::Kind::Io:
      return PyExc_OSError;
    case StoreError::Kind::SnapshotFence:
    case StoreError::Kind::Busy:
      return host_class(&g_operational_error, "OperationalError");
    // Any kind not listed above, including one added later, becomes a `DatabaseError`; a new kind
    // needs its own case only if callers must tell it apart.
    default:
      return host_class(&g_database_error, "DatabaseError");
  }
}

// Returns the value of a successful result or raises its error. Call it on what `locked` returned,
// never inside the function given to `locked`: there the raise would escape while the mutex is
// held and poison the object, and looking up the host class could run Python code under the mutex.
template <class T>
T unwrap(Result<T> r) {
  return pyglue::value_or_raise(std::move(r), error_class);
}

// Runs `f` on the store under the object's mutex.
template <class F>
auto locked(PyObject* self, F&& f) {
  // The cast relies on the interpreter having checked that `self` is an instance of this class,
  // which it does for ordinary methods before calling them.
  PyStore& native = *reinterpret_cast<StoreObject*>(self)->native;
  // The first function runs instead of the second when the object is already poisoned. A storage
  // error that `f` returns as a value leaves the object usable; only an exception thrown out of
  // `f` poisons it. The `auto` return type gives the result by value, so it can be examined after
  // the mutex is released.
  return native.store.with_or_refuse(
      [] { pyglue::raise(PyExc_RuntimeError, "store poisoned: a prior operation panicked; reopen the store"); },
      [&](std::unique_ptr<Store>& store) { return f(*store); });
}

// Method bodies: parse the arguments, run the storage call, convert.
template <class F>
PyObject* method(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, F&& body) {
  // Every throw in the bodies relies on this wrapper, because a C++ exception must not unwind into
  // the interpreter's C code.
  return pyglue::boundary([&]() -> PyObject* {
    // Zero-filled, so an optional argument the caller left out can be told by its null pointer.
    // The longest list here is `insert` with three, which leaves one slot spare; a method with
    // five parameters would be stopped by the check below.
    std::array<PyObject*, 4> parsed{};  // no method takes more arguments
    if (sig.size() > parsed.size()) throw pyglue::InternalError("store method with too many parameters");
    // Parsing comes before the body, and the bodies convert their arguments before calling
    // `locked`. A bad argument therefore raises without touching the mutex and cannot poison the
    // store.
    sig.parse(args, nargs, kwnames, parsed.data());
    return body(parsed.data());
  });
}

// Collects visited pairs straight into a list of (key, bytes) tuples, so a
// scan copies each value once, from its page into its bytes object. Runs
// under the object's mutex, so it never throws: a failed allocation stops
// the walk and is raised by `take` once the mutex is released.
class PairList {
 public:
  // If this allocation fails, `list_` is empty from the start: the first visit returns false and
  // `take` raises the error.
  PairList() : list_(Ref::steal(PyList_New(0))) {}
  bool operator()(std::int64_t key, ByteView value) {
    if (!list_) return false;
    Ref k = Ref::steal(PyLong_FromLongLong(key));
    Ref v = Ref::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()), static_cast<Py_ssize_t>(value.size())));
    // When the key or the value could not be made, no tuple is attempted and control falls through
    // to the failure path at the end, with the Python error still set.
    Ref pair = Ref::steal(k && v ? PyTuple_New(2) : nullptr);
    if (pair) {
      // `PyTuple_SET_ITEM` takes over the reference without adding one, hence the `release` calls.
      // It is allowed only because the tuple is new and nobody else has seen it.
      PyTuple_SET_ITEM(pair.get(), 0, k.release());
      PyTuple_SET_ITEM(pair.get(), 1, v.release());
      // An int and a bytes object can hold no reference back, so the pair
      // is no part of any cycle: the collector, which a scan of a million
      // rows runs over a thousand times, need not walk it.
      PyObject_GC_UnTrack(pair.get());
    }
    // `PyList_Append` adds its own reference, so `pair` still drops its own on return.
    if (pair && PyList_Append(list_.get(), pair.get()) == 0) return true;
    // Dropping the list frees the pairs gathered so far and marks the failure, which is what
    // `take` tests. Without it a shortened list would be returned as if complete.
    list_ = Ref();
    return false;
  }
  // Hands the list to the caller, or reports the Python error that the failed allocation left
  // pending. Call it once, after `locked` has returned.
  PyObject* take() {
    if (!list_) throw pyglue::PyErrorSet{};
    return list_.release();
  }

 private:
  Ref list_;
};

// Reinterprets the characters as bytes without copying, so the view is good only while the source
// bytes live.
ByteView as_view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A method without arguments whose storage call returns a Status.
#define RZ_STATUS_METHOD(fn, call)                                                                        \
  PyObject* fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {              \
    static const Signature sig(#fn, {}, 0);                                                               \
    return method(sig, args, nargs, kwnames, [&](PyObject**) {                                            \
      auto r = locked(self, [](Store& s) { return call; });                                               \
      unwrap(std::move(r));                                                                               \
      return pyglue::none().release();                                                                    \
    });                                                                                                   \
  }

// A method without arguments returning an unsigned count.
#define RZ_COUNT_METHOD(fn, call)                                                                         \
  PyObject* fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {              \
    static const Signature sig(#fn, {}, 0);                                                               \
    return method(sig, args, nargs, kwnames, [&](PyObject**) {                                            \
      auto r = locked(self, [](Store& s) -> Result<std::uint64_t> { return call; });                      \
      return pyglue::new_uint(unwrap(std::move(r))).release();                                            \
    });                                                                                                   \
  }

// Static on the Python side, so the first parameter is unused. The new store passes from one owner
// to the next, and a failure at any step destroys it on the way out.
PyObject* open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("open", {"path"}, 1);
  return method(sig, args, nargs, kwnames, [&](PyObject** a) {
    std::string path = pyglue::to_path(a[0], "path");
    auto store = unwrap(Store::open(path));
    // Built before the Python object is allocated, so the allocation is the last step that can
    // fail and no half-made instance has to be cleaned up.
    auto native = std::make_unique<PyStore>(std::move(store));
    PyObject* obj = g_store_type->tp_alloc(g_store_type, 0);
    if (!obj) throw pyglue::InternalError("failed to create a Store object");
    // Ownership moves only now that the object exists; had the allocation failed, the smart
    // pointer would still have destroyed the store.
    reinterpret_cast<StoreObject*>(obj)->native = native.release();
    return obj;
  });
}

PyObject* create_tree(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("create_tree", {}, 0);
  return method(sig, args, nargs, kwnames, [&](PyObject**) {
    auto r = locked(self, [](Store& s) { return s.create_tree(); });
    return pyglue::new_uint(unwrap(std::move(r))).release();
  });
}

// In these macros the first argument is both the C++ function and the Python name used by its
// signature, and the second must call its store `s`, the lambda's parameter. The two reset calls
// are wrapped in parentheses so the preprocessor sees one argument; the comma expression runs the
// reset, then yields a default `Status`. The count macro spells out its return type so that a bare
// number and a `Result` are both accepted.
RZ_STATUS_METHOD(enable_wal_mode, s.enable_wal_mode())
RZ_STATUS_METHOD(begin_write, s.begin_write())
RZ_STATUS_METHOD(commit, s.commit())
RZ_STATUS_METHOD(rollback, s.rollback())
RZ_STATUS_METHOD(checkpoint, s.checkpoint())
RZ_STATUS_METHOD(reset_read_count, (s.reset_read_count(), Status{}))
RZ_STATUS_METHOD(reset_full_scan_count, (s.reset_full_scan_count(), Status{}))
RZ_COUNT_METHOD(db_size, s.db_size())
RZ_COUNT_METHOD(free_page_count, s.free_page_count())
RZ_COUNT_METHOD(read_count, s.read_count())
RZ_COUNT_METHOD(full_scan_count, s.full_scan_count())

PyObject* is_wal_mode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("is_wal_mode", {}, 0);
  return method(sig, args, nargs, kwnames, [&](PyObject**) {
    // The answer is a plain bool with no error to unwrap, though a poisoned object still refuses
    // the call.
    bool wal = locked(self, [](Store& s) { return s.wal_mode(); });
    return pyglue::new_bool(wal).release();
  });
}

PyObject* set_cache_pages(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("set_cache_pages", {"pages"}, 0);
  return method(sig, args, nargs, kwnames, [&](PyObject** a) {
    std::optional<std::size_t> pages;
    // Leaving the argument out and passing `None` both leave `pages` unset, which means unbounded.
    // Zero is different: it is passed on as a budget of 0.
    if (a[0] && a[0] != Py_None) pages = pyglue::to_u64(a[0], "pages");
    locked(self, [&](Store& s) { s.set_cache_pages(pages); });
    return pyglue::none().release();
  });
}

PyObject* insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("insert", {"tree_root", "key", "value"}, 3);
  return method(sig, args, nargs, kwnames, [&](PyObject** a) {
    std::uint32_t root = pyglue::to_u32(a[0], "tree_root");
    std::int64_t key = pyglue::to_i64(a[1], "key");
    // Only a view of the caller's bytes object. The caller keeps its arguments alive for the
    // length of the call, so the view must not be kept beyond it.
    ByteView value = as_view(pyglue::to_bytes(a[2], "value"));
    unwrap(locked(self, [&](Store& s) { return Tree(s, root).insert(key, value); }));
    return pyglue::none().release();
  });
}

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("get", {"tree_root", "key"}, 2);
  return method(sig, args, nargs, kwnames, [&](PyObject** a) {
    std::uint32_t root = pyglue::to_u32(a[0], "tree_root");
    std::int64_t key = pyglue::to_i64(a[1], "key");
    // The found value is viewed in its page (kept alive by the result), so it
    // is copied once, into the bytes object.
    auto found = unwrap(locked(self, [&](Store& s) { return Tree(s, root).find(key); }));
    // Absence is tested on the result, not on the value's length: a missing key gives `None`,
    // while a key stored with an empty value gives `b""`.
    if (!found) return pyglue::none().release();
    return pyglue::new_bytes({reinterpret_cast<const char*>(found->value.data()), found->value.size()}).release();
  });
}

// The underscore is needed because `delete` is a C++ keyword; the signature and the method table
// both give Python the plain name.
PyObject* delete_(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("delete", {"tree_root", "key"}, 2);
  return method(sig, args, nargs, kwnames, [&](PyObject** a) {
    std::uint32_t root = pyglue::to_u32(a[0], "tree_root");
    std::int64_t key = pyglue::to_i64(a[1], "key");
    // Whatever `remove` reports on success is discarded, so a Python caller is not told whether
    // the key was there.
    unwrap(locked(self, [&](Store& s) { return Tree(s, root).remove(key); }));
    return pyglue::none().release();
  });
}

PyObject* max_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("max_key", {"tree_root"}, 1);
  return method(sig, args, nargs, kwnames, [&](PyObject** a) {
    std::uint32_t root = pyglue::to_u32(a[0], "tree_root");
    auto key = unwrap(locked(self, [&](Store& s) { return Tree(s, root).max_key(); }));
    // Tests whether there is a key, not its value, so a tree whose largest key is 0 returns 0 and
    // only an empty one returns `None`.
    return key ? pyglue::new_int(*key).release() : pyglue::none().release();
  });
}

PyObject* full_scan(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("full_scan", {"tree_root"}, 1);
  return method(sig, args, nargs, kwnames, [&](PyObject** a) {
    std::uint32_t root = pyglue::to_u32(a[0], "tree_root");
    PairList pairs;
    // `std::ref` makes the walk fill this very `pairs`; a copy could record a failure that `take`
    // below would not see. If the walk returns a storage error, `unwrap` raises first and the
    // partial list is freed with `pairs`.
    unwrap(locked(self, [&](Store& s) { return Tree(s, root).visit_all(std::ref(pairs)); }));
    return pairs.take();
  });
}

PyObject* range_scan(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("range_scan", {"tree_root", "lo", "hi"}, 3);
  return method(sig, args, nargs, kwnames, [&](PyObject** a) {
    std::uint32_t root = pyglue::to_u32(a[0], "tree_root");
    std::int64_t lo = pyglue::to_i64(a[1], "lo");
    std::int64_t hi = pyglue::to_i64(a[2], "hi");
    PairList pairs;
    // Same collection scheme as `full_scan`, with both bounds included: for keys 1, 3, 4, 5 and 6,
    // a range of 3 to 5 gives 3, 4 and 5.
    unwrap(locked(self, [&](Store& s) { return Tree(s, root).visit_range(lo, hi, std::ref(pairs)); }));
    return pairs.take();
  });
}

PyObject* check_integrity(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("check_integrity", {"tree_root"}, 1);
  return method(sig, args, nargs, kwnames, [&](PyObject** a) {
    std::uint32_t root = pyglue::to_u32(a[0], "tree_root");
    // Findings are data, not errors: a damaged tree gives a list of strings, and `unwrap` raises
    // only when the check itself could not be carried out.
    auto found = unwrap(locked(self, [&](Store& s) { return s.check_integrity(root); }));
    // Created at full length with null slots, so each slot has to be filled before the list is
    // handed out. If a string fails part-way, the `Ref` frees the list, which tolerates null
    // slots.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(found.size())));
    if (!list) throw pyglue::PyErrorSet{};
    for (std::size_t i = 0; i < found.size(); ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pyglue::new_str(found[i]).release());
    return list.release();
  });
}

// Runs when the last reference is gone, so no method can still be using the object and the mutex
// is not needed.
void dealloc(PyObject* self) {
  // Read before the memory is freed, since `self` cannot be touched afterwards. Instances of a
  // type made from a spec hold a reference to that type, and the last line gives it back; without
  // that the type would never be freed.
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<StoreObject*>(self)->native;  // closes the file and releases the lock
  type->tp_free(self);
  Py_DECREF(type);
}

// These flags tell the interpreter to call with an argument array, a count and a tuple of keyword
// names, so every function in the table needs exactly that parameter list.
constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;
// The interpreter picks the real signature from the flags, so the cast only has to fit the table's
// field type. Going through `void (*)()` keeps compilers from warning about mismatched function
// types.
#define RZ_METHOD(name, fn, doc) {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), kFlags, doc}

// The type keeps pointers into this table, so it has to have static lifetime. `open` is written
// out by hand because it alone adds `METH_STATIC`. In each doc string, the part before `--` is
// what Python reports as the call signature, so it has to agree with the function's `Signature`.
// The all-null entry ends the table.
PyMethodDef g_methods[] = {
    {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(open)), kFlags | METH_STATIC,
     "open(path)\n--\n\nOpen or create the store at `path`."},
    RZ_METHOD("create_tree", create_tree,
              "create_tree($self)\n--\n\nCreate a new empty tree and return its fixed root page number."),
    RZ_METHOD("enable_wal_mode", enable_wal_mode,
              "enable_wal_mode($self)\n--\n\nSwitch the store to write-ahead mode (the production write path)."),
    RZ_METHOD("is_wal_mode", is_wal_mode, "is_wal_mode($self)\n--\n\nTrue when the store runs in write-ahead mode."),
    RZ_METHOD("begin_write", begin_write, "begin_write($self)\n--\n\nBegin a write transaction."),
    RZ_METHOD("commit", commit, "commit($self)\n--\n\nCommit the open transaction durably."),
    RZ_METHOD("rollback", rollback,
              "rollback($self)\n--\n\nAbort the open transaction, restoring the pre-transaction state."),
    RZ_METHOD("checkpoint", checkpoint,
              "checkpoint($self)\n--\n\nMerge committed write-ahead frames into the main file."),
    RZ_METHOD("set_cache_pages", set_cache_pages,
              "set_cache_pages($self, pages=None)\n--\n\nSet the page-cache budget in pages (`None` is unbounded)."),
    RZ_METHOD("insert", insert,
              "insert($self, tree_root, key, value)\n--\n\nInsert or replace `(key, value)` in the tree rooted at "
              "`tree_root`.\n\n`value` is stored verbatim. It crosses as opaque bytes; the store never\ninspects, "
              "normalizes, or transforms it."),
    RZ_METHOD("get", get, "get($self, tree_root, key)\n--\n\nThe value bytes for `key`, or `None` when absent."),
    RZ_METHOD("delete", delete_, "delete($self, tree_root, key)\n--\n\nRemove `key`. Idempotent when the key is absent."),
    RZ_METHOD("max_key", max_key,
              "max_key($self, tree_root)\n--\n\nThe largest key in the tree, or `None` when empty. Cost is tree "
              "height."),
    RZ_METHOD("full_scan", full_scan, "full_scan($self, tree_root)\n--\n\nEvery `(key, value)` pair in ascending key order."),
    RZ_METHOD("range_scan", range_scan,
              "range_scan($self, tree_root, lo, hi)\n--\n\nEvery `(key, value)` pair with `lo <= key <= hi`, "
              "ascending."),
    RZ_METHOD("check_integrity", check_integrity,
              "check_integrity($self, tree_root)\n--\n\nStructural invariants of the tree rooted at `tree_root`. "
              "Empty when clean."),
    RZ_METHOD("db_size", db_size, "db_size($self)\n--\n\nThe total page count in the store file."),
    RZ_METHOD("free_page_count", free_page_count,
              "free_page_count($self)\n--\n\nThe number of pages currently on the freelist."),
    RZ_METHOD("read_count", read_count,
              "read_count($self)\n--\n\nThe number of page reads since the last reset. Lets a cost assertion show\n"
              "per-insert reads track tree height, not row count."),
    RZ_METHOD("reset_read_count", reset_read_count, "reset_read_count($self)\n--\n\nReset the page-read counter to zero."),
    RZ_METHOD("full_scan_count", full_scan_count,
              "full_scan_count($self)\n--\n\nThe number of whole-tree ascending walks since the last reset. Stays at\n"
              "zero across the insert path."),
    RZ_METHOD("reset_full_scan_count", reset_full_scan_count,
              "reset_full_scan_count($self)\n--\n\nReset the full-scan counter to zero."),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kClassDoc =
    "A handle to a paged record store.\n\nWraps the native store behind a mutex so a host runtime can hold the "
    "handle\nacross threads. Tree access is by root page number, mirroring the native\n`Store::create_tree` / "
    "`Store::tree` seam.";

// `tp_new` is replaced so that calling the class does not produce an instance with a null
// `native`; `open` is the way to get one. The zero slot ends the list.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_methods, g_methods},
    {Py_tp_new, reinterpret_cast<void*>(pyglue::no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {0, nullptr},
};

// With only the default flags the class cannot be subclassed and takes no part in garbage
// collection, which fits because an instance holds no references to other Python objects. Adding a
// `PyObject*` field to `StoreObject` would call for rethinking that.
PyType_Spec g_spec = {
    "yqe_mcp_native.store.Store",
    sizeof(StoreObject),
    0,
    Py_TPFLAGS_DEFAULT,
    g_slots,
};

}  // namespace

// Creates the class, keeps it in `g_store_type` for `open`, and publishes it in the given module
// as `Store`.
void register_submodule(PyObject* module) {
  PyTypeObject* type = pyglue::new_type(&g_store_type, &g_spec);
  pyglue::add_to_module(module, "Store", reinterpret_cast<PyObject*>(type));
}

}  // namespace ravezeveze::py
