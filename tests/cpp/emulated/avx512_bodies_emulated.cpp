// The AVX-512 kernel bodies compiled through SIMDe into namespace
// zelmor::avx512_emulated (see simd512__avx512.hpp), for CPUs without AVX-512.
#include "kernel/avx512/activation_quant__avx512.cpp"
#include "kernel/avx512/kernel_table__avx512.cpp"
#include "kernel/avx512/matmul_int4_transposed__avx512.cpp"
#include "kernel/avx512/matmul_int8_transposed__avx512.cpp"
#include "kernel/avx512/matmul_int4_batch__avx512.cpp"
#include "kernel/avx512/matmul_int8_batch__avx512.cpp"
#include "kernel/avx512/matmul_mxfp4_transposed__avx512.cpp"
#include "kernel/avx512/matmul_mxfp4_batch__avx512.cpp"
