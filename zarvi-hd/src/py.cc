#include "pyglue/pyglue.h"

namespace zarvi_hd {

void register_submodule(PyObject* /*module*/) {}

}  // namespace zarvi_hd
