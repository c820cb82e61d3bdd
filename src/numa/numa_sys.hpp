// The seam between NUMA placement and the machine: libnuma, the memory-policy
// system calls, thread affinity and the node pseudo-files. Tests substitute a
// fake two-node machine; everything else uses `real_numa_sys()`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zelmor {

class NumaSys {
 public:
  virtual ~NumaSys() = default;
  virtual int available() const = 0;           // numa_available: negative when NUMA is off
  virtual int max_node() const = 0;            // numa_max_node
  virtual int num_configured_cpus() const = 0; // numa_num_configured_cpus
  virtual int node_of_cpu(int cpu) const = 0;  // numa_node_of_cpu: negative when unknown
  virtual long online_cpus() const = 0;        // sysconf(_SC_NPROCESSORS_ONLN)
  virtual long page_size() const = 0;          // sysconf(_SC_PAGESIZE)
  // mbind / set_mempolicy: 0 on success, else -1 with the error number in *err.
  virtual long mbind(uintptr_t start, unsigned long len, int mode, uint64_t mask, unsigned long maxnode,
                     unsigned flags, int* err) const = 0;
  virtual long set_mempolicy(int mode, uint64_t mask, unsigned long maxnode, int* err) const = 0;
  // Pins the calling thread to one CPU (sched_setaffinity with a 128-byte set).
  virtual int pin_current_thread(size_t cpu) const = 0;
  // Whole contents of a pseudo-file, or nothing when unreadable.
  virtual std::optional<std::string> read_file(const std::string& path) const = 0;
};

// The machine this process runs on.
const NumaSys& real_numa_sys();

// libnuma caches each node's CPU mask on first use without a lock; two
// threads filling the same node at once leak one mask. Call before any
// libnuma node query that may run on several threads (fills every node once).
void prime_libnuma_node_masks();

}  // namespace zelmor
