// File plumbing shared by the expert caches: a 4 MiB buffered writer over an
// owned descriptor, a temporary file that removes itself unless committed by
// rename, directory creation, and little-endian header fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/fault.hpp"
#include "common/mapped_file.hpp"
#include "weights/expert_weights.hpp"

namespace zelmor {

// The result of loading a range of layers from a cache.
struct LoadedExperts {
  std::vector<std::vector<UnifiedExpertWeights>> experts;  // [count][E]
  std::vector<UnifiedExpertWeights> shared;                 // [count], empty without shared blocks
  std::vector<std::vector<uint16_t>> shared_gates;          // [count][H] bf16, empty unless gated
  uint8_t w13_bits = 4, w2_bits = 4;                         // widths of the file's CPU experts
};

// Applied to each routed CPU expert while it is loaded, reading the mapped
// bytes (e.g. the kernels' tiled repack); arguments: the record, its index in
// the loaded range of layers, its expert id.
using ExpertFinish = std::function<void(UnifiedExpertWeights&, size_t, size_t)>;

// Bytes of the shared-gate section that ends a cache of a gated shared
// expert: one H-value bf16 vector per layer. H and layers are below 2^31.
inline uint64_t shared_gate_section_bytes(uint64_t hidden, uint64_t layers) { return hidden * 2 * layers; }

// Creates `dir` and its missing ancestors (mode 0777 before umask).
// The error is the operating system's text.
Result<void> create_directories(const std::string& dir);

// The directory part of a path ("." when there is none).
std::string parent_dir(const std::string& path);

// Text of errno.
std::string errno_text(int err);

class CacheFileWriter {
 public:
  static constexpr size_t kBufferBytes = size_t{4} << 20;

  // Creates or truncates `path` for writing (mode 0666 before umask) and
  // holds an advisory lock on it until the writer is destroyed. The error is
  // the OS text.
  static Result<CacheFileWriter> create(const std::string& path);

  CacheFileWriter(CacheFileWriter&& o) noexcept;
  CacheFileWriter& operator=(CacheFileWriter&& o) noexcept;
  CacheFileWriter(const CacheFileWriter&) = delete;
  CacheFileWriter& operator=(const CacheFileWriter&) = delete;
  ~CacheFileWriter();

  // Errors carry the operating system's text only; callers add their wording.
  Result<void> write(const void* data, size_t len);
  Result<void> flush();
  // Flushes and starts the disk write of everything written so far without
  // waiting for it, so the sync in close() has little left. Only a hint:
  // write errors still surface in close().
  Result<void> start_writeback();
  // Flushes and syncs to disk; the error names the failing step's OS text.
  // The descriptor, and with it the lock, stays until destruction: a
  // temporary renamed after this must still look owned to a cleaner.
  Result<void> finish();
  uint64_t bytes_written() const { return written_; }

 private:
  CacheFileWriter() = default;
  Result<void> write_all(const uint8_t* p, size_t n);

  int fd_ = -1;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  uint64_t written_ = 0;
  uint64_t writeback_from_ = 0;  // start of the range not yet handed to the disk
};

// write_vec_u32 / write_vec_u16: one buffer's raw little-endian bytes.
// Errors: "Write u32 error: {}" / "Write u16 error: {}".
Result<void> write_vec_u32(CacheFileWriter& w, std::span<const uint32_t> v);
Result<void> write_vec_u16(CacheFileWriter& w, std::span<const uint16_t> v);

// fsync of a directory, so a rename inside it survives a power cut.
Result<void> sync_directory(const std::string& dir);

// A file being built under a temporary name: removed on destruction unless
// `commit` renamed it into place, so a failed build leaves nothing behind.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  // rename(temp, final), replacing an older file, with the directory synced
  // before and after; the error is the OS text.
  Result<void> commit(const std::string& final_path);

 private:
  std::string path_;
  bool committed_ = false;
};

// The same buffers as read-only views into `map` (each holds the mapping
// alive); the caller has checked the range.
UnifiedExpertWeights view_expert_buffers(const std::shared_ptr<const MappedFile>& map, size_t& cursor,
                                         const ExpertByteSizes& s, size_t hidden, size_t inter, size_t group_size,
                                         uint32_t num_bits);

// Makes a CPU expert read through views of a mapping own its buffers: a
// routed one goes through `finish` first (layer index k, expert e), which may
// replace them by its own copies; whatever still views the file is copied.
void own_cpu_expert(UnifiedExpertWeights& x, bool routed, const ExpertFinish& finish, size_t k, size_t e);

inline void put_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void put_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint32_t get_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t get_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// a*b+c style size arithmetic over outside values: none on overflow.
inline bool mul_ok(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
inline bool add_ok(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace zelmor
