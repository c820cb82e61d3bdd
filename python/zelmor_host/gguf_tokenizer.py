"""A `tokenizers` Tokenizer built from a GGUF file's `tokenizer.ggml.*`
metadata: the byte-level BPE kind ("gpt2": tokens and merges, split by the
pre-tokenizer `tokenizer.ggml.pre` names) and the SentencePiece BPE kind
("llama": tokens and scores, byte fallback). Control and user-defined tokens
become added tokens, as in the Hugging Face tokenizer of the same model."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Literal, overload

from .model_config import UnsupportedModel

if TYPE_CHECKING:
    from tokenizers import Tokenizer

# token_type values
_NORMAL, _UNKNOWN, _CONTROL, _USER_DEFINED, _UNUSED, _BYTE = 1, 2, 3, 4, 5, 6

_LLAMA3 = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|"
           r"\s*[\r\n]+|\s+(?!\S)|\s+")
_QWEN2 = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|"
          r"\s*[\r\n]+|\s+(?!\S)|\s+")
_DEEPSEEK_V3 = (r"\p{N}{1,3}", r"[一-龥\u3040-ゟ゠-ヿ]+",
                r"[!\"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+|"
                r" ?[\p{P}\p{S}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")

# tokenizer.ggml.pre -> (split regexes, NFC normalizer); None: GPT-2's own byte-level split.
PRE_TOKENIZERS: dict[str, tuple[tuple[str, ...] | None, bool]] = {
    "default": (None, False), "gpt2": (None, False),
    "qwen2": ((_QWEN2,), True),
    "llama3": ((_LLAMA3,), False), "llama-bpe": ((_LLAMA3,), False), "glm4": ((_LLAMA3,), False),
    "deepseek-v3": (_DEEPSEEK_V3, False),
}


@overload
def _meta_list(meta: dict[str, Any], key: str, path: str, required: Literal[True] = True) -> list[Any]: ...


@overload
def _meta_list(meta: dict[str, Any], key: str, path: str, required: bool) -> list[Any] | None: ...


def _meta_list(meta: dict[str, Any], key: str, path: str, required: bool = True) -> list[Any] | None:
    v = meta.get(f"tokenizer.ggml.{key}")
    if v is None and not required:
        return None
    if not isinstance(v, list):
        raise UnsupportedModel(f"{path}: missing tokenizer.ggml.{key} in the GGUF metadata")
    return v


def _token_id(meta: dict[str, Any], key: str) -> int | None:
    v = meta.get(f"tokenizer.ggml.{key}")
    return v if isinstance(v, int) and not isinstance(v, bool) else None


def _byte_level(meta: dict[str, Any], path: str, tokens: list[str]) -> Tokenizer:
    from tokenizers import Regex, Tokenizer, decoders, models, normalizers, pre_tokenizers, processors  # noqa: PLC0415

    merges = _meta_list(meta, "merges", path)
    pre = meta.get("tokenizer.ggml.pre", "default") or "default"
    if pre not in PRE_TOKENIZERS:
        raise UnsupportedModel(f"{path}: tokenizer.ggml.pre {pre!r} is not supported (supported: "
                               f"{', '.join(PRE_TOKENIZERS)})")
    pairs: list[tuple[str, str]] = []
    for m in merges:
        parts = m.split(" ", 1) if isinstance(m, str) else []
        if len(parts) != 2:
            raise UnsupportedModel(f"{path}: tokenizer.ggml.merges holds {m!r}, not two tokens")
        pairs.append((parts[0], parts[1]))
    vocab = {t: i for i, t in reversed(list(enumerate(tokens)))}  # the first of duplicate tokens wins
    tok = Tokenizer(models.BPE(vocab=vocab, merges=pairs, ignore_merges=False))
    splits, nfc = PRE_TOKENIZERS[pre]
    if nfc:
        tok.normalizer = normalizers.NFC()
    if splits is None:
        tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)
    else:
        tok.pre_tokenizer = pre_tokenizers.Sequence(
            [pre_tokenizers.Split(Regex(r), behavior="isolated") for r in splits]
            + [pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)])
    tok.decoder = decoders.ByteLevel()
    tok.post_processor = processors.ByteLevel(trim_offsets=False)
    return tok


def _sentencepiece(meta: dict[str, Any], path: str, tokens: list[str], types: list[Any]) -> Tokenizer:
    from tokenizers import Tokenizer, decoders, models, normalizers  # noqa: PLC0415

    scores = _meta_list(meta, "scores", path)
    if len(scores) != len(tokens):
        raise UnsupportedModel(f"{path}: {len(scores)} tokenizer scores for {len(tokens)} tokens")
    vocab = {t: i for i, t in reversed(list(enumerate(tokens)))}
    # A merge for every token made of two tokens, most likely (highest score) first.
    merges: list[tuple[float, int, int, str, str]] = []
    for i, t in enumerate(tokens):
        if types[i] not in (_NORMAL, _USER_DEFINED):
            continue
        for cut in range(1, len(t)):
            a, b = t[:cut], t[cut:]
            if a in vocab and b in vocab:
                merges.append((-float(scores[i]), vocab[a], vocab[b], a, b))
    merges.sort()
    unk = _token_id(meta, "unknown_token_id")
    tok = Tokenizer(models.BPE(vocab=vocab, merges=[(a, b) for *_, a, b in merges], byte_fallback=True,
                               fuse_unk=True, unk_token=tokens[unk] if unk is not None and unk < len(tokens) else None))
    prefix = meta.get("tokenizer.ggml.add_space_prefix", True)
    tok.normalizer = normalizers.Sequence([normalizers.Prepend("▁")] * bool(prefix) + [normalizers.Replace(" ", "▁")])
    tok.decoder = decoders.Sequence([decoders.Replace("▁", " "), decoders.ByteFallback(), decoders.Fuse()]
                                    + [decoders.Strip(" ", 1, 0)] * bool(prefix))
    return tok


def gguf_tokenizer(path: str, meta: dict[str, Any]) -> tuple[Tokenizer, dict[str, str]]:
    """(Tokenizer, {"bos_token", "eos_token", ...: text}) of the GGUF metadata `meta`."""
    from tokenizers import AddedToken, processors  # noqa: PLC0415

    kind = meta.get("tokenizer.ggml.model")
    if kind is None:
        raise UnsupportedModel(f"{path}: no tokenizer in the GGUF metadata (tokenizer.ggml.model)")
    tokens = _meta_list(meta, "tokens", path)
    if not all(isinstance(t, str) for t in tokens):
        raise UnsupportedModel(f"{path}: tokenizer.ggml.tokens holds a value that is not text")
    types = _meta_list(meta, "token_type", path, required=False) or [_NORMAL] * len(tokens)
    if len(types) != len(tokens):
        raise UnsupportedModel(f"{path}: {len(types)} token types for {len(tokens)} tokens")
    if kind == "gpt2":
        tok = _byte_level(meta, path, tokens)
    elif kind == "llama":
        tok = _sentencepiece(meta, path, tokens, types)
    else:
        raise UnsupportedModel(f"{path}: tokenizer.ggml.model {kind!r} is not supported (supported: gpt2, llama)")
    tok.add_special_tokens([AddedToken(t, special=True, normalized=False) for t, k in zip(tokens, types)
                            if k == _CONTROL])
    tok.add_tokens([AddedToken(t, special=False, normalized=False) for t, k in zip(tokens, types)
                    if k == _USER_DEFINED])
    names: dict[str, str] = {}
    for key, name in (("bos_token_id", "bos_token"), ("eos_token_id", "eos_token"), ("unknown_token_id", "unk_token"),
                      ("padding_token_id", "pad_token")):
        i = _token_id(meta, key)
        if i is not None and 0 <= i < len(tokens):
            names[name] = tokens[i]
    add_bos = meta.get("tokenizer.ggml.add_bos_token", kind == "llama")
    if add_bos and "bos_token" in names:
        bos, bos_id = names["bos_token"], _token_id(meta, "bos_token_id")
        template = processors.TemplateProcessing(single=f"{bos}:0 $A:0", pair=f"{bos}:0 $A:0 {bos}:1 $B:1",
                                                 special_tokens=[(bos, bos_id)])
        post = tok.post_processor
        tok.post_processor = template if post is None else processors.Sequence([post, template])
    return tok, names
