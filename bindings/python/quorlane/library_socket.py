"""The library's socket, found among the process's descriptors, so that a call
blocked on it can be ended: once the socket is shut down, a blocked receive,
send or connect returns at once with a failure.

The library does not hand its socket out. Its init creates one TCP socket, so
the socket is the one TCP socket that appeared during the init; when another
thread created one meanwhile, or where the descriptors cannot be listed
(/proc/self/fd is Linux's; Windows has none), it is not found and nothing is
shut down.
"""
import os
import socket

_DESCRIPTORS = "/proc/self/fd"


def _sockets():
    """{descriptor: "socket:[inode]"} of the process's sockets; {} where the
    descriptors cannot be listed."""
    try:
        names = os.listdir(_DESCRIPTORS)
    except OSError:
        return {}
    found = {}
    for name in names:
        try:
            link = os.readlink(os.path.join(_DESCRIPTORS, name))
        except OSError:
            continue  # closed since the listing
        if link.startswith("socket:"):
            found[int(name)] = link
    return found


def _tcp_stream(descriptor):
    try:
        with socket.socket(fileno=os.dup(descriptor)) as copy:
            return copy.type == socket.SOCK_STREAM and copy.family in (socket.AF_INET,
                                                                        socket.AF_INET6)
    except OSError:
        return False


def _shut_down(descriptor):
    try:
        with socket.socket(fileno=os.dup(descriptor)) as copy:
            copy.shutdown(socket.SHUT_RDWR)
    except OSError:
        return False
    return True


class LibrarySocket:
    """Made right before an init: remembers the sockets already open."""

    def __init__(self):
        self._before = set(_sockets().values())
        self._pinned = False
        self._found = None  # (descriptor, link), pinned once the init has returned

    def _new(self):
        """The one TCP socket opened since construction, or None."""
        new = [(descriptor, link) for descriptor, link in _sockets().items()
               if link not in self._before and _tcp_stream(descriptor)]
        return new[0] if len(new) == 1 else None

    def init_returned(self):
        """Pins the socket down once the init has made it: sockets opened later
        by other threads are then never taken for it."""
        self._found = self._new()
        self._pinned = True

    def shut_down(self):
        """Shuts the library's socket down while one of its calls runs; True
        when a socket was found and shut down."""
        candidate = self._found if self._pinned else self._new()
        if candidate is None:
            return False
        descriptor, link = candidate
        if _sockets().get(descriptor) != link:
            return False
        return _shut_down(descriptor)
