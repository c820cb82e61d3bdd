// The module's functions for what the host shares with the loaders: the
// config reader, the cache folder rules and the cross-process build lock, so
// Python asks the module instead of keeping copies of them.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "module/host_call.hpp"
#include "module/types.hpp"
#include "weights/cache_location.hpp"
#include "weights/cache_rebuild.hpp"
#include "weights/config_hash.hpp"
#include "weights/model_config.hpp"

namespace zelmor::host {
namespace {

// Layers a config may name for this export, which lists them one by one.
constexpr uint64_t kMaxListedLayers = uint64_t{1} << 20;

// Views the host bytes object's buffer as characters without copying it and hands the whole range
// to config_hash, so an empty bytes object gives a zero-length view.
uint64_t config_hash_fn(Bytes data) {
  return config_hash(std::string_view(reinterpret_cast<const char*>(data.data), data.size));
}

// Both arguments arrive already converted from the host's str and int, and the name comes straight
// from cache_folder_name.
std::string cache_folder_name_fn(std::string model_dir, uint64_t hash) { return cache_folder_name(model_dir, hash); }

// Reads this process's environment on each call, so a variable changed after import is seen on the
// next call. A root that cannot be found becomes None rather than an error.
PyObject* user_cache_root_fn() {
  const auto root = user_cache_root(CacheEnv::from_process());
  if (!root) Py_RETURN_NONE;
  return to_py(*root);
}

// Two steps with different error types. The model's config hash comes first, and a failure there
// becomes ValueError. Then the folder is chosen from that hash, the optional cache_root and the
// process environment, and a failure there becomes RuntimeError.
std::string model_cache_folder_fn(std::string model_dir, std::optional<std::string> cache_root) {
  auto hash = model_config_hash(model_dir);
  if (!hash.ok()) throw value_error(hash.error());
  auto dir = resolve_cache_dir(model_dir, *hash, cache_root, CacheEnv::from_process());
  if (!dir.ok()) throw runtime_error(dir.error());
  return *dir;
}

// Takes ownership of value, a new reference, and drops it whether or not the insert works, because
// PyDict_SetItemString keeps its own reference. A null value means the conversion already failed
// with a pending host error, so it returns false without touching the dict.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  if (!value) return false;
  const int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

PyObject* model_config_fn(std::string config_json) {
  nlohmann::json root;
  try {
    // Any parse failure of the JSON library is caught through its base exception type and raised
    // as ValueError, the same type the field checks below use.
    root = nlohmann::json::parse(config_json);
  } catch (const nlohmann::json::exception& e) {
    throw value_error(fmt::format("Failed to parse config.json: {}", e.what()));
  }
  // The field checks happen in ModelConfig::from_json, and its message is raised unchanged.
  auto parsed = ModelConfig::from_json(root);
  if (!parsed.ok()) throw value_error(parsed.error());
  const ModelConfig& c = *parsed;
  // Caps the list built below at kMaxListedLayers (2^20 = 1048576) entries. A config with
  // num_hidden_layers 2000000 is refused here before any allocation, while one with 61 passes.
  if (c.num_hidden_layers > kMaxListedLayers)
    throw value_error(fmt::format("num_hidden_layers={} is more than {} layers", c.num_hidden_layers, kMaxListedLayers));
  // The list is built before the dict, so a failure while filling it needs to release only the
  // list.
  PyObject* layers = PyList_New(0);
  if (!layers) throw PyErrSet{};
  const size_t count = moe_layer_count(c);
  for (size_t m = 0; m < count; ++m) {
    // PyList_Append adds its own reference, so each item is released after appending. On failure
    // the item (possibly null) and the partial list are both released before PyErrSet is thrown
    // with the host error pending.
    PyObject* l = PyLong_FromSize_t(moe_decoder_layer(c, m));
    if (!l || PyList_Append(layers, l) != 0) {
      Py_XDECREF(l);
      Py_DECREF(layers);
      throw PyErrSet{};
    }
    Py_DECREF(l);
  }
  PyObject* d = PyDict_New();
  // Once ok turns false the && chain skips every later conversion, so the first failure's host
  // error is the one left pending.
  bool ok = d != nullptr;
  ok = ok && set_item(d, "hidden_size", to_py(uint64_t{c.hidden_size}));
  ok = ok && set_item(d, "moe_intermediate_size", to_py(uint64_t{c.moe_intermediate_size}));
  ok = ok && set_item(d, "n_routed_experts", to_py(uint64_t{c.n_routed_experts}));
  ok = ok && set_item(d, "num_experts_per_tok", to_py(uint64_t{c.num_experts_per_tok}));
  ok = ok && set_item(d, "num_hidden_layers", to_py(uint64_t{c.num_hidden_layers}));
  ok = ok && set_item(d, "first_k_dense_replace", to_py(uint64_t{c.first_k_dense_replace}));
  ok = ok && set_item(d, "n_shared_experts", to_py(uint64_t{c.n_shared_experts}));
  ok = ok && set_item(d, "routed_scaling_factor", to_py(c.routed_scaling_factor));
  ok = ok && set_item(d, "n_group", to_py(uint64_t{c.n_group}));
  ok = ok && set_item(d, "topk_group", to_py(uint64_t{c.topk_group}));
  // The list goes in without set_item, which would release it. The single release below balances
  // PyList_New's reference whether or not the insert happened.
  ok = ok && PyDict_SetItemString(d, "moe_layers", layers) == 0;
  Py_DECREF(layers);
  // On failure the dict, if it was created, is released together with everything already inserted
  // into it.
  if (!ok) {
    Py_XDECREF(d);
    throw PyErrSet{};
  }
  return d;
}

// A host exception raised by a callback while the GIL was let go for the
// wait: kept, and set again once the lock is released.
struct KeptError {
  // The three parts of the fetched host error, owned here until PyErr_Restore takes them back.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  bool kept() const { return type != nullptr; }
};
// Thrown out of a callback to unwind through build_cache_locked. It carries nothing, because the
// host error itself waits in KeptError.
struct CallbackFailed {};

bool build_cache_locked_fn(std::string model_dir, std::string file_name, AnyObject load, AnyObject build) {
  // The cache file path is resolved before any lock is tried, so a bad model_dir or file_name is a
  // ValueError with no waiting.
  auto path = model_cache_file(model_dir, file_name, CacheEnv::from_process());
  if (!path.ok()) throw value_error(path.error());
  KeptError err;
  // Runs fn() with the GIL; True/None/False as the callback answers.
  auto call = [&err](PyObject* fn) -> bool {
    // The GIL is taken per call because the lambda runs while AllowThreads has released it. A
    // failed call and a failed truth test both give -1. The error is fetched while the GIL is
    // still held, since the host error indicator may only be touched then.
    const PyGILState_STATE g = PyGILState_Ensure();
    PyObject* r = PyObject_CallNoArgs(fn);
    const int truth = r ? PyObject_IsTrue(r) : -1;
    Py_XDECREF(r);
    if (truth < 0) PyErr_Fetch(&err.type, &err.value, &err.tb);
    PyGILState_Release(g);
    // The throw comes after PyGILState_Release, so no exception leaves the lambda while it still
    // holds the GIL state it took.
    if (truth < 0) throw CallbackFailed{};
    return truth == 1;
  };
  CacheBuildEnv env = CacheBuildEnv::real();
  HostSignals signals;
  // env.cancelled is the check the locked build consults while waiting, answered here by the host
  // signal state.
  env.cancelled = [&signals] { return signals.check(); };
  // Result needs a value before the try block; on the normal path the build call always replaces
  // this empty error.
  Result<LockedBuild> done = Error{""};
  try {
    AllowThreads unlocked;  // the wait may be long: other host threads run meanwhile
    // The catch below runs after this block's scope has ended, so AllowThreads has given the GIL
    // back before PyErr_Restore needs it.
    done = build_cache_locked(
        *path, env,
        [&]() -> Result<void> {
          // A false answer becomes an error, which is how build_cache_locked is told the cache did
          // not load and build() must run.
          if (call(load.obj)) return {};
          return make_error("not loaded");
        },
        [&]() -> Result<void> {
          // The build callback's truth value is not used; only an exception from it changes the
          // outcome.
          call(build.obj);
          return {};
        });
  } catch (const CallbackFailed&) {
    // PyErr_Restore takes over the three references the lambda fetched.
    PyErr_Restore(err.type, err.value, err.tb);
    throw PyErrSet{};
  }
  // A signal noted during the wait goes to raise_pending before the build result is looked at.
  if (signals.pending()) signals.raise_pending();
  if (!done.ok()) {
    // Lock failures and other errors of the locked build surface as OSError carrying the build's
    // message.
    PyErr_SetString(PyExc_OSError, done.error().c_str());
    throw PyErrSet{};
  }
  // True only when the locked build reports LockedBuild::Built.
  return *done == LockedBuild::Built;
}

// Six functions plus the null sentinel at index 6, kept at namespace scope so the entries outlive
// the registration call.
PyMethodDef g_cache_functions[7];

}  // namespace

bool add_cache_functions(PyObject* module) {
  g_cache_functions[0] = function<config_hash_fn>(
      "config_hash", "config_hash(data)\n--\n\nThe 64-bit key of every cache: FNV-1a over the raw bytes of "
                     "config.json.\n\ndata: bytes.\nReturns int.");
  g_cache_functions[1] = function<cache_folder_name_fn>(
      "cache_folder_name",
      "cache_folder_name(model_dir, config_hash)\n--\n\nThe folder a model's caches get under a cache root: "
      "'<16 hex digits>-<model directory name>', the digits a key of config_hash and the model directory's "
      "absolute path.\n\nmodel_dir: str; config_hash: int.\nReturns str.");
  g_cache_functions[2] = function<user_cache_root_fn>(
      "user_cache_root",
      "user_cache_root()\n--\n\nThe user's cache root: $XDG_CACHE_HOME/zelmor when XDG_CACHE_HOME is an absolute "
      "path, else $HOME/.cache/zelmor.\n\nReturns str, or None without either variable.");
  g_cache_functions[3] = function<model_cache_folder_fn>(
      "model_cache_folder",
      "model_cache_folder(model_dir, cache_root=None)\n--\n\nThe folder a load of model_dir uses for its caches: "
      "under cache_root (else ZELMOR_CACHE_DIR) when given, else <model_dir>/.zelmor_cache, else (a model "
      "directory that cannot be written) under user_cache_root().\n\nmodel_dir: str; cache_root: str or None.\n"
      "Raises ValueError for an unreadable config.json, RuntimeError when no folder can be chosen.\nReturns str.");
  g_cache_functions[4] = function<model_config_fn>(
      "model_config",
      "model_config(config_json)\n--\n\nThe MoE dimensions the loaders read from a config.json, checked as a load "
      "checks them.\n\nconfig_json: str, the file's text.\nRaises ValueError naming the key that is missing or "
      "out of range.\nReturns a dict: hidden_size, moe_intermediate_size, n_routed_experts, num_experts_per_tok, "
      "num_hidden_layers, first_k_dense_replace, n_shared_experts, n_group, topk_group (int), "
      "routed_scaling_factor (float), moe_layers (list of the decoder layers holding an MoE block).");
  g_cache_functions[5] = function<build_cache_locked_fn>(
      "build_cache_locked",
      "build_cache_locked(model_dir, file_name, load, build)\n--\n\nRuns build() under the build lock of the "
      "cache file_name in model_dir's cache folder, one process at a time. A wait for another builder logs one "
      "line naming it and stops on Ctrl-C. Once the lock is held, load() is asked first (another process may "
      "just have built the cache; a true answer means it loaded); otherwise build() writes it.\n\n"
      "model_dir: str; file_name: str, a plain file name; load, build: callables without arguments.\n"
      "Raises OSError when the lock cannot be taken (a folder that cannot be written, a lock file that is not "
      "this process's); what load or build raise passes through.\nReturns True when build() ran here.");
  g_cache_functions[6] = {nullptr, nullptr, 0, nullptr};
  // The function wrappers report a failure by leaving a host error pending, so one check after the
  // table is filled covers every entry.
  if (PyErr_Occurred()) return false;
  // Not in __all__: these serve the reference host, beside the module's public five.
  return add_function_defs(module, g_cache_functions);
}

}  // namespace zelmor::host
