// Memory placement: binding a range to one node, interleaving a thread's
// later allocations over all nodes.
#include <numaif.h>

#include <cstring>

#include "common/log.hpp"
#include "numa/topology.hpp"

namespace zelmor {

bool migrate_to_node(uintptr_t addr, size_t len, size_t node, const NumaSys& sys) {
  // Node masks are one 64-bit word.
  if (sys.available() < 0 || node > 63) return false;
  const uintptr_t page = static_cast<uintptr_t>(sys.page_size());
  const uintptr_t start = addr - addr % page;
  const unsigned long length = addr + len - start;  // only the start is page-aligned
  int err = 0;
  if (sys.mbind(start, length, MPOL_BIND, uint64_t{1} << node, 64, MPOL_MF_MOVE, &err) != 0) {
    ZLOG(Numa, debug, "mbind to node {} failed: {}", node, std::strerror(err));
    return false;
  }
  return true;
}

bool set_interleave_all(size_t node_count, const NumaSys& sys) {
  if (sys.available() < 0) return false;
  const uint64_t mask = node_count >= 64 ? ~uint64_t{0} : (uint64_t{1} << node_count) - 1;
  int err = 0;
  if (sys.set_mempolicy(MPOL_INTERLEAVE, mask, node_count + 1, &err) != 0) {
    ZLOG(Numa, warn, "set_mempolicy(INTERLEAVE) failed: {}", std::strerror(err));
    return false;
  }
  return true;
}

}  // namespace zelmor
