#include "pyglue/pyglue.h"

namespace vazizuvaruv::py {

void register_submodule(PyObject* /*module*/) {}

}  // namespace vazizuvaruv::py
