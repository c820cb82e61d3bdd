// CpuDecodeStore: the host shell over the decode store.
#include "decode/decode_store.hpp"
#include "module/host_call.hpp"
#include "module/types.hpp"

namespace zelmor::host {
namespace {

DecodeStore* make_decode_store(uint64_t group_size, bool parallel, bool norm_bias_one) {
  auto* s = new DecodeStore();
  s->group_size = group_size;
  s->parallel = parallel;
  s->norm_bias_one = norm_bias_one;
  return s;
}

}  // namespace

bool add_decode_store_type(PyObject* module) {
  static PyMethodDef methods[] = {{nullptr, nullptr, 0, nullptr}};
  if (PyErr_Occurred()) return false;
  return add_type<DecodeStore, make_decode_store>(
      module, "zelmor.CpuDecodeStore",
      "CpuDecodeStore(group_size=128, parallel=True, norm_bias_one=False)\n--\n\n"
      "CPU decode weight store — holds quantized non-MoE weights for fast matmul.",
      methods);
}

}  // namespace zelmor::host
