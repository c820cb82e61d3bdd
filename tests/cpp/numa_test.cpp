// NUMA placement over a fake machine: topology records, round-robin pinning,
// mbind and set_mempolicy arguments, expert grouping.
#include <gtest/gtest.h>
#include <numaif.h>

#include <map>

#include "log_capture.hpp"
#include "numa/topology.hpp"
#include "numa/worker_pool.hpp"

namespace zelmor {
namespace {

using testing::LogCapture;

// A machine described by tables; records the memory-policy calls it receives.
struct FakeNuma final : NumaSys {
  // -1 stands for libnuma being unavailable, and detection then falls back to a single node.
  int avail = 0;
  // Node ids run 0..max_node_id, so 1 means two nodes.
  int max_node_id = 1;
  std::vector<int> cpu_node;  // node of each CPU, -1 unknown
  // Maps a path to its contents; read_file returns nullopt for any other path.
  std::map<std::string, std::string> files;
  // Mutable because the overrides are const. Each call is appended with its arguments in call
  // order.
  mutable std::vector<std::tuple<uintptr_t, unsigned long, int, uint64_t, unsigned long, unsigned>> mbinds;
  mutable std::vector<std::tuple<int, uint64_t, unsigned long>> policies;
  // When nonzero, mbind and set_mempolicy store it in *err and return -1.
  int fail_errno = 0;

