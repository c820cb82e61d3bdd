/*
 * Stores the decode store's weights, norms and router gates, plus an opaque host part, as one
 * cache file, and finds, loads or discards that file for a model directory. Writing first plans
 * every item's 64-byte aligned offset into a table of u64 words. It then streams header, table and
 * data with zero padding to a temporary file, checksums the file as read back, and moves checksums
 * and file into place. Loading needs an empty store and checks header, key and every chunk
 * checksum. It then walks the table with bounds checks and copies each item out of the mapping;
 * the store changes only after all of it has passed.
 */
#include "decode/decode_store_cache.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/mapped_file.hpp"
#include "kernel/tiled_repack.hpp"
#include "weights/cache_checksum.hpp"
#include "weights/cache_file_io.hpp"
#include "weights/cache_file_lock.hpp"
#include "weights/cache_format.hpp"
#include "weights/cache_location.hpp"
#include "weights/cache_rebuild.hpp"
#include "weights/cache_source.hpp"
#include "weights/config_hash.hpp"

namespace zelmor {
namespace {

constexpr CacheKind kKind = CacheKind::DecodeWeights;
constexpr uint64_t kAlign = 64;
// Words per table entry, shared by writer and reader: five counts, eight per weight, two per norm,
// five per route, and two host offsets.
constexpr uint64_t kCountWords = 5, kWeightWords = 8, kNormWords = 2, kRouteWords = 5, kHostWords = 2;

// Rounds up to a multiple of 64: 130 becomes 192, 128 stays 128.
uint64_t align_up(uint64_t v) { return (v + kAlign - 1) / kAlign * kAlign; }

CacheHeader header_for(const DecodeCacheKey& key) {
  CacheHeader h;
  h.group_size = key.group_size;
  h.config_hash = key.config_hash;
  h.source_id = key.source_id;
  h.settings = key.settings;
  return h;
}

// Table size in bytes; for 2 weights, 3 norms and 1 route it is 8 * (5 + 16 + 6 + 5 + 2) = 272.
uint64_t table_bytes(uint64_t weights, uint64_t norms, uint64_t routes) {
  return 8 * (kCountWords + kWeightWords * weights + kNormWords * norms + kRouteWords * routes + kHostWords);
}

// Words of a stored weight of `cols` inputs and `rows` outputs.
uint64_t expected_packed_words(uint64_t bits, bool tiled, uint64_t cols, uint64_t rows) {
  // Untiled INT4 holds eight values per word: cols 4096 and rows 1024 give 512 * 1024 = 524288
  // words. INT8 holds four per word, rounded up. Tiled counts come from the tiled repack's own
  // formulas.
  if (tiled) return bits == 4 ? tiled_int4_words(cols, rows) : tiled_int8_words(cols, rows);
  return bits == 4 ? cols / 8 * rows : (cols * rows + 3) / 4;
}

uint64_t route_values(const RouteWeight& r) {
  return r.data.size() + (r.bias ? r.bias->size() : 0) + (r.e_score_corr ? r.e_score_corr->size() : 0);
}

// Chunks after the header, rounded up: header plus 64 MiB plus one byte gives two chunks.
size_t chunk_count(uint64_t file_size) {
  return static_cast<size_t>((file_size - kCacheHeaderBytes + kDecodeCacheChunk - 1) / kDecodeCacheChunk);
}

std::vector<uint64_t> chunk_checksums(const uint8_t* data, uint64_t file_size) {
  std::vector<uint64_t> sums(chunk_count(file_size));
  for (size_t i = 0; i < sums.size(); ++i) {
    const uint64_t off = kCacheHeaderBytes + i * kDecodeCacheChunk;
    // The last chunk may be short, so it is limited to the bytes that remain.
    sums[i] = bytes_checksum(data + off, std::min<uint64_t>(kDecodeCacheChunk, file_size - off));
  }
  return sums;
}

// Writes the item, then zeros until the running total reaches the next 64-byte boundary, the same
// rounding place() applies. For example, written 128 plus 20 bytes is 148, so 44 zeros bring it to
// 192. An empty item at an aligned total writes nothing.
Result<void> write_padded(CacheFileWriter& out, const void* data, uint64_t bytes, uint64_t& written) {
  if (bytes) {
    if (auto r = out.write(data, bytes); !r.ok()) return r;
  }
  written += bytes;
  static const uint8_t zeros[kAlign] = {};
  const uint64_t pad = align_up(written) - written;
  if (pad) {
    if (auto r = out.write(zeros, pad); !r.ok()) return r;
  }
  written += pad;
  return {};
}

}  // namespace

Result<void> write_decode_store_cache(const DecodeStore& s, const std::string& path, const std::string& temp_path,
                                      const DecodeCacheKey& key, std::string_view host_text,
                                      std::span<const uint8_t> host_data) {
  const uint64_t nw = s.weights.size(), nn = s.norm_weights.size(), nr = s.route_weights.size();
  // The table is padded by write_padded to this same boundary, so the first item lands here.
  const uint64_t data_start = align_up(kCacheHeaderBytes + table_bytes(nw, nn, nr));

  // Offsets first: the table precedes the data it points to.
  std::vector<uint64_t> table;
  table.reserve(table_bytes(nw, nn, nr) / 8);
  table.insert(table.end(), {nw, nn, nr, host_text.size(), host_data.size()});
  uint64_t cursor = data_start;
  // Hands out offsets in exactly the order the write loops below emit items, so each recorded
  // offset is where its bytes land.
  auto place = [&](uint64_t bytes) {
    const uint64_t at = cursor;
    cursor = align_up(cursor + bytes);
    return at;
  };
  for (const auto& w : s.weights) {
    // Only the packed offset goes into the table; the loader finds the scales at align_up(off +
    // packed * 4), just as the second place() computes.
    const uint64_t at = place(w.packed.size() * 4);
    place(w.scales.size() * 2);
    table.insert(table.end(), {w.rows, w.cols, w.group_size, w.num_bits, w.tiled ? 1u : 0u, w.packed.size(),
                               w.scales.size(), at});
  }
  for (const auto& n : s.norm_weights) table.insert(table.end(), {n.size(), place(n.size() * 4)});
  // A route is stored as one run: gate, then bias, then correction; the two lengths let the loader
  // split it again.
  for (const auto& r : s.route_weights)
    table.insert(table.end(), {r.num_experts, r.hidden_dim, r.bias ? r.bias->size() : 0,
                               r.e_score_corr ? r.e_score_corr->size() : 0, place(route_values(r) * 4)});
  const uint64_t text_at = place(host_text.size());
  table.insert(table.end(), {text_at, place(host_data.size())});

  {
    // Everything is written under temp_path; only the commit at the end puts a file at path.
    TempFile temp(temp_path);
    auto out = CacheFileWriter::create(temp_path);
    if (!out.ok()) return make_error("cannot create {}: {}", temp_path, out.error());
    auto fail_write = [&](const auto& r) { return make_error("cannot write {}: {}", temp_path, r.error()); };
    // The header carries the kind and the key, which loading compares before trusting anything
    // else.
    const auto header = encode_cache_header(kKind, header_for(key));
    uint64_t written = 0;
    if (auto r = out->write(header.data(), header.size()); !r.ok()) return fail_write(r);
    written += header.size();
    if (auto r = write_padded(*out, table.data(), table.size() * 8, written); !r.ok()) return fail_write(r);
    for (const auto& w : s.weights) {
      if (auto r = write_padded(*out, w.packed.span().data(), w.packed.size() * 4, written); !r.ok())
        return fail_write(r);
      if (auto r = write_padded(*out, w.scales.span().data(), w.scales.size() * 2, written); !r.ok())
        return fail_write(r);
    }
    for (const auto& n : s.norm_weights)
      if (auto r = write_padded(*out, n.data(), n.size() * 4, written); !r.ok()) return fail_write(r);
    for (const auto& rw : s.route_weights) {
      // Gate, bias and correction are joined so that one padded write matches the single place()
      // given to route_values.
      std::vector<float> values(rw.data);
      if (rw.bias) values.insert(values.end(), rw.bias->begin(), rw.bias->end());
      if (rw.e_score_corr) values.insert(values.end(), rw.e_score_corr->begin(), rw.e_score_corr->end());
      if (auto r = write_padded(*out, values.data(), values.size() * 4, written); !r.ok()) return fail_write(r);
    }
    if (auto r = write_padded(*out, host_text.data(), host_text.size(), written); !r.ok()) return fail_write(r);
    if (auto r = write_padded(*out, host_data.data(), host_data.size(), written); !r.ok()) return fail_write(r);
    // The planned end offset must equal the bytes written, or the table points at the wrong data.
    ZELMOR_ASSERT(written == cursor);
    if (auto r = out->finish(); !r.ok()) return fail_write(r);

    std::error_code ec;
    // Checksums are taken from the finished file as read back, not from the in-memory arrays.
    const MappedFile map = MappedFile::open_read_only(temp_path, ec);
    if (ec) return make_error("cannot read back {}: {}", temp_path, ec.message());
    CacheChecksums sums;
    sums.header = bytes_checksum(map.data(), kCacheHeaderBytes);
    sums.layers = chunk_checksums(map.data(), map.size());
    // Checksums go into place first: a crash before the cache's rename leaves
    // them beside an older cache, which then fails its check and is rebuilt.
    if (auto r = write_checksums(temp_path + ".sum", checksum_path(path), sums); !r.ok())
      return make_error("cannot write the checksums of {}: {}", path, r.error());
    if (auto r = temp.commit(path); !r.ok()) return make_error("cannot rename {} into place: {}", temp_path, r.error());
  }
  return {};
}

namespace {

// A table read front to back, every word checked against the table's end.
struct TableReader {
  const uint8_t* p;
  const uint8_t* end;
  bool next(uint64_t& v) {
    // Fails without advancing when fewer than 8 bytes remain, so a short table ends the read
    // cleanly.
    if (end - p < 8) return false;
    v = get_u64(p);
    p += 8;
    return true;
  }
};

}  // namespace

Result<DecodeCacheHost> load_decode_store_cache(DecodeStore& s, const std::string& path, const DecodeCacheKey& key) {
  // A non-empty store is a caller error and throws, rather than returning a load failure.
  if (!s.weights.empty() || !s.norm_weights.empty() || !s.route_weights.empty())
    throw value_error("the decode weights cache loads into an empty store only");
  std::error_code ec;
  const MappedFile map = MappedFile::open_read_only(path, ec);
  if (ec) return make_error("cannot read {}: {}", path, ec.message());
  const uint8_t* base = map.data();
  const uint64_t size = map.size();
  auto header = decode_cache_header(kKind, base, size);
  if (!header.ok()) return Error{header.error()};
  if (auto r = compare_cache_header(kKind, *header, header_for(key), false); !r.ok()) return Error{r.error()};

  // The expected checksum count comes from the file's size, so a file whose length changed no
  // longer matches its checksum file.
  auto sums = read_checksums(checksum_path(path), chunk_count(size), false);
  if (!sums.ok()) return Error{sums.error()};
  if (!sums->has_value()) return make_error("{} has no checksum file", path);
  if ((*sums)->header != bytes_checksum(base, kCacheHeaderBytes)) return make_error("{}: header checksum mismatch", path);
  // The whole file is about to be read front to back for the chunk sums.
  map.advise_all(MADV_SEQUENTIAL);
  const std::vector<uint64_t> chunks = chunk_checksums(base, size);
  for (size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i] != (*sums)->layers[i])
      return make_error("{}: checksum mismatch in bytes {}..", path, kCacheHeaderBytes + i * kDecodeCacheChunk);

