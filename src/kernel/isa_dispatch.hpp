// Which kernel table this process runs: the widest ISA the CPU has, or the
// one ZELMOR_ISA names. Chosen once per process; baseline flags only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/cpu_features.hpp"
#include "kernel/isa_kernels.hpp"

namespace zelmor {

enum class Isa { Avx2, Avx512, Amx };

std::string_view isa_name(Isa isa);

// ISAs whose kernels this CPU can run, narrowest first (empty without AVX2 + FMA).
std::vector<Isa> supported_isas(const CpuFeatures& f);

// The choice for an environment value (null or empty: the widest supported),
// or an error text for an unknown or unsupported value.
struct IsaChoice {
  Isa isa = Isa::Avx2;
  std::string error;
};
IsaChoice choose_isa(const char* env_value, const CpuFeatures& f);

// The process's choice (ZELMOR_ISA read once). Throws Fault with the choice's
// error text on every call when ZELMOR_ISA is unknown or unsupported.
Isa active_isa();

// The table of one ISA (the caller knows the CPU has it), and the active one.
// On Intel the avx512 and amx tables run the AVX2 one-activation INT4 body:
// measured faster there (same results, every table is bit-identical).
const KernelTable& kernels_for(Isa isa);

// `t` with the one-activation INT4 body this CPU runs fastest (see above).
KernelTable with_single_token_choice(const KernelTable& t, const CpuFeatures& f);
const KernelTable& active_kernels();

}  // namespace zelmor
