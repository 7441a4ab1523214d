// Python surface of yqe_mcp_native.embed: the class Embedder.
//
// Construction converts the arguments and parses the pooling mode with the
// interpreter lock held, then releases it for the whole load (file
// resolution, downloads, weights, worker pool start). encode() releases it for the
// forward pass; the text stays valid because the call keeps the str and the
// Embedder referenced.
#include "pyglue/pyglue.h"

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "yqe_mcp_embed_core/embedder.h"

namespace yqe_mcp_embed_core {
namespace {

struct EmbedderObject {
  PyObject_HEAD
  BertEmbedder* embedder;  // owned; never null once constructed
};

std::optional<std::string> optional_str(PyObject* o, const char* name) {
  if (!o || o == Py_None) return std::nullopt;
  return std::string(pyglue::to_str(o, name));
}

PyObject* embedder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return pyglue::boundary([&]() -> PyObject* {
    static const char* kKeywords[] = {"model_id", "revision", "pool", nullptr};
    PyObject* model_arg = nullptr;
    PyObject* revision_arg = nullptr;
    PyObject* pool_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:Embedder", const_cast<char**>(kKeywords), &model_arg,
                                     &revision_arg, &pool_arg))
      throw pyglue::PyErrorSet{};
    std::optional<std::string> model_id = optional_str(model_arg, "model_id");
    std::optional<std::string> revision = optional_str(revision_arg, "revision");
    // The Python argument `pool` names the pooling mode, not the worker pool.
    std::optional<std::string> pool_mode = optional_str(pool_arg, "pool");

    const Pooling pooling =
        pool_mode ? pyglue::value_or_raise(parse_pooling(*pool_mode), PyExc_ValueError, &EmbedError::text) : Pooling::Cls;

    BertEmbedder loaded = pyglue::value_or_raise(
        pyglue::without_gil([&] { return BertEmbedder::load_with(model_id, revision, pooling); }), PyExc_RuntimeError,
        &EmbedError::text);

    pyglue::Ref self = pyglue::Ref::steal(type->tp_alloc(type, 0));
    if (!self) throw pyglue::PyErrorSet{};
    reinterpret_cast<EmbedderObject*>(self.get())->embedder = new BertEmbedder(std::move(loaded));
    return self.release();
  });
}

void embedder_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Ends the embedder's workers; no encode can be running, each holds a reference.
  delete reinterpret_cast<EmbedderObject*>(self)->embedder;
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* embedder_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pyglue::boundary([&]() -> PyObject* {
    static const pyglue::Signature kSignature("encode", {"text"}, 1);
    PyObject* argv[1];
    kSignature.parse(args, nargs, kwnames, argv);
    std::string_view text = pyglue::to_str(argv[0], "text");
    const BertEmbedder& embedder = *reinterpret_cast<EmbedderObject*>(self)->embedder;
    const std::vector<float> vector = pyglue::value_or_raise(
        pyglue::without_gil([&] { return embedder.encode(text); }), PyExc_RuntimeError, &EmbedError::text);
    return pyglue::new_list(vector).release();
  });
}

PyMethodDef kMethods[] = {
    pyglue::fastcall("encode", embedder_encode,
                     "encode($self, text)\n--\n\n"
                     "Encode a single text string to a 384-dim L2-normalized vector.\n\n"
                     "The interpreter lock is released for the whole forward pass, so concurrent\n"
                     "clients dispatched to threads run their inference in parallel; this is safe\n"
                     "because the forward pass holds no Python objects."),
    {nullptr, nullptr, 0, nullptr},
};

const char kClassDoc[] =
    "Embedder(model_id=None, revision=None, pool=None)\n--\n\n"
    "BERT embedder for BAAI/bge-small-en-v1.5 with 384-value L2-normalised output.\n\n"
    "Constructed eagerly: weights load from the HF cache in `__new__`.\n"
    "If YQE_MCP_EMBED_OFFLINE=1 is set, construction fails loudly when a required\n"
    "file is missing instead of downloading it.\n\n"
    "The class is attributed to the module yqe_mcp_native.embed so that generated\n"
    "type stubs place it in that submodule.";

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(embedder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(embedder_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "yqe_mcp_native.embed.Embedder",
    sizeof(EmbedderObject),
    0,
    Py_TPFLAGS_DEFAULT,  // no BASETYPE: the class cannot be subclassed
    kSlots,
};

PyTypeObject* g_embedder_type = nullptr;

}  // namespace

void register_submodule(PyObject* module) {
  PyTypeObject* type = pyglue::new_type(&g_embedder_type, &kSpec);
  pyglue::add_to_module(module, "Embedder", reinterpret_cast<PyObject*>(type));
}

}  // namespace yqe_mcp_embed_core
