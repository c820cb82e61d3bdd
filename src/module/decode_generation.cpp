// The bridge between the decode graph and the host: borrowing an engine's
// expert store, and the two generation loops, one of which turns tokens into
// text with the Hugging Face `tokenizers` package (called under the GIL the
// loop already holds) and streams them to a host callback.
#include "module/decode_generation.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/mapped_file.hpp"
#include "decode/decode_mlp.hpp"
#include "decode/sampling.hpp"
#include "moe/engine.hpp"

namespace zelmor::host {
namespace {

// An owned reference, released on scope exit.
struct Ref {
  PyObject* p = nullptr;
  explicit Ref(PyObject* o = nullptr) : p(o) {}
  ~Ref() { Py_XDECREF(p); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  explicit operator bool() const { return p != nullptr; }
};

// The pending host exception's text (cleared), for wrapping into our message.
std::string take_error_text() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text = "unknown error";
  if (value) {
    Ref s(PyObject_Str(value));
    if (s && PyUnicode_Check(s.p)) {
      const char* c = PyUnicode_AsUTF8(s.p);
      if (c) text = c;
    }
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return text;
}

GenerateParams params(uint64_t first_token, uint64_t start_position, uint64_t max_tokens, float temperature,
                      uint64_t top_k, float top_p, std::vector<uint64_t> stop_ids, const SamplingExtras& x) {
  GenerateParams p{first_token, start_position, max_tokens, temperature, top_k, top_p, std::move(stop_ids)};
  p.seed = x.seed;
  p.min_p = x.min_p;
  p.repeat_penalty = x.repeat_penalty;
  if (x.penalty_ids) p.penalty_ids = *x.penalty_ids;
  return p;
}

// A tokenizer loaded from a tokenizer.json text; decodes ids with special tokens skipped.
class Detokenizer {
 public:
  explicit Detokenizer(const std::string& path) {
    auto fail_with = [&](const std::string& why) {
      throw runtime_error(fmt::format("Failed to load tokenizer {}: {}", path, why));
    };
    // Mapped, so only a regular file is read: a FIFO or directory there fails at once.
    std::error_code ec;
    const MappedFile file = MappedFile::open_read_only(path, ec);
    if (ec) fail_with(ec.message());
    Ref mod(PyImport_ImportModule("tokenizers"));
    if (!mod) fail_with(take_error_text());
    Ref cls(PyObject_GetAttrString(mod.p, "Tokenizer"));
    if (!cls) fail_with(take_error_text());
    const std::string json(reinterpret_cast<const char*>(file.data()), file.size());
    Ref str(PyUnicode_DecodeUTF8(json.data(), static_cast<Py_ssize_t>(json.size()), "strict"));
    if (!str) fail_with(take_error_text());
    tok_ = PyObject_CallMethod(cls.p, "from_str", "O", str.p);
    if (!tok_) fail_with(take_error_text());
  }
  ~Detokenizer() { Py_XDECREF(tok_); }
  Detokenizer(const Detokenizer&) = delete;
  Detokenizer& operator=(const Detokenizer&) = delete;

