"""What every Python test driver shares: failures, checks and bounded waits.

A driver puts this folder on its module path and imports from here:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    os.pardir, "support"))
"""
import time

DEADLINE = 30  # seconds before a wait counts as hung


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(condition, what, deadline=DEADLINE):
    """condition's first true result; it is asked at least once."""
    end = time.monotonic() + deadline
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() >= end:
            raise Failure("gave up waiting: " + what)
        time.sleep(0.05)


def read_text(path):
    """A file's text, or "" while it does not exist."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""
