// Node topology detection: CPUs per node from libnuma, free memory per node
// from the node's meminfo pseudo-file.
#include "numa/topology.hpp"

#include <fmt/format.h>

#include <cctype>
#include <string_view>

#include "common/log.hpp"
#include "common/text_parse.hpp"

namespace zelmor {
namespace {

// Splits on any run of whitespace, so leading, trailing and repeated spaces yield no empty tokens,
// e.g. "  a  b " gives "a" and "b".
std::vector<std::string_view> split_ws(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t b = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

// Lines look like "Node 0 MemFree:  123456 kB"; the first qualifying line that parses wins.
uint64_t read_node_free_bytes(const NumaSys& sys, size_t node) {
  auto text = sys.read_file(fmt::format("/sys/devices/system/node/node{}/meminfo", node));
  if (!text) return 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Both MemFree and MemAvailable lines qualify, so whichever appears first in the file is used.
    if (line.find("MemFree:") == std::string_view::npos && line.find("MemAvailable:") == std::string_view::npos) continue;
    auto tokens = split_ws(line);
    // The count is the fourth token: "Node", the node number, the key, then the value in kB.
    if (tokens.size() < 4) continue;
    auto kb = parse_unsigned(tokens[3]);
    // Values that would overflow when multiplied by 1024 are skipped, as are non-numeric ones; an
    // unreadable file, or no line that parses, gives 0.
    if (!kb || *kb > UINT64_MAX / 1024) continue;
    return *kb * 1024;
  }
  return 0;
}

}  // namespace

NumaTopology NumaTopology::detect(const NumaSys& sys) {
  NumaTopology topo;
  // Without libnuma the whole machine becomes node 0 holding CPUs 0..online-1, with free memory 0
  // (unknown); a negative online count leaves the list empty.
  if (sys.available() < 0) {
    ZLOG(Numa, info, "NUMA: libnuma not available, using single-node fallback");
    long n = sys.online_cpus();
    topo.num_nodes = 1;
    topo.node_cpus.assign(1, {});
    for (long c = 0; c < n; ++c) topo.node_cpus[0].push_back(static_cast<size_t>(c));
    topo.node_free_bytes.assign(1, 0);
    return topo;
  }
  int max_node = sys.max_node();
  // A negative max node counts as one node; otherwise nodes 0..max_node are all given slots, so
  // gaps in node numbering get empty lists.
  topo.num_nodes = max_node < 0 ? 1 : static_cast<size_t>(max_node) + 1;
  int cpus = sys.num_configured_cpus();
  topo.node_cpus.assign(topo.num_nodes, {});
  for (int c = 0; c < cpus; ++c) {
    int node = sys.node_of_cpu(c);
    // CPUs whose node is unknown or beyond the counted range go into no list; scanning c upward
    // keeps every list ascending.
    if (node >= 0 && static_cast<size_t>(node) < topo.num_nodes) topo.node_cpus[node].push_back(static_cast<size_t>(c));
  }
  topo.node_free_bytes.assign(topo.num_nodes, 0);
  for (size_t n = 0; n < topo.num_nodes; ++n) topo.node_free_bytes[n] = read_node_free_bytes(sys, n);

  ZLOG(Numa, info, "NUMA: {} nodes, {} total CPUs", topo.num_nodes, cpus < 0 ? 0 : cpus);
  for (size_t n = 0; n < topo.num_nodes; ++n) {
    ZLOG(Numa, info, "  Node {}: {} CPUs, {:.1f} GB free", n, topo.node_cpus[n].size(),
         static_cast<double>(topo.node_free_bytes[n]) / 1e9);
  }
  return topo;
}

}  // namespace zelmor
