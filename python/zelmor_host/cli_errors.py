"""What every zelmor_host entry point shares: a failure is one line on
standard error ("<prog>: error: <message>") and exit status 2, never a
traceback; an interrupt exits with 130."""

from __future__ import annotations

import sys
from collections.abc import Callable, Sequence


class UsageError(Exception):
    """A bad command line or environment, found before any work starts."""


def run(prog: str, main: Callable[[Sequence[str] | None], int], argv: Sequence[str] | None = None) -> int:
    """Calls main(argv) and turns its failures into one line and status 2."""
    try:
        return main(argv)
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return 130
    except (UsageError, OSError, RuntimeError, ValueError, TypeError, OverflowError) as e:
        print(f"{prog}: error: {e}", file=sys.stderr)
        return 2
    except BaseException as e:  # the native module's InternalFault derives from BaseException
        if type(e).__name__ != "InternalFault":
            raise
        print(f"{prog}: error: internal fault: {e}", file=sys.stderr)
        return 2
