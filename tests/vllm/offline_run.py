"""Offline vLLM runs for the plugin tests, in a process of their own (vLLM's
engine does not come apart cleanly inside a test process) and one after
another in it (vLLM's start-up dominates a tiny model's run): per run,
full-vocabulary prompt log-probabilities and greedy tokens of a fixed prompt,
one JSON line each on stdout (a run that fails prints its error instead and
the next one still runs). A run's "model" replaces MODEL_DIR; "tp", "pp" and
"ep" ask for tensor, pipeline and expert parallelism (worker processes).

    python offline_run.py MODEL_DIR '[{}, {"quantization": "zelmor", "settings": {"bits": 8}}]' '[ids...]' MAX_TOKENS
"""
import gc
import json
import os
import sys

# Engine core and worker in this process: no re-import of vLLM per run.
os.environ["VLLM_ENABLE_V1_MULTIPROCESSING"] = "0"
TOP = 5  # candidates reported per greedy step


def run(model_dir, opts, ids, max_tokens):
    from vllm import LLM, SamplingParams
    from vllm.inputs import TokensPrompt

    kw = {}
    if opts.get("quantization"):
        kw["quantization"] = opts["quantization"]
        if "settings" in opts:
            kw["hf_overrides"] = {"quantization_config_dict_json": json.dumps(opts["settings"])}
    for key, arg in (("tp", "tensor_parallel_size"), ("pp", "pipeline_parallel_size")):
        if opts.get(key, 1) > 1:
            kw[arg] = opts[key]
            kw["distributed_executor_backend"] = "mp"
    if opts.get("ep"):
        kw["enable_expert_parallel"] = True
    llm = LLM(model=opts.get("model", model_dir), dtype="bfloat16", max_model_len=256, max_num_seqs=4, enforce_eager=True, seed=0,
              kv_cache_memory_bytes=64 << 20, max_logprobs=-1, **kw)
    vocab = llm.llm_engine.model_config.get_vocab_size()
    params = SamplingParams(temperature=0.0, max_tokens=max_tokens, prompt_logprobs=vocab, logprobs=TOP)
    out = llm.generate([TokensPrompt(prompt_token_ids=ids)], params, use_tqdm=False)[0]
    rows = []
    for pos in out.prompt_logprobs[1:]:  # position 0 has no prediction
        row = [0.0] * vocab
        for tok, lp in pos.items():
            row[tok] = lp.logprob
        rows.append(row)
    gen = out.outputs[0]
    top = [sorted(((t, lp.logprob) for t, lp in step.items()), key=lambda tl: -tl[1])[:TOP] for step in gen.logprobs]
    print(json.dumps({"prompt_logprobs": rows, "tokens": list(gen.token_ids),
                      "token_logprobs": [lp[t].logprob for t, lp in zip(gen.token_ids, gen.logprobs)],
                      # how clear each greedy choice was: first minus second log-probability
                      "token_margins": [float(step[0][1] - step[1][1]) for step in top],
                      "top": top}),
          flush=True)
    llm.llm_engine.engine_core.shutdown()
    del llm
    gc.collect()


def main():
    model_dir, runs, ids, max_tokens = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3]), int(sys.argv[4])
    for opts in runs:
        try:
            run(model_dir, opts, ids, max_tokens)
        except Exception as e:  # noqa: BLE001  (reported to the test, which fails on it)
            import traceback

            traceback.print_exc()
            print(json.dumps({"error": f"{type(e).__name__}: {e}"}), flush=True)


if __name__ == "__main__":
    main()
