// The module's functions: the system check, the synthetic decode benchmark and the GGUF readers.
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <array>
#include <fstream>
#include <optional>
#include <sstream>

#include "decode/synthetic_bench.hpp"
#include "module/host_call.hpp"
#include "module/types.hpp"
#include "syscheck/system_checks.hpp"

namespace zelmor::host {
namespace {

// The checks' findings, logged, printed on the host's stdout (one line each,
// whatever the log filter) and returned as a list of (level, text) tuples.
PyObject* system_check() {
  const Findings found = run_startup_checks(0.0);
  PyObject* list = PyList_New(0);
  // PyList_New has already set MemoryError, so throwing PyErrSet lets the wrapper return nullptr
  // without replacing that exception.
  if (!list) throw PyErrSet{};
  PyObject* out = PySys_GetObject("stdout");  // borrowed; None or absent when closed
  for (const Finding& f : found.items) {
    // Any level other than Warn is reported as "info".
    const char* level = f.level == FindingLevel::Warn ? "warn" : "info";
    // The s# code takes an explicit length, so the whole text goes into the (level, text) tuple,
    // including any embedded NUL bytes.
    PyObject* item = Py_BuildValue("(ss#)", level, f.text.data(), static_cast<Py_ssize_t>(f.text.size()));
    // If the append fails, the item is still owned here and is released with the list; Py_XDECREF
    // also covers a null item when building it failed.
    if (!item || PyList_Append(list, item) < 0) {
      Py_XDECREF(item);
      Py_DECREF(list);
      throw PyErrSet{};
    }
    // PyList_Append took its own reference, so ours is dropped.
    Py_DECREF(item);
    if (out && out != Py_None) {
      // Only the printed line carries the "warning: " prefix; the returned tuple keeps the level
      // and the bare text apart.
      const std::string line = (f.level == FindingLevel::Warn ? "warning: " : "") + f.text + "\n";
      // A failed write is cleared so that printing never fails the call, and the list is still
      // returned.
      if (PyFile_WriteString(line.c_str(), out) < 0) PyErr_Clear();
    }
  }
  return list;
}

PyObject* bench_decode_synthetic(std::string config_path, uint64_t num_steps, uint64_t warmup, bool timing,
                                 uint8_t num_bits, uint64_t max_experts, uint64_t num_threads, bool tiled,
                                 uint64_t prompt_tokens, uint64_t group_size, uint8_t dense_bits, std::string kv_dtype,
                                 std::optional<std::vector<uint64_t>> proj_bits) {
  // Zero-initialised, so with proj_bits None all four widths stay 0; the doc string gives 0 as
  // meaning dense_bits.
  std::array<uint8_t, 4> widths{};
  if (proj_bits) {
    if (proj_bits->size() != 4)
      throw value_error(fmt::format("proj_bits must hold 4 widths, got {}", proj_bits->size()));
    for (size_t i = 0; i < 4; ++i) {
      // Bounding each value by 8 keeps it inside uint8_t before the narrowing cast below.
      if ((*proj_bits)[i] > 8) throw value_error(fmt::format("proj_bits must be 0, 4 or 8, got {}", (*proj_bits)[i]));
      widths[i] = static_cast<uint8_t>((*proj_bits)[i]);
    }
  }
  std::ifstream in(config_path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // A file that could not be opened, or a read that went bad, raises OSError with the system's
  // error text.
  if (!in || in.bad()) {
    // errno is copied at once, before the formatting calls below can overwrite it.
    const int err = errno;
    PyErr_SetString(PyExc_OSError, fmt::format("Failed to read {}: {}", config_path, std::strerror(err)).c_str());
    throw PyErrSet{};
  }
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception& e) {
    // Parser failures surface as ValueError carrying the parser's own message.
    throw value_error(fmt::format("Invalid JSON: {}", e.what()));
  }
  // The options are aggregate-initialised, so these values must stay in the declaration order of
  // SyntheticBenchOptions' fields.
  const SyntheticBenchResult r = run_synthetic_decode_bench(
      config, SyntheticBenchOptions{num_steps, warmup,        timing,     num_bits,  max_experts,
                                    num_threads, tiled, prompt_tokens, group_size, dense_bits,
                                    parse_kv_dtype(kv_dtype), widths});
  // A non-positive time gives 0.0 instead of a division by zero; for example, 0.02 s per token
  // gives 50 tok/s.
  auto rate = [](double per) { return per > 0 ? 1.0 / per : 0.0; };
  // On failure Py_BuildValue returns nullptr with an exception set, and the wrapper passes that
  // result on unchanged.
  return Py_BuildValue("{s:d,s:d,s:K}", "tg_tok_s", rate(r.seconds_per_token), "pp_tok_s",
                       rate(r.prefill_seconds_per_token), "weight_bytes_per_token",
                       static_cast<unsigned long long>(r.weight_bytes_per_token));
}

// Slots 0 and 1 are written below, slots 2 and 3 are left to gguf_function_defs, and slot 4 is the
// null sentinel.
PyMethodDef g_functions[5];

}  // namespace

bool add_module_functions(PyObject* module) {
  // On a malformed signature, function<> sets an exception and returns an all-null entry.
  g_functions[0] = function<system_check>(
      "system_check", "system_check()\n--\n\nPython-callable system check function.");
  g_functions[1] = function<bench_decode_synthetic>(
      "bench_decode_synthetic",
      "bench_decode_synthetic(config_path, num_steps=100, warmup=5, timing=False, num_bits=4, max_experts=0, "
      "num_threads=40, tiled=True, prompt_tokens=0, group_size=128, dense_bits=0, kv_dtype='f32', proj_bits=None)"
      "\n--\n\n"
      "Decode benchmark over a synthetic model of the given config.json, with random weights.\n\n"
      "config_path: str, a Hugging Face config.json; num_steps, warmup: int, timed and untimed decode steps.\n"
      "timing: bool, per-step timing output; num_bits: int, 4 or 8; max_experts: int, 0 for all.\n"
      "num_threads: int, worker pool size; tiled: bool, use the tiled weight layout.\n"
      "prompt_tokens: int, then a prefill of that many tokens in blocks (decode_batch), 0 for none.\n"
      "group_size: int, quantization group of experts and decode-store matrices (8 to 128, a power of two).\n"
      "dense_bits: int, 4 or 8, width of the decode-store matrices (attention, LM head); 0: num_bits.\n"
      "kv_dtype: str, element type of the attention caches: 'f32', 'bf16' or 'f16'.\n"
      "proj_bits: None or 4 widths (0, 4 or 8; 0: dense_bits) of the q, k, v, o attention projections.\n"
      "Returns a dict: tg_tok_s (float), pp_tok_s (float, 0.0 without a prefill), weight_bytes_per_token (int).");
  gguf_function_defs(&g_functions[2]);
  g_functions[4] = {nullptr, nullptr, 0, nullptr};
  // One check covers every registration above; otherwise a null entry would silently end the table
  // early.
  if (PyErr_Occurred()) return false;
  return add_function_defs(module, g_functions);
}

bool add_function_defs(PyObject* module, PyMethodDef* defs) {
  PyObject* name = PyModule_GetNameObject(module);
  if (!name) return false;
  bool ok = true;
  // The walk stops at the first entry with a null name, which is the sentinel.
  for (PyMethodDef* d = defs; ok && d->ml_name; ++d) {
    PyObject* f = PyCFunction_NewEx(d, nullptr, name);
    // PyModule_AddObject steals f only on success, so on failure f is released here; Py_XDECREF
    // also covers a null f.
    if (!f || PyModule_AddObject(module, d->ml_name, f) < 0) {
      Py_XDECREF(f);
      ok = false;
    }
  }
  Py_DECREF(name);
  return ok;
}

}  // namespace zelmor::host
