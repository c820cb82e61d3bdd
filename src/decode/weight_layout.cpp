// The two one-time reorganisations of the stored decode weights: the tiled
// repack and the consolidation into two huge-page mapped regions.
#include <numaif.h>
#include <sys/mman.h>

#include <chrono>
#include <cstring>

#include "common/fault.hpp"
#include "common/huge_page_arena.hpp"
#include "common/log.hpp"
#include "decode/decode_mlp.hpp"
#include "decode/decode_store.hpp"
#include "kernel/tiled_repack.hpp"
#include "numa/topology.hpp"

namespace zelmor {

// Weights that are already tiled are skipped. A second call therefore repacks nothing and returns
// 0. Any num_bits other than 4 takes the int8 path.
size_t repack_decode_weights_tiled(DecodeStore& s) {
  size_t count = 0;
  for (auto& w : s.weights) {
    if (w.tiled) continue;
    // New heap buffers replace the old ones; a consolidated weight's old
    // buffers are views and are only dropped, never freed.
    std::vector<uint32_t> packed = w.num_bits == 4 ? repack_tiled_int4_packed(w.packed.span(), w.cols, w.rows)
                                                   : repack_tiled_int8_packed(w.packed.span(), w.cols, w.rows);
    // The scale grid is cols / group_size groups per row. For example, cols 4096 with group 128
    // gives 32 groups for each of the rows.
    std::vector<uint16_t> scales = repack_tiled_scales(w.scales.span(), w.cols / w.group_size, w.rows);
    w.packed.assign(std::move(packed));
    w.scales.assign(std::move(scales));
    w.tiled = true;
    ++count;
  }
  return count;
}

void repack_to_tiled(DecodeStore& s) {
  const auto t0 = std::chrono::steady_clock::now();
  const size_t weights = repack_decode_weights_tiled(s);
  // Borrowed experts are repacked in the same timed pass, so the log reports both counts.
  const size_t experts = repack_borrowed_experts_tiled(s);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ZLOG(Decode, info, "Repacked to tiled layout: {} weights + {} experts in {:.1f}s", weights, experts, secs);
}

namespace {

// On failure the region has a null address and zero length. Callers test addr(), and the
// destructor then skips munmap.
MappedRegion map_anonymous(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return MappedRegion(p == MAP_FAILED ? nullptr : p, p == MAP_FAILED ? 0 : bytes);
}

// This undoes the interleave policy so that later allocations by this thread are not spread across
// nodes.
void restore_default_policy() {
  if (set_mempolicy(MPOL_DEFAULT, nullptr, 0) != 0)
    ZLOG(Decode, warn, "set_mempolicy(MPOL_DEFAULT) failed: {}", std::strerror(errno));
}

}  // namespace

// This may run only once per store. The totals count 4 bytes per packed word and 2 per scale. For
// example, a weight with 1000 words and 64 scales adds 4000 and 128 bytes.
void consolidate_weights_mmap(DecodeStore& s) {
  if (s.weights.empty()) return;
  if (!s.mmap_regions.empty()) throw runtime_error("Weights already consolidated into mmap");
  size_t packed_total = 0, scales_total = 0;
  for (const auto& w : s.weights) {
    packed_total += 4 * w.packed.size();
    scales_total += 2 * w.scales.size();
  }
  if (packed_total == 0) return;
  ZLOG(Decode, info, "Consolidating {} weights into contiguous mmap: {:.1f} MB packed + {:.1f} MB scales",
       s.weights.size(), packed_total / 1e6, scales_total / 1e6);
  const auto t0 = std::chrono::steady_clock::now();

  const NumaTopology topo = NumaTopology::detect();
  // Interleave is attempted only with two or more nodes, and it is recorded only if setting it
  // succeeded. It is set before mapping, so the pages faulted in by the copies below are spread
  // across nodes.
  const bool interleaved = topo.num_nodes >= 2 && set_interleave_all(topo.num_nodes);

  MappedRegion packed = map_anonymous(packed_total);
  if (!packed.addr()) {
    if (interleaved) restore_default_policy();
    throw runtime_error("mmap failed for packed weight consolidation");
  }
  // A weight set whose scales are all empty still gets a valid (one-byte) region.
  MappedRegion scales = map_anonymous(scales_total == 0 ? 1 : scales_total);
  if (!scales.addr()) {
    // The packed mapping is unmapped now, and the policy is restored before throwing, as on the
    // first failure path.
    packed = MappedRegion(nullptr, 0);
    if (interleaved) restore_default_policy();
    throw runtime_error("mmap failed for scales consolidation");
  }
  // Huge pages are advised only when the environment selects them. The advice comes before the
  // copies so the first-touch faults can use that page size.
  const int advice = HugePageArena::pages_from_env() == HugePageArena::Pages::Huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE;
  madvise(packed.addr(), packed.size(), advice);
  madvise(scales.addr(), scales.size(), advice);

  auto* pbase = static_cast<uint8_t*>(packed.addr());
  auto* sbase = static_cast<uint8_t*>(scales.addr());
  size_t poff = 0, soff = 0;
  // Weights are laid out back to back in store order. Each make_view then frees the heap copy, and
  // from then on the weight reads from the region.
  for (auto& w : s.weights) {
    const auto ps = w.packed.span();
    const auto ss = w.scales.span();
    std::memcpy(pbase + poff, ps.data(), ps.size_bytes());
    std::memcpy(sbase + soff, ss.data(), ss.size_bytes());
    w.packed.make_view(reinterpret_cast<const uint32_t*>(pbase + poff), ps.size());
    w.scales.make_view(reinterpret_cast<const uint16_t*>(sbase + soff), ss.size());
    poff += ps.size_bytes();
    soff += ss.size_bytes();
  }
  ZELMOR_ASSERT(poff == packed_total && soff == scales_total);

  // The default policy is restored only after the copies, because the copies are what faulted the
  // pages in under interleave.
  if (interleaved) {
    restore_default_policy();
    ZLOG(Decode, info, "NUMA: interleaved weight consolidation across {} nodes", topo.num_nodes);
  }
  // The store takes ownership of both regions, keeping the views valid. The moved-from locals are
  // left empty, so their destructors unmap nothing.
  s.mmap_regions.push_back(std::move(packed));
  s.mmap_regions.push_back(std::move(scales));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ZLOG(Decode, info, "Consolidated weights into mmap ({} pages) in {:.1f}ms",
       advice == MADV_HUGEPAGE ? "huge" : "small", ms);
}

}  // namespace zelmor