  // The table: counts bounded by the file before anything is sized by them.
  TableReader t{base + kCacheHeaderBytes, base + size};
  uint64_t nw = 0, nn = 0, nr = 0, text_len = 0, data_len = 0;
  // Each count is bounded by the file size before it sizes any vector, which keeps a damaged count
  // from allocating without limit.
  if (!t.next(nw) || !t.next(nn) || !t.next(nr) || !t.next(text_len) || !t.next(data_len) || nw > size ||
      nn > size || nr > size)
    return make_error("{}: damaged table", path);
  // Gives null when count * elem overflows, when the offset is not 64-byte aligned, or when
  // map.contains rejects the range.
  auto range = [&](uint64_t off, uint64_t count, uint64_t elem) -> const uint8_t* {
    uint64_t bytes = 0;
    if (!mul_ok(count, elem, bytes) || off % kAlign != 0 || !map.contains(off, bytes)) return nullptr;
    return base + off;
  };
  const std::string damaged = fmt::format("{}: damaged table", path);

  std::vector<TransposedWeight> weights(nw);
  for (auto& w : weights) {
    uint64_t rows, cols, group, bits, tiled, packed, scales, off;
    if (!t.next(rows) || !t.next(cols) || !t.next(group) || !t.next(bits) || !t.next(tiled) || !t.next(packed) ||
        !t.next(scales) || !t.next(off))
      return Error{damaged};
    // The kernels trust these sizes: they must be exactly what storing the shape makes.
    const bool ok_dims = (bits == 4 || bits == 8) && group == s.group_size && group > 0 && cols % group == 0 &&
                         (bits == 8 || cols % 8 == 0) && rows > 0 && rows < (uint64_t{1} << 31) &&
                         cols < (uint64_t{1} << 31) && tiled <= 1;
    // For INT4, cols 4096, rows 1024 and group 128, the entry must hold 524288 packed words and 32
    // * 1024 = 32768 scales.
    const bool ok_shape = ok_dims && packed == expected_packed_words(bits, tiled != 0, cols, rows) &&
                          scales == (tiled ? tiled_scale_count(cols / group, rows) : cols / group * rows);
    if (!ok_shape) return make_error("{}: weight [{}x{}] INT{} g{} has a damaged entry", path, rows, cols, bits, group);
    const uint8_t* pp = range(off, packed, 4);
    // The scales range is checked only once the packed range has passed, and its offset is
    // recomputed rather than read.
    const uint8_t* sp = pp ? range(align_up(off + packed * 4), scales, 2) : nullptr;
    if (!sp) return Error{damaged};
    // Copied out of the mapping, which is closed when this function returns.
    std::vector<uint32_t> pv(packed);
    std::memcpy(pv.data(), pp, packed * 4);
    std::vector<uint16_t> sv(scales);
    std::memcpy(sv.data(), sp, scales * 2);
    w.packed.assign(std::move(pv));
    w.scales.assign(std::move(sv));
    w.rows = rows;
    w.cols = cols;
    w.group_size = group;
    w.tiled = tiled != 0;
    w.num_bits = static_cast<uint8_t>(bits);
  }
  std::vector<std::vector<float>> norms(nn);
  for (auto& n : norms) {
    uint64_t count, off;
    if (!t.next(count) || !t.next(off)) return Error{damaged};
    const uint8_t* p = range(off, count, 4);
    if (!p) return Error{damaged};
    n.resize(count);
    std::memcpy(n.data(), p, count * 4);
  }
  std::vector<RouteWeight> routes(nr);
  for (auto& r : routes) {
    uint64_t experts, hidden, bias, corr, off, gate = 0, total = 0;
    // gate = experts * hidden and total = gate + bias + corr, each step checked for overflow
    // before the range is tested.
    if (!t.next(experts) || !t.next(hidden) || !t.next(bias) || !t.next(corr) || !t.next(off) ||
        !mul_ok(experts, hidden, gate) || !add_ok(gate, bias, total) || !add_ok(total, corr, total))
      return Error{damaged};
    const uint8_t* p = range(off, total, 4);
    if (!p) return Error{damaged};
    // The offset passed range(), so it is 64-byte aligned and fits float reads.
    const auto* f = reinterpret_cast<const float*>(p);
    r.data.assign(f, f + gate);
    if (bias) r.bias.emplace(f + gate, f + gate + bias);
    // The run splits as [0, gate) gate, [gate, gate + bias) bias, and [gate + bias, total)
    // correction.
    if (corr) r.e_score_corr.emplace(f + gate + bias, f + total);
    r.num_experts = experts;
    r.hidden_dim = hidden;
  }
  uint64_t text_at = 0, data_at = 0;
  if (!t.next(text_at) || !t.next(data_at)) return Error{damaged};
  const uint8_t* tp = range(text_at, text_len, 1);
  const uint8_t* dp = range(data_at, data_len, 1);
  if (!tp || !dp) return Error{damaged};
  // The host text and data are copied out as well, since the mapping goes away.
  DecodeCacheHost host{std::string(reinterpret_cast<const char*>(tp), text_len), std::vector<uint8_t>(dp, dp + data_len)};

