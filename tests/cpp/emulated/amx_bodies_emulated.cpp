// The AMX kernel bodies through the scalar tile model and SIMDe's portable
// intrinsics, into namespace zelmor::amx_emulated (see tile_ops__amx.hpp).
#include "kernel/amx/kernel_table__amx.cpp"
#include "kernel/amx/matmul_int_batch__amx.cpp"
