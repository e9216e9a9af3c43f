"""Device SNs: 12 bytes on the wire, zero padded, any byte allowed."""
import ctypes

from .records import SN_LENGTH


def sn_text(raw):
    """An SN's 12 bytes as text, zero padding removed; every byte kept (latin-1)."""
    return bytes(raw[:SN_LENGTH]).rstrip(b"\0").decode("latin-1")


def sn_buffer(sn):
    """An SN (str or bytes, 1 to 12 bytes) zero padded in the 13 bytes the
    library reads 12 of."""
    raw = sn.encode("latin-1") if isinstance(sn, str) else bytes(sn)
    if not 1 <= len(raw) <= SN_LENGTH:
        raise ValueError(f"an SN has 1 to {SN_LENGTH} bytes, got {sn!r}")
    return ctypes.create_string_buffer(raw, SN_LENGTH + 1)
