"""Shared pytest set-up: a skipped test is a hidden failure, so skips fail."""
import os
import sys

import pytest

# Fixture writers (safetensors model directories, GGUF files) live beside the tests.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.skipped and not hasattr(report, "wasxfail"):
        report.outcome = "failed"
        report.longrepr = f"skipped tests count as failures: {report.longrepr}"
