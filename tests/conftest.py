"""Set-up shared by the Python and vLLM plugin tests (each in its own
virtualenv): a skipped test is a hidden failure, so skips fail; the fixture
writers (safetensors model directories, GGUF files) are importable."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "fixtures"))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.skipped and not hasattr(report, "wasxfail"):
        report.outcome = "failed"
        report.longrepr = f"skipped tests count as failures: {report.longrepr}"
