"""`zelmor-generate --chat` in a pseudo-terminal: the `> ` marker once the
model is ready, Ctrl-C stops a reply and returns to the marker with a notice
on its own line, Ctrl-D or Ctrl-C at the marker ends the chat."""
import io
import json
import os
import pty
import select
import sys
import time

import pytest

from zelmor_host.synthetic_model import write_synthetic_full_model

TEMPLATE = ("{% for m in messages %}{{ m['role'] }}: {{ m['content'] }}\n{% endfor %}"
            "{% if add_generation_prompt %}assistant: {% endif %}")


@pytest.fixture(scope="module")
def chat_model(tmp_path_factory):
    # Wide enough that a 4000-token reply lasts seconds, and with no end token: Ctrl-C always lands in the reply.
    path = write_synthetic_full_model(str(tmp_path_factory.mktemp("chat")), hidden=1024, inter=512, vocab=8192,
                                      heads=8, kv_heads=2, head_dim=128)
    with open(os.path.join(path, "tokenizer_config.json"), "w") as f:
        json.dump({"chat_template": TEMPLATE}, f)
    return path


class Terminal:
    def __init__(self, argv):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:  # the child: straight into the command, the pty its controlling terminal
            os.execv(sys.executable, [sys.executable, *argv])
        self.seen = b""

    def expect(self, text, timeout=120):
        """Reads until `text` appears; returns everything read up to it."""
        end = time.monotonic() + timeout
        while text not in self.seen:
            ready, _, _ = select.select([self.fd], [], [], max(0.0, end - time.monotonic()))
            data = os.read(self.fd, 4096) if ready else b""
            assert data, f"no {text!r} on the terminal; it shows {self.seen[-400:]!r}"
            self.seen += data
        head, _, self.seen = self.seen.partition(text)
        return head

    def type(self, keys):
        os.write(self.fd, keys)

    def exit_status(self):
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        return os.waitstatus_to_exitcode(status)


@pytest.mark.parametrize("leave,status", [(b"\x04", 0), (b"\x03", 130)], ids=["ctrl_d", "ctrl_c"])
def test_ctrl_c_stops_the_reply_and_returns_to_the_prompt(chat_model, leave, status):
    term = Terminal(["-m", "zelmor_host.cli", "-m", chat_model, "--chat", "-n", "4000", "--max-seq", "4096",
                     "-t", "2"])
    term.expect(b"> ")
    term.type(b"hello world\r")
    term.expect(b"hello world\r\n")
    time.sleep(0.5)  # into the reply
    term.type(b"\x03")
    reply = term.expect(b"> ")
    assert reply.endswith(b"\r\n(reply stopped)\r\n"), reply[-200:]
    term.type(leave)
    assert term.exit_status() == status


def test_left_out_messages_are_the_oldest_after_the_system_message(monkeypatch, capsys):
    from zelmor_host.chat_terminal import chat_loop
    from zelmor_host.generation import Generation

    class Model:  # leaves out the oldest exchange on the third turn, as a full cache does
        def __init__(self):
            self.seen = []

        def chat(self, messages, stream, **sampling):
            self.seen.append([m["content"] for m in messages])
            stream("reply")
            return Generation(prompt_tokens=1, text=f"reply {len(self.seen)}",
                              dropped_messages=2 if len(self.seen) == 3 else 0)

    monkeypatch.setattr(sys, "stdin", io.StringIO("one\ntwo\nthree\nfour\n"))
    model = Model()
    assert chat_loop(model, {}, "be brief", 64, lambda g: "summary") == 0
    assert model.seen[3] == ["be brief", "two", "reply 2", "three", "reply 3", "four"]
    out, err = capsys.readouterr()
    assert out == "reply\n" * 4 and "context full (--max-seq 64): left out the oldest 2 messages\n" in err
