// WeightStore: an empty expert store; the engine builds its own during load.
#include "module/host_call.hpp"
#include "module/types.hpp"
#include "weights/weight_store.hpp"

namespace zelmor::host {
namespace {

WeightStore* make_store() { return new WeightStore(); }

}  // namespace

bool add_weight_store_type(PyObject* module) {
  static PyMethodDef methods[] = {{nullptr, nullptr, 0, nullptr}};
  return add_type<WeightStore, make_store>(
      module, "zelmor.WeightStore", "WeightStore()\n--\n\nManages loaded expert weights for all MoE layers.", methods);
}

}  // namespace zelmor::host
