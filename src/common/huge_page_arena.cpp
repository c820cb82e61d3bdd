#include "common/huge_page_arena.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/log.hpp"

namespace zelmor {
namespace {

size_t round_up(size_t v, size_t to) { return (v + to - 1) / to * to; }

#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;
#endif
constexpr uintptr_t kSmallPage = 4096;

}  // namespace

struct HugePageArena::Chunk {
  uint8_t* base = nullptr;
  size_t size = 0;

  Chunk(size_t bytes, Pages pages) : size(round_up(bytes, kHugePage)) {
    // One huge page more than needed, then trimmed to a 2 MiB-aligned start.
    const size_t over = size + kHugePage;
    void* p = ::mmap(nullptr, over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto raw = reinterpret_cast<uintptr_t>(p);
    const uintptr_t start = round_up(raw, kHugePage);
    if (start > raw) ::munmap(p, start - raw);
    if (const size_t tail = raw + over - (start + size)) ::munmap(reinterpret_cast<void*>(start + size), tail);
    base = reinterpret_cast<uint8_t*>(start);
    // Without THP the advice fails and the chunk keeps small pages.
    ::madvise(base, size, pages == Pages::Huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  }
  ~Chunk() { ::munmap(base, size); }
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
};

HugePageArena::HugePageArena(size_t chunk_bytes, Pages pages)
    : chunk_bytes_(round_up(chunk_bytes ? chunk_bytes : 1, kHugePage)), pages_(pages) {}

HugePageArena::Pages HugePageArena::pages_from_env() {
  const char* v = std::getenv("ZELMOR_WEIGHT_PAGES");
  if (v && std::strcmp(v, "huge") == 0) return Pages::Huge;
  if (v && *v && std::strcmp(v, "small") != 0)
    ZLOG(Moe, warn, "ZELMOR_WEIGHT_PAGES={} is neither huge nor small: using small pages", v);
  return Pages::Small;
}

HugePageArena::Block HugePageArena::allocate(size_t bytes) {
  const size_t need = round_up(bytes ? bytes : 1, kAlign);
  std::lock_guard lock(mu_);
  if (!current_ || current_->size - used_ < need) {
    current_ = std::make_shared<Chunk>(need > chunk_bytes_ ? need : chunk_bytes_, pages_);
    used_ = 0;
  }
  Block b{current_, current_->base + used_};
  used_ += need;
  // A block is written right after it is carved: its pages come in one call
  // rather than one trap each (a hint; older kernels refuse it). Pages of
  // the chunk that no block uses stay unbacked.
  const auto lo = reinterpret_cast<uintptr_t>(b.data) / kSmallPage * kSmallPage;
  const uintptr_t hi = round_up(reinterpret_cast<uintptr_t>(b.data) + need, kSmallPage);
  ::madvise(reinterpret_cast<void*>(lo), hi - lo, kPopulateWrite);
  return b;
}

}  // namespace zelmor
