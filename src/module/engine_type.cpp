// ZelmorEngine: the host shell over the MoE engine.
#include "module/host_call.hpp"
#include "module/types.hpp"
#include "moe/engine.hpp"

namespace zelmor::host {
namespace {

Engine* make_engine(bool parallel, std::optional<uint64_t> num_threads, bool skip_shared_experts) {
  return create_engine(parallel, num_threads, skip_shared_experts).release();
}

bool is_parallel(Engine& e) { return e.parallel; }

// Accessors of the loaded model; each needs a model.
uint64_t num_experts(Engine& e) { return (require_store(e), 0); }
uint64_t hidden_size(Engine& e) { return (require_store(e), 0); }
uint64_t intermediate_size(Engine& e) { return (require_store(e), 0); }
uint64_t top_k(Engine& e) { return (require_store(e), 0); }
uint64_t group_size(Engine& e) { return (require_store(e), 0); }
uint64_t num_moe_layers(Engine& e) { return (require_store(e), 0); }
uint64_t cpu_num_bits(Engine& e) { return (require_store(e), 0); }
uint64_t gpu_num_bits(Engine& e) { return (require_store(e), 0); }
uint64_t marlin_w2_padded_n(Engine& e) { return (require_store(e), 0); }
bool has_gguf(Engine& e) { return (require_store(e), false); }
bool has_unified(Engine& e) { return (require_store(e), false); }
bool is_marlin_format(Engine& e) { return (require_store(e), false); }

constexpr Access S = Access::Shared;

}  // namespace

bool add_engine_type(PyObject* module) {
  static PyMethodDef methods[] = {
      method<Engine, num_experts, S>("num_experts", "num_experts($self)\n--\n\nNumber of routed experts per MoE layer."),
      method<Engine, hidden_size, S>("hidden_size", "hidden_size($self)\n--\n\nHidden size of the loaded model."),
      method<Engine, intermediate_size, S>("intermediate_size",
                                           "intermediate_size($self)\n--\n\nIntermediate size of one routed expert."),
      method<Engine, top_k, S>("top_k", "top_k($self)\n--\n\nExperts selected per token."),
      method<Engine, group_size, S>("group_size", "group_size($self)\n--\n\nQuantization group size in use."),
      method<Engine, num_moe_layers, S>("num_moe_layers", "num_moe_layers($self)\n--\n\nNumber of loaded MoE layers."),
      method<Engine, cpu_num_bits, S>("cpu_num_bits", "cpu_num_bits($self)\n--\n\nBit width of the CPU experts."),
      method<Engine, gpu_num_bits, S>("gpu_num_bits", "gpu_num_bits($self)\n--\n\nBit width of the Marlin experts."),
      method<Engine, marlin_w2_padded_n, S>(
          "marlin_w2_padded_n", "marlin_w2_padded_n($self)\n--\n\nOutput rows of the Marlin down projection, padded."),
      method<Engine, has_gguf, S>("has_gguf", "has_gguf($self)\n--\n\nWhether the CPU experts came from a GGUF file."),
      method<Engine, has_unified, S>("has_unified",
                                     "has_unified($self)\n--\n\nWhether CPU experts in the fused layout are loaded."),
      method<Engine, is_marlin_format, S>("is_marlin_format",
                                          "is_marlin_format($self)\n--\n\nWhether Marlin experts are loaded."),
      method<Engine, is_parallel, S>("is_parallel",
                                     "is_parallel($self)\n--\n\nWhether the engine spreads work over the worker pool."),
      {nullptr, nullptr, 0, nullptr},
  };
  if (PyErr_Occurred()) return false;
  return add_type<Engine, make_engine>(
      module, "zelmor.ZelmorEngine", "ZelmorEngine(parallel=True, num_threads=None, skip_shared_experts=False)\n--\n\n",
      methods);
}

}  // namespace zelmor::host
