// libnuma and system calls behind the NumaSys seam.
#include "numa/numa_sys.hpp"

#include <numa.h>
#include <numaif.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zelmor {
namespace {

class RealNumaSys final : public NumaSys {
 public:
  int available() const override { return numa_available(); }
  int max_node() const override { return numa_max_node(); }
  int num_configured_cpus() const override { return numa_num_configured_cpus(); }
  int node_of_cpu(int cpu) const override {
    // Primes libnuma's per-node CPU masks first, because numa_node_of_cpu fills that cache lazily
    // and may be called from several threads.
    prime_libnuma_node_masks();
    return numa_node_of_cpu(cpu);
  }
  long online_cpus() const override { return sysconf(_SC_NPROCESSORS_ONLN); }
  long page_size() const override { return sysconf(_SC_PAGESIZE); }

  long mbind(uintptr_t start, unsigned long len, int mode, uint64_t mask, unsigned long maxnode, unsigned flags,
             int* err) const override {
    // The kernel call takes a pointer to an unsigned long mask, so the 64-bit mask is copied into
    // a local word; errno is read only on failure and only when err is non-null.
    unsigned long m = mask;
    long rc = ::mbind(reinterpret_cast<void*>(start), len, mode, &m, maxnode, flags);
    if (rc != 0 && err) *err = errno;
    return rc;
  }

  long set_mempolicy(int mode, uint64_t mask, unsigned long maxnode, int* err) const override {
    unsigned long m = mask;
    long rc = ::set_mempolicy(mode, &m, maxnode);
    if (rc != 0 && err) *err = errno;
    return rc;
  }

  int pin_current_thread(size_t cpu) const override {
    // 1024-bit set; CPU ids beyond it cannot be expressed, so such a thread stays unpinned.
    if (cpu >= 1024) return -1;
    // 128 bytes give 1024 bits; CPU c sets bit c%8 of byte c/8, e.g. CPU 13 sets bit 5 of byte 1.
    unsigned char set[128] = {};
    set[cpu / 8] = static_cast<unsigned char>(1u << (cpu % 8));
    return sched_setaffinity(0, sizeof(set), reinterpret_cast<cpu_set_t*>(set));
  }

  std::optional<std::string> read_file(const std::string& path) const override {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream ss;
    ss << f.rdbuf();
    // A stream failure during the read yields nothing rather than partial contents.
    if (f.bad()) return std::nullopt;
    return ss.str();
  }
};

}  // namespace

void prime_libnuma_node_masks() {
  // Function-local static: later callers wait until the first has filled the cache.
  static const bool primed = [] {
    // When NUMA is off, the lambda returns false without touching libnuma; the static still
    // records that attempt, so priming is never retried.
    if (numa_available() < 0) return false;
    bitmask* cpus = numa_allocate_cpumask();
    if (!cpus) return false;
    // Only nodes present in numa_all_nodes_ptr are queried; the mask written into cpus is thrown
    // away, since the call is made only to fill libnuma's cache.
    for (int n = 0; n <= numa_max_node(); ++n)
      if (numa_bitmask_isbitset(numa_all_nodes_ptr, static_cast<unsigned>(n))) numa_node_to_cpus(n, cpus);
    numa_bitmask_free(cpus);
    return true;
  }();
  (void)primed;
}

const NumaSys& real_numa_sys() {
  // One instance, created on first call and shared by every caller for the rest of the process.
  static const RealNumaSys sys;
  return sys;
}

}  // namespace zelmor
