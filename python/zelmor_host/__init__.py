"""Reference host for the zelmor runtime: command-line entry points and helpers
that map a model directory onto the native module."""

__all__ = ["cache_cli", "cli", "demo"]
