// The module entry: builds `yqe_mcp_native` and its six submodules.
//
// The top module is a plain module, not a package, so the dotted names
// ("yqe_mcp_native.engine") are made importable by entering each submodule
// into sys.modules. The top module owns nothing of its own: no functions,
// classes or constants, only the six submodule attributes and `__all__`.
//
// The first successful build is kept for the life of the process; a later
// call of the entry (an import after `del sys.modules["yqe_mcp_native"]`)
// returns that same object without running any register function again.
// A failed build keeps nothing, so the next import starts over; type objects
// the register functions created are cached by them and reused.

#include "pyglue/pyglue.h"

#include <cstdint>

namespace yqe_mcp_embed_core { void register_submodule(PyObject* module); }
namespace yqe_mcp_graph_core { void register_submodule(PyObject* module); }
namespace yqe_mcp_vec_core { void register_submodule(PyObject* module); }
namespace zarvi_hd { void register_submodule(PyObject* module); }
namespace ravezeveze::py { void register_submodule(PyObject* module); }
namespace vazizuvaruv::py { void register_submodule(PyObject* module); }

namespace {

struct Submodule {
  const char* short_name;
  const char* dotted_name;
  void (*fill)(PyObject* module);
};

// Creation order matters: it is the order of `__all__` and of sys.modules.
constexpr Submodule kSubmodules[] = {
    {"embed", "yqe_mcp_native.embed", yqe_mcp_embed_core::register_submodule},
    {"graph", "yqe_mcp_native.graph", yqe_mcp_graph_core::register_submodule},
    {"vec", "yqe_mcp_native.vec", yqe_mcp_vec_core::register_submodule},
    {"hd", "yqe_mcp_native.hd", zarvi_hd::register_submodule},
    {"store", "yqe_mcp_native.store", ravezeveze::py::register_submodule},
    {"engine", "yqe_mcp_native.engine", vazizuvaruv::py::register_submodule},
};
constexpr std::size_t kSubmoduleCount = sizeof kSubmodules / sizeof kSubmodules[0];

PyModuleDef g_top_def = {
    PyModuleDef_HEAD_INIT,
    "yqe_mcp_native",
    "",  // documentation: the empty string, not None
    0,   // no per-module state
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The built-module cell. Guarded by the interpreter lock (the entry runs
// under the import lock with the interpreter lock held).
struct BuiltModule {
  bool interpreter_known = false;
  std::int64_t interpreter_id = 0;
  PyObject* module = nullptr;  // strong reference, kept for the process
};
BuiltModule g_built;

PyObject* build() {
  using pyglue::Ref;
  Ref top = Ref::steal(PyModule_Create(&g_top_def));
  if (!top) throw pyglue::PyErrorSet{};

  Ref submodules[kSubmoduleCount];
  for (std::size_t i = 0; i < kSubmoduleCount; ++i) {
    const Submodule& row = kSubmodules[i];
    submodules[i] = Ref::steal(PyModule_New(row.dotted_name));
    if (!submodules[i]) throw pyglue::PyErrorSet{};
    row.fill(submodules[i].get());
    pyglue::add_to_module(top.get(), row.short_name, submodules[i].get());
  }

  Ref sys_modules = pyglue::import_attr("sys", "modules");
  if (!PyDict_Check(sys_modules.get()))
    pyglue::raise(PyExc_TypeError, "sys.modules is not a dictionary");
  for (std::size_t i = 0; i < kSubmoduleCount; ++i) {
    if (PyDict_SetItemString(sys_modules.get(), kSubmodules[i].dotted_name, submodules[i].get()) < 0)
      throw pyglue::PyErrorSet{};
  }
  return top.release();
}

}  // namespace

PyMODINIT_FUNC PyInit_yqe_mcp_native(void) {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (!g_built.interpreter_known) {
    g_built.interpreter_known = true;
    g_built.interpreter_id = interpreter;
  } else if (g_built.interpreter_id != interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "yqe_mcp_native can be imported by only one interpreter per process");
    return nullptr;
  }
  if (g_built.module) {
    Py_INCREF(g_built.module);
    return g_built.module;
  }
  if (!pyglue::internal_failure_type()) return nullptr;
  PyObject* module = pyglue::boundary([] { return build(); });
  if (!module) return nullptr;
  Py_INCREF(module);
  g_built.module = module;
  return module;
}
