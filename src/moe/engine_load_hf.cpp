// `load` on the real machine: the Hugging Face directory loader.
#include "moe/engine_load.hpp"

namespace zelmor {

void load_engine(Engine& engine, const LoadRequest& req) {
  load_engine_with(engine, req, LoadEnv{&WeightStore::load_from_hf, nullptr});
}

}  // namespace zelmor
