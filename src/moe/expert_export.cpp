// Marlin expert export: sizes from the layer's first expert, copies in request order.
#include "moe/expert_export.hpp"

#include <cstring>

#include "common/fault.hpp"
#include "moe/index_checks.hpp"

namespace zelmor {
namespace {

// Index t names the type kWeightTypes[t], so the two tables must stay in the same order.
const char* const kTypeNames[4] = {"w13_packed", "w13_scales", "w2_packed", "w2_scales"};

std::array<size_t, 4> sizes_of(const UnifiedExpertWeights& e) {
  std::array<size_t, 4> s{};
  for (size_t t = 0; t < 4; ++t) s[t] = expert_bytes(e, kWeightTypes[t]).size();
  return s;
}

// Every expert's buffer must match the size taken from the layer's first expert, so expert i
// always starts at byte i × size of the output.
void append(std::vector<uint8_t>& out, const UnifiedExpertWeights& e, WeightType t, size_t size) {
  const auto src = expert_bytes(e, t);
  ZELMOR_ASSERT_MSG(src.size() == size, "assertion `left == right` failed: expert buffer size\n  left: {}\n right: {}",
                    src.size(), size);
  out.insert(out.end(), src.begin(), src.end());
}

}  // namespace

// Exact, case-sensitive match against the four names.
WeightType parse_weight_type(std::string_view name) {
  for (size_t t = 0; t < 4; ++t) {
    if (name == kTypeNames[t]) return kWeightTypes[t];
  }
  throw value_error(fmt::format(
      "Unknown weight_type: '{}'. Expected one of: w13_packed, w13_scales, w2_packed, w2_scales", name));
}

std::span<const uint8_t> expert_bytes(const UnifiedExpertWeights& e, WeightType t) {
  // Views the vector's element storage as bytes: element count times element size.
  auto bytes = [](const auto& v) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(v[0]));
  };
  switch (t) {
    case WeightType::W13Packed: return bytes(e.w13_packed);
    case WeightType::W13Scales: return bytes(e.w13_scales);
    case WeightType::W2Packed: return bytes(e.w2_packed);
    case WeightType::W2Scales: return bytes(e.w2_scales);
  }
  // Reached only for a value outside the enum, which yields an empty span.
  return {};
}

const std::vector<UnifiedExpertWeights>& marlin_layer(const WeightStore& s, size_t layer) {
  if (s.marlin_experts.empty()) throw runtime_error("GPU weights not available");
  check_moe_layer(layer, s.marlin_experts.size());
  return s.marlin_experts[layer];
}

const UnifiedExpertWeights& marlin_shared_expert(const WeightStore& s, size_t layer) {
  if (s.marlin_shared.empty()) throw runtime_error("No shared experts");
  check_moe_layer(layer, s.marlin_shared.size());
  return s.marlin_shared[layer];
}

std::vector<uint8_t> export_range(const WeightStore& s, size_t layer, WeightType t, std::optional<size_t> start,
                                  std::optional<size_t> end) {
  const auto& experts = marlin_layer(s, layer);
  // Defaults cover the whole layer. For example, with 8 experts, start = 2 and no end gives [2,
  // 8), six experts. start = end = 3 returns empty, while start 5, end 3 throws.
  const size_t b = start.value_or(0);
  const size_t e = end.value_or(experts.size());
  // The same mistake as a bad write range, so the same error; an empty range is a valid (empty) read here.
  if (!(b <= e && e <= experts.size())) {
    throw value_error(fmt::format("Invalid range [{}, {}), layer has {} experts", b, e, experts.size()));
  }
  std::vector<uint8_t> out;
  if (b == e) return out;
  // The stride comes from expert 0, not from expert b, and append faults on any expert that
  // differs.
  const size_t size = expert_bytes(experts[0], t).size();
  out.reserve((e - b) * size);
  for (size_t i = b; i < e; ++i) append(out, experts[i], t, size);
  return out;
}

std::vector<uint8_t> export_batch(const WeightStore& s, size_t layer, std::span<const size_t> ids, WeightType t) {
  const auto& experts = marlin_layer(s, layer);
  std::vector<uint8_t> out;
  // Empty ids return before the ids are checked or expert 0 is read. Output follows the order of
  // ids.
  if (ids.empty()) return out;
  check_expert_ids("expert_ids", ids, experts.size());
  const size_t size = expert_bytes(experts[0], t).size();
  out.reserve(ids.size() * size);
  for (size_t id : ids) append(out, experts[id], t, size);
  return out;
}

