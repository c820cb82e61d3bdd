// Anonymous memory for long-lived buffers that kernels stream, carved from
// 2 MiB-aligned mappings advised for transparent huge pages. With THP in its
// common "madvise" mode, plain heap buffers stay on 4 KiB pages, and every
// 4 KiB boundary costs a TLB entry and stops the hardware prefetchers.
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

  // Mappings of `chunk_bytes` (rounded up to whole huge pages), larger for a
  // larger block.
  explicit HugePageArena(size_t chunk_bytes = size_t{256} << 20);
  HugePageArena(const HugePageArena&) = delete;
  HugePageArena& operator=(const HugePageArena&) = delete;

  struct Block {
    std::shared_ptr<const void> keep;  // the mapping stays while any block of it is held
    uint8_t* data = nullptr;           // kAlign-aligned, zero-filled
  };
  // `bytes` of fresh memory; safe from any thread. Throws std::bad_alloc
  // when the system refuses the mapping.
  Block allocate(size_t bytes);

 private:
  struct Chunk;
  const size_t chunk_bytes_;
  std::mutex mu_;
  std::shared_ptr<Chunk> current_;
  size_t used_ = 0;
};

}  // namespace zelmor
