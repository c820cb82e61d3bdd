// The module's GGUF functions: what a host needs to run a GGUF file alone
// (its whole metadata and tensor directory, and non-expert tensors as f32).
// The block formats stay here; the host never decodes GGUF bytes itself.
#include <cstring>

#include "gguf/gguf_file.hpp"
#include "gguf/gguf_metadata.hpp"
#include "module/host_call.hpp"
#include "module/types.hpp"

namespace zelmor::host {
namespace {

GgufFile open_or_raise(const std::string& path) {
  auto opened = GgufFile::open(path);
  if (!opened.ok()) throw runtime_error(fmt::format("{}: {}", path, opened.error()));
  return std::move(*opened);
}

std::string gguf_info(std::string path) {
  const GgufFile file = open_or_raise(path);
  // A file run alone must hold every tensor it lists: a short one was cut off.
  for (const auto& [name, info] : file.tensors()) {
    if (auto d = file.tensor_data(info); !d.ok())
      throw runtime_error(fmt::format("{}: {} (truncated or partly downloaded?)", path, d.error()));
  }
  auto j = gguf_directory_json(file);
  if (!j.ok()) throw runtime_error(fmt::format("{}: {}", path, j.error()));
  // Strings were checked as UTF-8 when read; replace keeps dump from throwing regardless.
  return j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

PyObject* gguf_read_f32(std::string path, std::vector<std::string> names) {
  const GgufFile file = open_or_raise(path);
  std::vector<std::vector<float>> values;
  values.reserve(names.size());
  for (const std::string& name : names) {
    auto it = file.tensors().find(name);
    if (it == file.tensors().end()) throw runtime_error(fmt::format("{}: no tensor {}", path, name));
    auto v = file.dequantize_tensor(it->second);
    if (!v.ok()) throw runtime_error(fmt::format("{}: tensor {}: {}", path, name, v.error()));
    values.push_back(std::move(*v));
  }
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (!list) throw PyErrSet{};
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values[i].data()),
                                            static_cast<Py_ssize_t>(values[i].size() * sizeof(float)));
    if (!b) {
      Py_DECREF(list);
      throw PyErrSet{};
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), b);
  }
  return list;
}

}  // namespace

void gguf_function_defs(PyMethodDef out[2]) {
  out[0] = function<gguf_info>(
      "gguf_info",
      "gguf_info(path)\n--\n\n"
      "path: str, a GGUF file. Returns the whole metadata and tensor directory of a GGUF file, as JSON text: {\"metadata\": {key: value}, "
      "\"tensors\": {name: {\"dims\": [int, ...] (contiguous first), \"type\": str}}}. Integers stay integers, "
      "arrays are lists. Raises RuntimeError naming the file and the fault, also when a tensor's data reaches past "
      "the end of the file.");
  out[1] = function<gguf_read_f32>(
      "gguf_read_f32",
      "gguf_read_f32(path, names)\n--\n\n"
      "The named tensors of a GGUF file dequantized to f32 (F32, F16, BF16, Q4_0, Q5_0, Q8_0, Q4_K, Q5_K, Q6_K).\n\n"
      "path: str; names: list of str.\n"
      "Returns a list of bytes, little-endian f32 values in the file's element order, one per name. Raises "
      "RuntimeError naming the file and the tensor for a missing, truncated or undecodable tensor.");
}

}  // namespace zelmor::host
