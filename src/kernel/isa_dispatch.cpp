// ISA choice and the kernel table of the process (baseline flags: this runs
// before any ISA-specific code and must itself run anywhere).
#include "kernel/isa_dispatch.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "common/fault.hpp"

namespace zelmor {

std::string_view isa_name(Isa isa) {
  switch (isa) {
    case Isa::Avx512: return "avx512";
    case Isa::Amx: return "amx";
    default: return "avx2";
  }
}

std::vector<Isa> supported_isas(const CpuFeatures& f) {
  std::vector<Isa> out;
  if (!f.avx2 || !f.fma) return out;
  out.push_back(Isa::Avx2);
  if (!(f.avx512f && f.avx512bw && f.avx512vl && f.avx512dq && f.avx512vnni)) return out;
  out.push_back(Isa::Avx512);
  if (f.avx512vbmi && f.amx_int8) out.push_back(Isa::Amx);
  return out;
}

IsaChoice choose_isa(const char* env_value, const CpuFeatures& f) {
  const std::vector<Isa> have = supported_isas(f);
  std::string names;
  for (Isa i : have) names += fmt::format("{}{}", names.empty() ? "" : ", ", isa_name(i));
  if (names.empty()) names = "none";
  const std::string_view want = env_value ? env_value : "";
  if (want.empty()) return {have.empty() ? Isa::Avx2 : have.back(), ""};
  for (Isa i : {Isa::Avx2, Isa::Avx512, Isa::Amx}) {
    if (want != isa_name(i)) continue;
    for (Isa h : have) {
      if (h == i) return {i, ""};
    }
    return {Isa::Avx2, fmt::format("ZELMOR_ISA={} is not supported by this CPU (supported: {})", want, names)};
  }
  return {Isa::Avx2,
          fmt::format("ZELMOR_ISA={} is unknown (expected avx2, avx512 or amx; supported here: {})", want, names)};
}

namespace {

const IsaChoice& process_choice() {
  static IsaChoice choice;
  static std::once_flag once;
  std::call_once(once, [] { choice = choose_isa(std::getenv("ZELMOR_ISA"), cpu_features()); });
  return choice;
}

}  // namespace

Isa active_isa() {
  const IsaChoice& c = process_choice();
  if (!c.error.empty()) fail(c.error);
  return c.isa;
}

KernelTable with_single_token_choice(const KernelTable& t, const CpuFeatures& f) {
  KernelTable out = t;
  // Sapphire Rapids, 2048x1536 INT4 tiled, cold: AVX2 9.8-11.0 GB per
  // CPU-second against AVX-512 8.5-8.6 (the nibble unpack on 512-bit lanes
  // costs more than the wider vpdpwssd saves). Other makers keep the AVX-512 body.
  if (f.intel) out.int4_range = avx2::kernels().int4_range;
  return out;
}

const KernelTable& kernels_for(Isa isa) {
  switch (isa) {
    case Isa::Avx512: {
      static const KernelTable t = with_single_token_choice(avx512::kernels(), cpu_features());
      return t;
    }
    case Isa::Amx: {
      static const KernelTable t = with_single_token_choice(amx::kernels(), cpu_features());
      return t;
    }
    default: return avx2::kernels();
  }
}

const KernelTable& active_kernels() { return kernels_for(active_isa()); }

}  // namespace zelmor