  // Everything checked: the store takes it over, scratch sized as storing would.
  for (const auto& w : weights) s.max_k = std::max<size_t>(s.max_k, w.cols);
  s.act_int16.assign(s.max_k, 0);
  s.act_scales.assign(s.max_k / s.group_size, 0.0f);
  // The route scratch only grows, to the largest expert count held before or loaded now.
  size_t max_experts = s.route_logits.size();
  for (const auto& r : routes) max_experts = std::max(max_experts, r.num_experts);
  s.route_logits.resize(max_experts);
  s.route_scores.resize(max_experts);
  s.route_choice.resize(max_experts);
  // The tables are moved in only here, so every earlier return leaves the store as it was.
  s.weights = std::move(weights);
  s.norm_weights = std::move(norms);
  s.route_weights = std::move(routes);
  return host;
}

}  // namespace zelmor

namespace zelmor {

Result<DecodeCacheTarget> decode_cache_target(const std::string& model_dir, const std::string& file_name,
                                              uint64_t settings, uint64_t group_size) {
  // Only a plain, non-empty name that does not start with a dot is accepted; anything else throws
  // rather than returning an error.
  if (file_name.empty() || file_name.find('/') != std::string::npos || file_name[0] == '.')
    throw value_error(fmt::format("cache file name must be a plain file name, got '{}'", file_name));
  std::error_code ec;
  const MappedFile config = MappedFile::open_read_only(model_dir + "/config.json", ec);
  if (ec) return make_error("cannot read {}/config.json: {}", model_dir, ec.message());
  DecodeCacheTarget t;
  // The key hashes the raw bytes of config.json, so any byte change there changes the key and,
  // through the hash, the cache folder.
  t.key.config_hash = config_hash(std::string_view(reinterpret_cast<const char*>(config.data()), config.size()));
  t.key.source_id = safetensors_source_id(model_dir);
  t.key.settings = settings;
  t.key.group_size = group_size;
  auto dir = resolve_cache_dir(model_dir, t.key.config_hash, std::nullopt, CacheEnv::from_process());
  if (!dir.ok()) return Error{dir.error()};
  t.path = *dir + "/" + file_name;
  return t;
}

// There are three outcomes: nothing at the path gives no host part and no reason; a good load
// gives the host part; a failed load gives the reason and removes the file.
DecodeCacheLoad load_or_discard_decode_cache(DecodeStore& s, const DecodeCacheTarget& target) {
  // A dead builder's temporaries go on every start, not only when rebuilding.
  remove_stale_temporaries(target.path);
  if (!cache_path_present(target.path)) {
    ZLOG(Decode, info, "No decode weights cache at {}: building it", target.path);
    return {};
  }
  auto loaded = load_decode_store_cache(s, target.path, target.key);
  if (loaded.ok()) {
    ZLOG(Decode, info, "Loaded {} decode weights from {}", s.weights.size(), target.path);
    return {std::move(*loaded), {}};
  }
  ZLOG(Decode, info, "Decode weights cache {} does not load: {}", target.path, loaded.error());
  // The rejected file is removed so the rebuild's save starts from nothing.
  discard_invalid_cache(target.path);
  return {std::nullopt, loaded.error()};
}

Result<void> save_decode_cache(const DecodeStore& s, const DecodeCacheTarget& target, std::string_view host_text,
                               std::span<const uint8_t> host_data) {
  if (auto r = create_directories(parent_dir(target.path)); !r.ok())
    return make_error("cannot create {}: {}", parent_dir(target.path), r.error());
  remove_stale_temporaries(target.path);
  // The temporary name carries the process id, so concurrent builders never write the same
  // temporary.
  return write_decode_store_cache(s, target.path, fmt::format("{}.tmp.{}", target.path, ::getpid()), target.key,
                                  host_text, host_data);
}

}  // namespace zelmor
