"""The point frames of a recording that quorlane-mediator --record or
quorlane-record wrote: an MCAP file of LZ4-compressed chunks, one channel
per camera. Reads exactly that layout from the start to the footer; a file
that is cut short or damaged is a RecordingError naming what and where,
and no claimed size is taken beyond what a recording can hold. Needs the
lz4 module (Debian's python3-lz4).
"""
import io
import struct
import zlib

MAGIC = b"\x89MCAP0\r\n"
MAX_RECORD = 32 * 1024 * 1024  # any record, and a chunk's records decompressed
MAX_METADATA = 64
_LZ4_MOST = 255  # the most LZ4 expands its input

_FOOTER, _CHANNEL, _MESSAGE, _CHUNK, _METADATA = 0x02, 0x04, 0x05, 0x06, 0x0C
_POINT_FRAME = "quorlane.point_frame"


class RecordingError(ValueError):
    """A file that is not a whole recording of ours."""


class _Fields:
    """The fields of one record's content, each checked against what is left."""

    def __init__(self, content, offset):
        self.content, self.offset, self.at = content, offset, 0

    def take(self, size, what):
        if size > len(self.content) - self.at:
            raise RecordingError(f"at offset {self.offset}: {what} runs past its record")
        self.at += size
        return self.content[self.at - size:self.at]

    def number(self, layout, what):
        return struct.unpack(layout, self.take(struct.calcsize(layout), what))[0]

    def text(self, what):
        raw = self.take(self.number("<I", what), what)
        try:
            return bytes(raw).decode("utf-8")
        except UnicodeDecodeError:
            raise RecordingError(f"at offset {self.offset}: {what} is not UTF-8") from None

    def mapping(self, what):
        inner = _Fields(self.take(self.number("<I", what), what), self.offset)
        pairs = {}
        while inner.at < len(inner.content):
            key = inner.text(what)
            pairs[key] = inner.text(what)
        return pairs

    def rest(self):
        return self.take(len(self.content) - self.at, "the data")


def _records(stream, end, place):
    """(offset, opcode, content) of each record from the stream's position
    up to offset end; place(offset) names an offset in errors."""
    offset = stream.tell()
    while offset < end:
        head = stream.read(9)
        if len(head) < 9 or offset + 9 > end:
            raise RecordingError(f"{place(offset)}: a record cut short")
        opcode, length = struct.unpack("<BQ", head)
        if length > MAX_RECORD:
            raise RecordingError(f"{place(offset)}: a record states {length} bytes, more "
                                 f"than a recording holds (at most {MAX_RECORD})")
        content = stream.read(length)
        if len(content) < length or offset + 9 + length > end:
            raise RecordingError(f"{place(offset)}: a record cut short")
        yield offset, opcode, memoryview(content)
        offset += 9 + length


def _chunk_records(content, offset):
    """The decompressed records of a chunk, checked against its CRC."""
    import lz4.frame
    fields = _Fields(content, offset)
    fields.take(16, "the chunk's times")
    size = fields.number("<Q", "the chunk's size")
    crc = fields.number("<I", "the chunk's CRC")
    compression = fields.text("the chunk's compression")
    compressed = bytes(fields.take(fields.number("<Q", "the chunk's records"),
                                   "the chunk's records"))
    if size > MAX_RECORD or size > _LZ4_MOST * len(compressed):
        raise RecordingError(f"at offset {offset}: a chunk states {size} bytes, more than a "
                             f"recording holds (at most {MAX_RECORD})")
    if compression == "":
        records = compressed
    elif compression == "lz4":
        decompressor = lz4.frame.LZ4FrameDecompressor()
        try:
            records = decompressor.decompress(compressed, max_length=size + 1)
        except RuntimeError as error:
            raise RecordingError(f"at offset {offset}: a chunk does not decompress "
                                 f"({error})") from None
        if not decompressor.eof:
            raise RecordingError(f"at offset {offset}: a chunk's records are not the size "
                                 f"it states ({size})")
    else:
        raise RecordingError(f"at offset {offset}: a chunk compressed with {compression!r}, "
                             "not lz4")
    if len(records) != size:
        raise RecordingError(f"at offset {offset}: a chunk's records are not the size it "
                             f"states ({size})")
    if crc and zlib.crc32(records) != crc:
        raise RecordingError(f"at offset {offset}: a chunk's CRC does not match its records")
    return records


def _at_offset(offset):
    return f"at offset {offset}"


class Camera:
    """A channel of the recording: the camera's SN and data type. Channels
    of other encodings (the standard form's clouds, /tf_static) are kept
    with their encoding only, and their messages passed over."""

    def __init__(self, fields):
        from .sn import SN_LENGTH, sn_text
        fields.number("<H", "the schema id")
        fields.text("the topic")
        self.encoding = fields.text("the message encoding")
        metadata = fields.mapping("the channel's metadata")
        if self.encoding != _POINT_FRAME:
            return
        try:
            raw = bytes.fromhex(metadata["sn_hex"])
            self.data_type = int(metadata["data_type"])
        except (KeyError, ValueError):
            raise RecordingError(f"at offset {fields.offset}: a channel without our sn_hex "
                                 "and data_type") from None
        if len(raw) != SN_LENGTH:
            raise RecordingError(f"at offset {fields.offset}: sn_hex is not {SN_LENGTH} bytes")
        self.sn = sn_text(raw)


def messages(path):
    """(camera, frame index, point frame bytes) of every frame in path, in
    file order; RecordingError for anything but a whole recording."""
    with open(path, "rb") as stream:
        if stream.read(len(MAGIC)) != MAGIC:
            raise RecordingError(f"{path}: not an MCAP file (no magic at its start)")
        end = stream.seek(0, io.SEEK_END)
        stream.seek(len(MAGIC))
        cameras, metadata = {}, 0
        for offset, opcode, content in _records(stream, end, _at_offset):
            if opcode == _FOOTER:
                if stream.read(len(MAGIC) + 1) != MAGIC:
                    raise RecordingError(f"at offset {offset}: no closing magic after the "
                                         "footer")
                return
            if opcode == _METADATA:
                metadata += 1
                if metadata > MAX_METADATA:
                    raise RecordingError(f"at offset {offset}: more than {MAX_METADATA} "
                                         "metadata records")
            if opcode == _CHUNK:
                records = _chunk_records(content, offset)
                inner = _records(io.BytesIO(records), len(records),
                                 lambda at, chunk=offset: f"at offset {chunk}: in the chunk, "
                                 f"at byte {at}")
                for _, inner_opcode, inner_content in inner:
                    yield from _message(cameras, inner_opcode, _Fields(inner_content, offset))
            else:
                yield from _message(cameras, opcode, _Fields(content, offset))
    raise RecordingError(f"{path}: cut short, no footer (quorlane-record --recover mends it)")


def _message(cameras, opcode, fields):
    if opcode == _CHANNEL:
        channel = fields.number("<H", "the channel id")
        cameras[channel] = Camera(fields)
    elif opcode == _MESSAGE:
        channel = fields.number("<H", "the channel id")
        if channel not in cameras:
            raise RecordingError(f"at offset {fields.offset}: a frame of channel {channel} "
                                 "before its channel record")
        sequence = fields.number("<I", "the frame index")
        fields.take(16, "the frame's times")
        camera = cameras[channel]
        if camera.encoding == _POINT_FRAME:
            yield camera, sequence, fields.rest()
