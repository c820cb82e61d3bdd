"""`vllm serve --quantization zelmor` on a loopback port, queried with the
official `openai` client: chat completion, streaming, and concurrent requests
(batched into the same zelmor forwards) equal to the same requests one by one."""
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import pytest

from zelmor_vllm.serve_process import free_port, stop_server, wait_ready

START_TIMEOUT_S = 300
REQUEST_TIMEOUT_S = 120
MAX_TOKENS = 12


def tail(log, n=6000):
    log.flush()
    with open(log.name, errors="replace") as f:
        return f.read()[-n:]


@pytest.fixture(scope="module")
def server(tiny_qwen3):
    from openai import OpenAI

    port = free_port()
    vllm_cli = os.path.join(os.path.dirname(sys.executable), "vllm")
    log = tempfile.NamedTemporaryFile("w+", prefix="vllm-serve-", suffix=".log")
    proc = subprocess.Popen(
        [vllm_cli, "serve", tiny_qwen3[0], "--quantization", "zelmor", "--host", "127.0.0.1", "--port", str(port),
         "--served-model-name", "tiny", "--dtype", "bfloat16", "--max-model-len", "256", "--max-num-seqs", "8",
         "--kv-cache-memory-bytes", str(64 << 20), "--enforce-eager", "--seed", "0"],
        stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        client = OpenAI(base_url=f"http://127.0.0.1:{port}/v1", api_key="unused", timeout=REQUEST_TIMEOUT_S,
                        max_retries=0)
        try:
            wait_ready(proc, client, START_TIMEOUT_S)
        except RuntimeError as e:
            raise AssertionError(f"{e}:\n{tail(log)}") from None
        yield client
    finally:
        stop_server(proc)
        log.close()


def chat(client, text, **kw):
    return client.chat.completions.create(model="tiny", messages=[{"role": "user", "content": text}],
                                          max_tokens=MAX_TOKENS, temperature=0.0, **kw)


def test_chat_completion_and_its_stream_agree(server):
    done = chat(server, "the quick brown fox")
    assert done.choices[0].finish_reason in ("length", "stop") and done.usage.completion_tokens > 0
    pieces = [c.choices[0].delta.content or "" for c in chat(server, "the quick brown fox", stream=True)
              if c.choices]
    assert len(pieces) > 1 and "".join(pieces) == done.choices[0].message.content


def test_concurrent_requests_equal_sequential_ones(server):
    prompts = ["hello world", "mixture of experts", "numbers 0 1 2 3", "the lazy dog", "tiny tokenizer",
               "routes every token"]

    def complete(p):
        r = server.completions.create(model="tiny", prompt=p, max_tokens=MAX_TOKENS, temperature=0.0,
                                      extra_body={"ignore_eos": True})
        assert r.usage.completion_tokens == MAX_TOKENS
        return r.choices[0].text

    one_by_one = [complete(p) for p in prompts]
    with ThreadPoolExecutor(len(prompts)) as pool:
        together = list(pool.map(complete, prompts))
    assert together == one_by_one
