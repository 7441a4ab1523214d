/*
 * Probes the processor's features and returns the kernel tables it can run, widest instruction set
 * first, with the first of them kept as the default.
 */
#include "kernels.h"

extern "C" const yqe_mcp_embed_core::kernels::Table* yqe_embed_kernels_avx512();
extern "C" const yqe_mcp_embed_core::kernels::Table* yqe_embed_kernels_avx2();
extern "C" const yqe_mcp_embed_core::kernels::Table* yqe_embed_kernels_baseline();

namespace yqe_mcp_embed_core::kernels {

std::vector<const Table*> supported() {
  __builtin_cpu_init();
  std::vector<const Table*> out;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("fma"))
    out.push_back(yqe_embed_kernels_avx512());
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    out.push_back(yqe_embed_kernels_avx2());
  // Unconditional, which is what lets best() call front() without checking for an empty list.
  out.push_back(yqe_embed_kernels_baseline());
  return out;
}

const Table& best() {
  // The probe runs once, on the first call; initialisation of a local static is thread-safe.
  static const Table* chosen = supported().front();
  return *chosen;
}

}  // namespace yqe_mcp_embed_core::kernels