  // The decoded text of ids as one host str; a decoding error gives "".
  PyObject* decode(const std::vector<size_t>& ids) const {
    Ref list(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    if (!list) throw PyErrSet{};
    for (size_t i = 0; i < ids.size(); ++i) {
      PyObject* id = PyLong_FromSize_t(ids[i]);
      if (!id) throw PyErrSet{};
      PyList_SET_ITEM(list.p, static_cast<Py_ssize_t>(i), id);
    }
    Ref method(PyObject_GetAttrString(tok_, "decode"));
    Ref args(method ? PyTuple_Pack(1, list.p) : nullptr);
    Ref kwargs(args ? Py_BuildValue("{s:O}", "skip_special_tokens", Py_True) : nullptr);
    PyObject* text = kwargs ? PyObject_Call(method.p, args.p, kwargs.p) : nullptr;
    if (!text || !PyUnicode_Check(text)) {
      Py_XDECREF(text);
      PyErr_Clear();
      return PyUnicode_FromStringAndSize("", 0);
    }
    return text;
  }

 private:
  PyObject* tok_ = nullptr;
};

// True when the text ends in U+FFFD, the decoder's mark of an incomplete
// UTF-8 sequence (a character split over several byte-level tokens).
bool ends_incomplete(PyObject* text) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  return n > 0 && PyUnicode_READ_CHAR(text, n - 1) == 0xFFFD;
}

// A character is at most 4 bytes, so at most 4 byte-level tokens are held back.
constexpr size_t kMaxHeld = 4;

}  // namespace

void set_moe_store_impl(DecodeStore& s, AnyObject engine) {
  if (std::strcmp(Py_TYPE(engine.obj)->tp_name, "zelmor.ZelmorEngine") != 0)
    raise_type("engine", "ZelmorEngine", engine.obj);
  auto* inst = reinterpret_cast<Instance<Engine>*>(engine.obj);
  Borrow borrow(inst->flag, Access::Exclusive);
  const Engine& e = *inst->core;
  if (!e.store) throw runtime_error("Engine has no weight store");
  set_moe_store(s, e.store, e.parallel);
}

PyObject* generate_batch_impl(DecodeStore& s, uint64_t first_token, uint64_t start_position, uint64_t max_tokens,
                              float temperature, uint64_t top_k, float top_p, std::vector<uint64_t> stop_ids,
                              std::optional<uint64_t> seed, float min_p, float repeat_penalty,
                              std::optional<std::vector<uint64_t>> penalty_ids) {
  require_graph(s);
  check_sampling_settings(temperature, top_p, min_p, repeat_penalty);
  std::vector<size_t> out;
  run_generation(s, params(first_token, start_position, max_tokens, temperature, top_k, top_p, std::move(stop_ids),
                           SamplingExtras{seed, min_p, repeat_penalty, std::move(penalty_ids)}),
                 "generate_batch", [&](size_t next, FinishReason) { out.push_back(next); });
  Ref list(PyList_New(static_cast<Py_ssize_t>(out.size())));
  if (!list) throw PyErrSet{};
  for (size_t i = 0; i < out.size(); ++i) {
    PyObject* id = PyLong_FromSize_t(out[i]);
    if (!id) throw PyErrSet{};
    PyList_SET_ITEM(list.p, static_cast<Py_ssize_t>(i), id);
  }
  PyObject* result = list.p;
  list.p = nullptr;
  return result;
}

uint64_t generate_loop_impl(DecodeStore& s, uint64_t first_token, uint64_t start_position, uint64_t max_tokens,
                            float temperature, uint64_t top_k, float top_p, std::vector<uint64_t> stop_ids,
                            std::string tokenizer_path, AnyObject callback, std::optional<uint64_t> seed,
                            float min_p, float repeat_penalty, std::optional<std::vector<uint64_t>> penalty_ids) {
  require_graph(s);
  check_sampling_settings(temperature, top_p, min_p, repeat_penalty);
  const Detokenizer tok(tokenizer_path);
  std::vector<size_t> held;  // tokens whose text is an incomplete character so far
  return run_generation(
      s, params(first_token, start_position, max_tokens, temperature, top_k, top_p, std::move(stop_ids),
                SamplingExtras{seed, min_p, repeat_penalty, std::move(penalty_ids)}),
      "generate_loop", [&](size_t next, FinishReason reason) {
        held.push_back(next);
        Ref text(tok.decode(held));
        if (!text) throw PyErrSet{};
        if (reason == FinishReason::None && held.size() < kMaxHeld && ends_incomplete(text.p)) {
          Py_DECREF(text.p);
          text.p = PyUnicode_FromStringAndSize("", 0);
          if (!text) throw PyErrSet{};
        } else {
          held.clear();
        }
        PyObject* why = reason == FinishReason::Stop     ? PyUnicode_FromString("stop")
                        : reason == FinishReason::Length ? PyUnicode_FromString("length")
                                                         : Py_NewRef(Py_None);
        Ref reason_obj(why);
        if (!reason_obj) throw PyErrSet{};
        Ref id(PyLong_FromSize_t(next));
        if (!id) throw PyErrSet{};
        Ref result(PyObject_CallFunctionObjArgs(callback.obj, id.p, text.p, reason_obj.p, nullptr));
        if (!result) {
          if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
          throw PyErrSet{};
        }
      });
}

}  // namespace zelmor::host
