"""The packed record of quorlane.h that a fetch hands out."""
import ctypes

SN_LENGTH = 12
MAX_FRAME_POINTS = 245758


class DecodedFrame(ctypes.Structure):
    """KinectDecodedFrame, 56 bytes."""

    _pack_ = 1
    _fields_ = [
        ("deviceNum", ctypes.c_uint8),
        ("dataType", ctypes.c_uint8),
        ("deviceSN", ctypes.c_uint8 * SN_LENGTH),
        ("zero0", ctypes.c_uint8 * 2),
        ("frameIndex", ctypes.c_uint32),
        ("vertexNum", ctypes.c_uint32),
        ("secondaryVertexNum", ctypes.c_uint32),
        ("zero1", ctypes.c_uint8 * 4),
        ("vertices", ctypes.POINTER(ctypes.c_float)),
        ("trianglesNum", ctypes.c_uint32),
        ("zero2", ctypes.c_uint8 * 4),
        ("triangles", ctypes.POINTER(ctypes.c_uint8)),
    ]
