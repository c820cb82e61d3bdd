// ISA choice from the CPU features and ZELMOR_ISA, and agreement of every
// kernel table this CPU can run with the AVX2 table.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kernel/isa_dispatch.hpp"
#include "kernel_table_check.hpp"

namespace zelmor {
namespace {

// The designated initializers leave every other feature false.
CpuFeatures avx2_only() { return CpuFeatures{.avx2 = true, .fma = true}; }

CpuFeatures with_avx512() {
  CpuFeatures f = avx2_only();
  f.avx512f = f.avx512bw = f.avx512vl = f.avx512dq = f.avx512vnni = true;
  return f;
}

CpuFeatures with_amx() {
  CpuFeatures f = with_avx512();
  f.avx512vbmi = f.amx_int8 = true;
  return f;
}

TEST(IsaDispatch, SupportedIsas) {
  // AVX2 without FMA gives no usable ISA at all.
  EXPECT_TRUE(supported_isas(CpuFeatures{.avx2 = true}).empty());
  EXPECT_EQ(supported_isas(avx2_only()), std::vector<Isa>{Isa::Avx2});
  EXPECT_EQ(supported_isas(with_avx512()), (std::vector<Isa>{Isa::Avx2, Isa::Avx512}));
  CpuFeatures no_vnni = with_avx512();
  no_vnni.avx512vnni = false;
  // AVX-512 counts only with VNNI as well; without it the list falls back to AVX2.
  EXPECT_EQ(supported_isas(no_vnni), std::vector<Isa>{Isa::Avx2});
  // The list runs from narrowest to widest; ActiveIsaFollowsEnvironment relies on this when it
  // takes the last entry as the default.
  EXPECT_EQ(supported_isas(with_amx()), (std::vector<Isa>{Isa::Avx2, Isa::Avx512, Isa::Amx}));
  // Tiles without the AVX-512 set they build on, or refused by the OS, are not used.
  CpuFeatures amx_no_vnni = with_amx();
  amx_no_vnni.avx512vnni = false;
  // AMX also drops out once the AVX-512 set is incomplete, even with tiles present.
  EXPECT_EQ(supported_isas(amx_no_vnni), std::vector<Isa>{Isa::Avx2});
  CpuFeatures refused = with_amx();
  refused.amx_int8 = false;
  EXPECT_EQ(supported_isas(refused), (std::vector<Isa>{Isa::Avx2, Isa::Avx512}));
}

// When the variable is unset or empty, choose_isa picks the widest supported ISA. A known name is
// used if supported; otherwise the error lists what is supported, or "none". Names are
// case-sensitive, so AVX2 is unknown.
TEST(IsaDispatch, ChoiceAndErrors) {
  struct Case {
    const char* env;
    CpuFeatures f;
    Isa isa;
    const char* error;
  };
  const Case cases[] = {
      {nullptr, avx2_only(), Isa::Avx2, ""},
      {"", with_avx512(), Isa::Avx512, ""},
      {nullptr, with_avx512(), Isa::Avx512, ""},
      {"avx2", with_avx512(), Isa::Avx2, ""},
      {"avx512", with_avx512(), Isa::Avx512, ""},
      {"avx512", avx2_only(), Isa::Avx2, "ZELMOR_ISA=avx512 is not supported by this CPU (supported: avx2)"},
      {"AVX2", avx2_only(), Isa::Avx2,
       "ZELMOR_ISA=AVX2 is unknown (expected avx2, avx512 or amx; supported here: avx2)"},
      {nullptr, with_amx(), Isa::Amx, ""},
      {"amx", with_amx(), Isa::Amx, ""},
      {"avx512", with_amx(), Isa::Avx512, ""},
      {"amx", with_avx512(), Isa::Avx2, "ZELMOR_ISA=amx is not supported by this CPU (supported: avx2, avx512)"},
      {"tiles", with_amx(), Isa::Avx2,
       "ZELMOR_ISA=tiles is unknown (expected avx2, avx512 or amx; supported here: avx2, avx512, amx)"},
      {"avx2", CpuFeatures{}, Isa::Avx2, "ZELMOR_ISA=avx2 is not supported by this CPU (supported: none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "<unset>");
    const IsaChoice got = choose_isa(c.env, c.f);
    EXPECT_EQ(got.error, c.error);
    // The chosen ISA is checked only when there is no error.
    if (got.error.empty()) {
      EXPECT_EQ(got.isa, c.isa);
    }
  }
}

// The one-activation INT4 body follows the CPU maker; nothing else changes.
TEST(IsaDispatch, SingleTokenChoicePerMaker) {
  CpuFeatures intel = with_avx512(), other = with_avx512();
  intel.intel = true;
  const KernelTable& wide = avx512::kernels();
  // On Intel the single-activation INT4 range kernel is swapped for AVX2's. On other makers the
  // table is kept, and the INT8 and batch entries are unchanged either way.
  const KernelTable on_intel = with_single_token_choice(wide, intel);
  const KernelTable elsewhere = with_single_token_choice(wide, other);
  EXPECT_EQ(on_intel.int4_range, avx2::kernels().int4_range);
  EXPECT_EQ(elsewhere.int4_range, wide.int4_range);
  EXPECT_EQ(on_intel.int8_range, wide.int8_range);
  EXPECT_EQ(on_intel.int4_range_batch, wide.int4_range_batch);
}

// The suite runs once per ISA with ZELMOR_ISA set: the process must be on it.
TEST(IsaDispatch, ActiveIsaFollowsEnvironment) {
  const char* env = std::getenv("ZELMOR_ISA");
  const std::vector<Isa> have = supported_isas(cpu_features());
  ASSERT_FALSE(have.empty());
  // With ZELMOR_ISA set and non-empty, the active ISA carries that name; otherwise it is the
  // widest this CPU supports.
  EXPECT_EQ(isa_name(active_isa()), env && *env ? std::string_view(env) : isa_name(have.back()));
}

// AVX2 itself is in the list, so its table is also compared with itself.
TEST(IsaDispatch, EveryIsaHereMatchesAvx2) {
  for (Isa isa : supported_isas(cpu_features())) {
    SCOPED_TRACE(std::string(isa_name(isa)));
    // Range, batch-range, quantizer and MXFP4 kernels must each match AVX2 bit for bit over the
    // shared shape tables.
    testing::expect_ranges_agree(avx2::kernels(), kernels_for(isa));
    testing::expect_batch_ranges_agree(avx2::kernels(), kernels_for(isa));
    testing::expect_quantizers_agree(avx2::kernels(), kernels_for(isa));
    testing::expect_mxfp4_ranges_agree(avx2::kernels(), kernels_for(isa));
  }
}

}  // namespace
}  // namespace zelmor
