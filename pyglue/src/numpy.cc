#define PYGLUE_NUMPY_IMPORT
#include "pyglue/numpy.h"

namespace pyglue {

void ensure_numpy() {
  static bool imported = false;  // guarded by the interpreter lock
  if (imported) return;
  if (_import_array() < 0) throw PyErrorSet{};
  imported = true;
}

}  // namespace pyglue
