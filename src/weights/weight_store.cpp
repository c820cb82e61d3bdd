// WeightStore operations other than loading: NUMA migration of row-major experts.
#include "weights/weight_store.hpp"

#include <chrono>

#include "common/log.hpp"
#include "numa/topology.hpp"

namespace zelmor {
namespace {

struct Buffer {
  const void* ptr;
  size_t bytes;
};

// Packed data in its own units (4-byte words for INT4, bytes for INT8), then scales.
void add_buffers(const QuantWeight& q, std::vector<Buffer>& out) {
  // INT4 packed data is held as 32-bit words, so its byte length is the count times 4; INT8 packed
  // data is already counted in bytes. Scales are 16-bit in both cases.
  if (q.is_int4()) {
    const auto& v = q.as_int4();
    out.push_back({v.packed.data(), v.packed.size() * sizeof(uint32_t)});
    out.push_back({v.scales.data(), v.scales.size() * sizeof(uint16_t)});
  } else {
    const auto& v = q.as_int8();
    out.push_back({v.packed.data(), v.packed.size()});
    out.push_back({v.scales.data(), v.scales.size() * sizeof(uint16_t)});
  }
}

}  // namespace

// Returns the number of experts whose every non-empty buffer was moved. An expert with no entry in
// expert_node counts as failed. So does one where any buffer fails, which stops its remaining
// buffers, while buffers already moved stay moved.
size_t WeightStore::migrate_numa(const std::vector<std::vector<ExpertWeights>>& experts,
                                 const std::vector<std::vector<size_t>>& expert_node, const NumaSys& sys) {
  const auto t0 = std::chrono::steady_clock::now();
  size_t migrated = 0, failed = 0;
  for (size_t l = 0; l < experts.size(); ++l) {
    for (size_t e = 0; e < experts[l].size(); ++e) {
      if (l >= expert_node.size() || e >= expert_node[l].size()) {
        ++failed;
        continue;
      }
      const ExpertWeights& x = experts[l][e];
      std::vector<Buffer> buffers;
      add_buffers(x.gate, buffers);
      add_buffers(x.up, buffers);
      add_buffers(x.down, buffers);
      bool ok = true;
      for (const Buffer& b : buffers) {
        // Empty buffers are skipped and never passed to migrate_to_node.
        if (b.bytes == 0) continue;
        if (!migrate_to_node(reinterpret_cast<uintptr_t>(b.ptr), b.bytes, expert_node[l][e], sys)) {
          ok = false;
          break;
        }
      }
      ok ? ++migrated : ++failed;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ZLOG(Weights, info, "NUMA migration: {} experts migrated, {} failed, in {:.1f}s", migrated, failed, secs);
  return migrated;
}

}  // namespace zelmor
