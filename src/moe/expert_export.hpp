// Copies of Marlin expert data out of the store: into new byte vectors, or
// into host-owned destinations after every capacity has been checked. The
// planning half runs with the host lock held, the copy half without.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "weights/weight_store.hpp"

namespace zelmor {

// The four buffers of an expert, in export order.
enum class WeightType : uint8_t { W13Packed, W13Scales, W2Packed, W2Scales };
inline constexpr std::array<WeightType, 4> kWeightTypes = {WeightType::W13Packed, WeightType::W13Scales,
                                                           WeightType::W2Packed, WeightType::W2Scales};

// "w13_packed", ... or ValueError "Unknown weight_type: ...".
WeightType parse_weight_type(std::string_view name);

std::span<const uint8_t> expert_bytes(const UnifiedExpertWeights& e, WeightType t);

// The layer's routed Marlin experts: RuntimeError "GPU weights not available"
// without any, a fault for a layer outside the list.
const std::vector<UnifiedExpertWeights>& marlin_layer(const WeightStore& s, size_t layer);
// The layer's shared Marlin expert: RuntimeError "No shared experts" without any.
const UnifiedExpertWeights& marlin_shared_expert(const WeightStore& s, size_t layer);

// Experts [start, end) of one type; defaults 0 and E. A bad range is a fault.
std::vector<uint8_t> export_range(const WeightStore& s, size_t layer, WeightType t, std::optional<size_t> start,
                                  std::optional<size_t> end);
// The listed experts of one type, in list order.
std::vector<uint8_t> export_batch(const WeightStore& s, size_t layer, std::span<const size_t> ids, WeightType t);
// The shared expert's four buffers.
std::array<std::vector<uint8_t>, 4> export_shared(const WeightStore& s, size_t layer);

// Which wording a failed capacity check uses.
enum class CapacityWording { AllInto, RangeInto, Pinned, Shared };

// Experts to copy and their per-type sizes, checked against the destinations.
struct WritePlan {
  std::vector<const UnifiedExpertWeights*> experts;
  std::array<size_t, 4> sizes{};  // bytes per expert and type
};

// Routed experts [start, end) with ValueError "Invalid range ..." when start >= end or end > E
// (`whole_layer` skips the range check), then the capacity checks in type order.
WritePlan plan_routed_write(const WeightStore& s, size_t layer, size_t start, size_t end, bool whole_layer,
                            const std::array<size_t, 4>& capacities, CapacityWording wording);
// The shared expert, n = 1.
WritePlan plan_shared_write(const WeightStore& s, size_t layer, const std::array<size_t, 4>& capacities);

// Expert j's buffer of type t to byte j * size(t) of dests[t]. Touches nothing else;
// safe without the host lock.
void execute_write(const WritePlan& plan, const std::array<uint8_t*, 4>& dests);

}  // namespace zelmor
