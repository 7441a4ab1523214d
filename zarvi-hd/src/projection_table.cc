// The projection table, generated at build time by tools/projection_gen.cc
// (which refuses a table whose digest is not the locked one) and embedded
// verbatim into read-only data. ZARVI_HD_PROJECTION_TABLE is its path.
#include <cstddef>

asm(R"(
  .section .rodata.zarvi_hd_projection_table, "a", @progbits
  .balign 64
  .globl zarvi_hd_projection_table
  .hidden zarvi_hd_projection_table
  .type zarvi_hd_projection_table, @object
zarvi_hd_projection_table:
  .incbin ")" ZARVI_HD_PROJECTION_TABLE R"("
  .size zarvi_hd_projection_table, . - zarvi_hd_projection_table
  .globl zarvi_hd_projection_table_end
  .hidden zarvi_hd_projection_table_end
zarvi_hd_projection_table_end:
  .previous
)");
