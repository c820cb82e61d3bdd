// Anonymous memory for long-lived buffers that kernels stream, carved from
// 2 MiB-aligned mappings advised for transparent huge pages (or, where fresh
// huge pages are slow to come by, against them). With THP in its common "madvise"
// mode, plain heap buffers stay on 4 KiB pages, and every 4 KiB boundary costs a
// TLB entry and stops the hardware prefetchers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zelmor {

class HugePageArena {
 public:
  static constexpr size_t kHugePage = size_t{2} << 20;
  static constexpr size_t kAlign = 64;

  enum class Pages { Huge, Small };

  // Mappings of `chunk_bytes` (rounded up to whole huge pages), larger for a
  // larger block. Small pages: the mappings are advised against huge pages,
  // for machines where fresh huge pages are slow to come by (a balloon that
  // hands free huge pages back to the host makes every first touch a fault
  // into the hypervisor).
  explicit HugePageArena(size_t chunk_bytes = size_t{256} << 20, Pages pages = Pages::Huge);
  HugePageArena(const HugePageArena&) = delete;
  HugePageArena& operator=(const HugePageArena&) = delete;

  struct Block {
    std::shared_ptr<const void> keep;  // the mapping stays while any block of it is held
    uint8_t* data = nullptr;           // kAlign-aligned, zero-filled
  };
  // `bytes` of fresh memory; safe from any thread. Throws std::bad_alloc
  // when the system refuses the mapping.
  Block allocate(size_t bytes);

  // ZELMOR_WEIGHT_PAGES: "huge" or "small" (the default; anything else is
  // reported as a warning and taken as it). Small pages start faster where
  // fresh huge pages are slow to come by (measured on a VM: 2 GB of experts
  // placed at 1.3-1.5 CPU-s on small pages, 2.1-3.3 on huge pages), huge
  // pages decode about 2% faster once placed. A short probe does not tell
  // the two machines apart: the first few huge pages come fast on both.
  static Pages pages_from_env();

 private:
  struct Chunk;
  const size_t chunk_bytes_;
  const Pages pages_;
  std::mutex mu_;
  std::shared_ptr<Chunk> current_;
  size_t used_ = 0;
};

}  // namespace zelmor
