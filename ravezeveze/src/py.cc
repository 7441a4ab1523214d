#include "pyglue/pyglue.h"

namespace ravezeveze::py {

void register_submodule(PyObject* /*module*/) {}

}  // namespace ravezeveze::py