// Each of the four buffers is copied into its own vector, with no size checks.
std::array<std::vector<uint8_t>, 4> export_shared(const WeightStore& s, size_t layer) {
  const auto& e = marlin_shared_expert(s, layer);
  std::array<std::vector<uint8_t>, 4> out;
  for (size_t t = 0; t < 4; ++t) {
    const auto src = expert_bytes(e, kWeightTypes[t]);
    out[t].assign(src.begin(), src.end());
  }
  return out;
}

namespace {

// need is expert count × per-expert size. The first type in order that is short throws, in the
// caller's wording. For example, 4 experts × 1024 bytes needs 4096, so a capacity of 4000 with
// AllInto gives "w13p_buf too small: 4000 < 4096".
void check_capacities(const WritePlan& p, const std::array<size_t, 4>& caps, CapacityWording wording) {
  static const char* const kBuf[4] = {"w13p_buf", "w13s_buf", "w2p_buf", "w2s_buf"};
  static const char* const kPinned[4] = {"w13p", "w13s", "w2p", "w2s"};
  const size_t n = p.experts.size();
  for (size_t t = 0; t < 4; ++t) {
    const size_t need = n * p.sizes[t];
    if (caps[t] >= need) continue;
    switch (wording) {
      case CapacityWording::AllInto:
        throw value_error(fmt::format("{} too small: {} < {}", kBuf[t], caps[t], need));
      case CapacityWording::RangeInto:
        throw value_error(fmt::format("{} too small", kBuf[t]));
      case CapacityWording::Pinned:
        throw value_error(fmt::format("{} buffer too small", kPinned[t]));
      case CapacityWording::Shared:
        throw value_error("Shared expert buffer too small");
    }
  }
}

}  // namespace

WritePlan plan_routed_write(const WeightStore& s, size_t layer, size_t start, size_t end, bool whole_layer,
                            const std::array<size_t, 4>& capacities, CapacityWording wording) {
  const auto& experts = marlin_layer(s, layer);
  // whole_layer ignores the given bounds. Otherwise an empty range is an error here, unlike in
  // export_range.
  if (whole_layer) {
    start = 0;
    end = experts.size();
  } else if (!(start < end && end <= experts.size())) {
    throw value_error(fmt::format("Invalid range [{}, {}), layer has {} experts", start, end, experts.size()));
  }
  WritePlan p;
  // For an empty layer the sizes stay zero and the capacity checks pass with nothing to copy.
  if (!experts.empty()) p.sizes = sizes_of(experts[0]);
  for (size_t i = start; i < end; ++i) {
    const auto sz = sizes_of(experts[i]);
    for (size_t t = 0; t < 4; ++t) {
      ZELMOR_ASSERT_MSG(sz[t] == p.sizes[t], "assertion `left == right` failed: expert buffer size\n  left: {}\n right: {}",
                        sz[t], p.sizes[t]);
    }
    // Holds pointers into the store's Marlin list, so the plan is only usable while that list is
    // unchanged.
    p.experts.push_back(&experts[i]);
  }
  check_capacities(p, capacities, wording);
  return p;
}

WritePlan plan_shared_write(const WeightStore& s, size_t layer, const std::array<size_t, 4>& capacities) {
  const auto& e = marlin_shared_expert(s, layer);
  WritePlan p;
  p.sizes = sizes_of(e);
  p.experts.push_back(&e);
  check_capacities(p, capacities, CapacityWording::Shared);
  return p;
}

void execute_write(const WritePlan& plan, const std::array<uint8_t*, 4>& dests) {
  for (size_t j = 0; j < plan.experts.size(); ++j) {
    for (size_t t = 0; t < 4; ++t) {
      const auto src = expert_bytes(*plan.experts[j], kWeightTypes[t]);
      // Expert j of type t lands at j × size. For example, j = 2 with 1024-byte buffers lands at
      // byte 2048. An empty buffer skips memcpy entirely.
      if (!src.empty()) std::memcpy(dests[t] + j * plan.sizes[t], src.data(), src.size());
    }
  }
}

}  // namespace zelmor