  int available() const override { return avail; }
  int max_node() const override { return max_node_id; }
  int num_configured_cpus() const override { return static_cast<int>(cpu_node.size()); }
  int node_of_cpu(int c) const override { return cpu_node.at(c); }
  // When libnuma is unavailable, the fallback node lists CPUs 0..7 from this count, since cpu_node
  // is empty there.
  long online_cpus() const override { return 8; }
  long page_size() const override { return 4096; }
  long mbind(uintptr_t s, unsigned long l, int m, uint64_t mask, unsigned long maxnode, unsigned f, int* err) const override {
    mbinds.emplace_back(s, l, m, mask, maxnode, f);
    if (fail_errno) *err = fail_errno;
    return fail_errno ? -1 : 0;
  }
  long set_mempolicy(int m, uint64_t mask, unsigned long maxnode, int* err) const override {
    policies.emplace_back(m, mask, maxnode);
    if (fail_errno) *err = fail_errno;
    return fail_errno ? -1 : 0;
  }
  int pin_current_thread(size_t) const override { return 0; }
  std::optional<std::string> read_file(const std::string& p) const override {
    auto it = files.find(p);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
};

// Node 0's meminfo has MemTotal before MemFree. Node 1's has a non-numeric MemFree, then a
// MemAvailable with a plus sign, then MemFree 7 kB. Detection is expected to give 1000000 kB for
// node 1, so the later 7 kB line is never used.
FakeNuma two_nodes() {
  FakeNuma f;
  f.cpu_node = {0, 0, 0, 0, 1, 1, 1, 1};
  f.files["/sys/devices/system/node/node0/meminfo"] = "Node 0 MemTotal: 100 kB\nNode 0 MemFree: 2000000 kB\n";
  f.files["/sys/devices/system/node/node1/meminfo"] =
      "Node 1 MemFree: lots kB\nNode 1 MemAvailable: +1000000 kB\nNode 1 MemFree: 7 kB\n";
  return f;
}

TEST(Numa, FallbackWithoutLibnuma) {
  FakeNuma f;
  f.avail = -1;
  LogCapture cap;
  auto t = NumaTopology::detect(f);
  EXPECT_EQ(t.num_nodes, 1u);
  EXPECT_EQ(t.node_cpus, (std::vector<std::vector<size_t>>{{0, 1, 2, 3, 4, 5, 6, 7}}));
  EXPECT_EQ(t.node_free_bytes, std::vector<uint64_t>{0});
  EXPECT_EQ(cap.lines(), std::vector<std::string>{"info zelmor::numa NUMA: libnuma not available, using single-node fallback"});
  // In the fallback, both calls return false without reaching mbind or set_mempolicy.
  EXPECT_FALSE(migrate_to_node(4096, 10, 0, f));
  EXPECT_FALSE(set_interleave_all(2, f));
  EXPECT_TRUE(f.mbinds.empty() && f.policies.empty());
}

TEST(Numa, DetectTwoNodesAndEmptyThird) {
  FakeNuma f = two_nodes();
  f.max_node_id = 2;            // node 2: no CPUs, no meminfo
  f.cpu_node.push_back(-1);     // an unknown CPU is skipped
  f.cpu_node.push_back(7);      // beyond the node range: skipped
  LogCapture cap;
  auto t = NumaTopology::detect(f);
  ASSERT_EQ(t.num_nodes, 3u);
  EXPECT_EQ(t.node_cpus[0], (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(t.node_cpus[1], (std::vector<size_t>{4, 5, 6, 7}));
  EXPECT_TRUE(t.node_cpus[2].empty());
  // Node 1: a non-numeric first qualifying line falls through to the next.
  EXPECT_EQ(t.node_free_bytes, (std::vector<uint64_t>{2000000ull * 1024, 1000000ull * 1024, 0}));
  // The total counts all 10 configured CPUs, including the two that were skipped.
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                             "info zelmor::numa NUMA: 3 nodes, 10 total CPUs",
                             "info zelmor::numa   Node 0: 4 CPUs, 2.0 GB free",
                             "info zelmor::numa   Node 1: 4 CPUs, 1.0 GB free",
                             "info zelmor::numa   Node 2: 0 CPUs, 0.0 GB free",
                         }));
}

TEST(Numa, RoundRobinPinning) {
  FakeNuma f = two_nodes();
  auto t = NumaTopology::detect(f);
  std::vector<std::optional<size_t>> got;
  // Thread i goes to node i % 2 and takes CPU (i / 2) modulo that node's CPU count, so thread 8
  // lands on node 0's first CPU again.
  for (size_t i = 0; i < 10; ++i) got.push_back(pinned_cpu_for_thread(t, i));
  // Threads alternate nodes; node 0 wraps after its 4 CPUs.
  std::vector<std::optional<size_t>> want = {0, 4, 1, 5, 2, 6, 3, 7, 0, 4};
  EXPECT_EQ(got, want);
  // Adds a third node with no CPUs. Thread 2 maps to node 2 % 3 = 2.
  t.node_cpus.push_back({});
  t.num_nodes = 3;
  EXPECT_EQ(pinned_cpu_for_thread(t, 2), std::nullopt);  // node without CPUs: unpinned
}

TEST(Numa, PoolRecordsWhenPoolExists) {
  static FakeNuma f = two_nodes();  // the pool may keep the hook (and this machine) for the process
  pool::arena();                    // make sure a pool exists: the second build changes nothing
  const size_t before = pool::num_threads();
  LogCapture cap;
  // Six threads over two nodes gives three threads per node.
  auto topo = build_numa_thread_pool(6, f);
  EXPECT_EQ(topo.num_nodes, 2u);
  // The pool's thread count stays the same because a pool already exists.
  EXPECT_EQ(pool::num_threads(), before);
  EXPECT_TRUE(cap.contains("info zelmor::numa NUMA: 2 nodes, worker pool of 6 threads (pinned round-robin)"));
  EXPECT_TRUE(cap.contains("  Node 0: 3 threads, 4 CPUs available\n"));
  EXPECT_TRUE(cap.contains("  Node 1: 3 threads, 4 CPUs available\n"));
  cap.clear();
  // Only node 0 exists, so the threads are not pinned.
  FakeNuma one;
  one.max_node_id = 0;
  one.cpu_node = {0, 0};
  build_numa_thread_pool(3, one);
  EXPECT_TRUE(cap.contains("worker pool of 3 threads (no pinning)\n")) << cap.text();
}

TEST(Numa, MigrateAndInterleaveArguments) {
  FakeNuma f = two_nodes();
  // The start 0x10064 is rounded down to the 4096-byte page 0x10000, and the length grows by 100
  // to 110. Node 1 becomes mask bit 1 (value 2), with maxnode 64.
  EXPECT_TRUE(migrate_to_node(0x10000 + 100, 10, 1, f));
  ASSERT_EQ(f.mbinds.size(), 1u);
  EXPECT_EQ(f.mbinds[0], std::make_tuple(uintptr_t{0x10000}, 110ul, MPOL_BIND, uint64_t{2}, 64ul, unsigned{MPOL_MF_MOVE}));
  // Node 64 does not fit in the 64-bit mask, so the call fails before any system call.
  EXPECT_FALSE(migrate_to_node(0x10000, 10, 64, f));
  EXPECT_EQ(f.mbinds.size(), 1u);  // node 64: no system call

  EXPECT_TRUE(set_interleave_all(2, f));
  // Interleaving over two nodes uses mask 0b11 = 3 with maxnode 3.
  EXPECT_EQ(f.policies.back(), std::make_tuple(int{MPOL_INTERLEAVE}, uint64_t{3}, 3ul));

  // With the fake failing, mbind's failure is logged at debug and set_mempolicy's at warn, both
  // with the errno text.
  f.fail_errno = EINVAL;
  LogCapture cap;
  EXPECT_FALSE(migrate_to_node(0x10000, 4096, 0, f));
  EXPECT_FALSE(set_interleave_all(2, f));
  EXPECT_TRUE(cap.contains("debug zelmor::numa mbind to node 0 failed: Invalid argument"));
  EXPECT_TRUE(cap.contains("warn zelmor::numa set_mempolicy(INTERLEAVE) failed: Invalid argument"));
}

TEST(Numa, ExpertMapGrouping) {
  // With round_robin(3, 8, 2), expert_node[2] alternates between nodes 0 and 1 across eight
  // experts.
  auto map = NumaExpertMap::round_robin(3, 8, 2);
  EXPECT_EQ(map.expert_node[2], (std::vector<size_t>{0, 1, 0, 1, 0, 1, 0, 1}));
  // For the selected experts 5, 2 and 7, each node gets (position in the list, expert) pairs. Odd
  // experts go to node 1 as (0, 5) and (2, 7), and expert 2 goes to node 0 as (1, 2).
  auto g = map.group_by_node(1, {5, 2, 7});
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[1], (std::vector<std::pair<size_t, size_t>>{{0, 5}, {2, 7}}));
  EXPECT_EQ(g[0], (std::vector<std::pair<size_t, size_t>>{{1, 2}}));
  // A first argument of 3 with three rows, or expert 8 with eight experts, throws
  // std::out_of_range.
  EXPECT_THROW(map.group_by_node(3, {0}), std::out_of_range);
  EXPECT_THROW(map.group_by_node(0, {8}), std::out_of_range);
}

}  // namespace
}  // namespace zelmor
