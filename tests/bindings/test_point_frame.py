"""encode_point_frame: the layout of quorlane.h, and the exact inverse of a
render client's decoding; decode_point_frame: that decoding, for frames
read from a recording."""
import os
import struct

import numpy
import pytest

from conftest import SceneFrame, same_bits
from quorlane import encode_point_frame
from quorlane.point_frame import decode_point_frame
from quorlane.records import MAX_FRAME_POINTS

MILLIMETRE = numpy.float32(0.001)
COLOUR_STEP = numpy.float32(0.003921569)


def decode(frame):
    """What a render client decodes from a point frame: points, colours, head count."""
    head = struct.unpack_from("<I", frame)[0]
    body = struct.unpack_from("<I", frame, 8 + 9 * head)[0]
    records = numpy.frombuffer(frame[8:8 + 9 * head] + frame[16 + 9 * head:],
                               dtype=[("mm", "<i2", (3,)), ("colour", "u1", (3,))])
    assert len(records) == head + body
    return (records["mm"].astype(numpy.float32) * MILLIMETRE,
            records["colour"].astype(numpy.float32) * COLOUR_STEP, head)


def test_the_layout_of_three_head_points():
    # The README's device: three points a metre ahead, red, green, blue.
    frame = encode_point_frame([[-0.1, 0, 1], [0, 0.1, 1], [0.1, 0, 1]],
                               [[1, 0, 0], [0, 1, 0], [0, 0, 1]])
    points = b"".join(struct.pack("<hhh3B", *values) for values in [
        (-100, 0, 1000, 255, 0, 0), (0, 100, 1000, 0, 255, 0), (100, 0, 1000, 0, 0, 255)])
    assert frame == struct.pack("<I4x", 3) + points + struct.pack("<If", 0, 0.0)


def test_head_and_body_runs_with_the_body_parameter():
    frame = encode_point_frame(numpy.zeros((5, 3)), numpy.zeros((5, 3)), head_count=2,
                               body_param=-1.25)
    assert len(frame) == 16 + 9 * 5
    assert struct.unpack_from("<I", frame) == (2,)
    assert struct.unpack_from("<If", frame, 8 + 9 * 2) == (3, -1.25)


def test_an_empty_frame_is_its_two_counts():
    assert encode_point_frame(numpy.zeros((0, 3)), numpy.zeros((0, 3))) == bytes(16)


def test_every_decoded_value_encodes_back_to_itself():
    every_mm = numpy.arange(-32768, 32768, dtype=numpy.int16).astype(numpy.float32) * MILLIMETRE
    points = numpy.stack([every_mm, every_mm[::-1], numpy.roll(every_mm, 7)], axis=1)
    every_colour = numpy.arange(256, dtype=numpy.float32) * COLOUR_STEP
    colors = numpy.resize(every_colour, (len(points), 3))
    decoded_points, decoded_colors, head = decode(encode_point_frame(points, colors, 1000))
    assert head == 1000
    assert same_bits(decoded_points, points)
    assert same_bits(decoded_colors, colors)


def test_a_scene_frame_encodes_back_to_itself():
    scene = SceneFrame(7, 3, 5000)
    points, colors, head = decode(encode_point_frame(scene.points, scene.colors,
                                                     scene.head_count))
    assert head == scene.head_count
    assert same_bits(points, scene.points) and same_bits(colors, scene.colors)


@pytest.mark.parametrize("points, colors, message", [
    ([[32.768, 0, 0]], [[0, 0, 0]], r"points\[0, 0\] = 32.768 is outside -32.768..32.767"),
    ([[0, -32.7686, 0]], [[0, 0, 0]], r"points\[0, 1\]"),
    ([[0, 0, float("nan")]], [[0, 0, 0]], r"points\[0, 2\] = nan"),
    ([[0, 0, float("inf")]], [[0, 0, 0]], r"points\[0, 2\] = inf"),
    ([[0, 0, 0]], [[1.002, 0, 0]], r"colors\[0, 0\] = 1.002 is outside 0..1"),
    ([[0, 0, 0]], [[0, -0.002, 0]], r"colors\[0, 1\]"),
    ([[0, 0, 0], [0, 0, 0]], [[0, 0, 0]], "2 points but 1 colours"),
    ([[0, 0]], [[0, 0]], r"points must be N x 3, got shape \(1, 2\)"),
])
def test_values_no_record_holds_are_refused(points, colors, message):
    with pytest.raises(ValueError, match=message):
        encode_point_frame(points, colors)


def test_the_extreme_values_are_held():
    frame = encode_point_frame([[32.767, -32.768, 0]], [[1, 0, 0.5]])
    assert struct.unpack_from("<hhh3B", frame, 8) == (32767, -32768, 0, 255, 0, 128)


def test_at_most_a_full_frame_of_points():
    assert len(encode_point_frame(numpy.zeros((MAX_FRAME_POINTS, 3)),
                                  numpy.zeros((MAX_FRAME_POINTS, 3)))) == 0x21C000 - 2
    with pytest.raises(ValueError, match=f"at most {MAX_FRAME_POINTS}"):
        encode_point_frame(numpy.zeros((MAX_FRAME_POINTS + 1, 3)),
                           numpy.zeros((MAX_FRAME_POINTS + 1, 3)))


@pytest.mark.parametrize("head_count", [-1, 3])
def test_a_head_count_beyond_the_points_is_refused(head_count):
    with pytest.raises(ValueError, match="head_count"):
        encode_point_frame(numpy.zeros((2, 3)), numpy.zeros((2, 3)), head_count)


def test_a_scene_frame_decodes_to_the_floats_a_render_client_gets():
    scene = SceneFrame(7, 3, 5000)
    frame = encode_point_frame(scene.points, scene.colors, scene.head_count)
    for data in (frame, frame + b"carried unread"):
        points, colors = decode_point_frame(data)
        assert same_bits(points, scene.points) and same_bits(colors, scene.colors)


# Counts that claim more points than the bytes hold, or than a frame holds.
@pytest.mark.parametrize("data", [
    b"", bytes(7), struct.pack("<I4x", 1) + bytes(9), struct.pack("<I4x", 0) + bytes(7),
    struct.pack("<I4xIf", 0, 2, 0.0) + bytes(17),
    struct.pack("<I4x", MAX_FRAME_POINTS + 1),
    struct.pack("<I4xIf", 1, MAX_FRAME_POINTS, 0.0)[:8] + bytes(9)
    + struct.pack("<If", MAX_FRAME_POINTS, 0.0) + bytes(9 * MAX_FRAME_POINTS)])
def test_a_frame_short_of_its_counts_decodes_to_nothing(data):
    assert decode_point_frame(data) is None


# The recordings of the fuzzer's corpus: a sample camera's frames 0 and 1 of
# 61 bytes, in both forms; in the standard form alone there are no point
# frames to read, and its channels, /tf_static among them, are no error.
CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "fuzz",
                      "corpus", "recording_reader")


@pytest.mark.parametrize("name, frames", [("standard_form_both.mcap", [0, 1]),
                                          ("standard_form.mcap", [])])
def test_recordings_of_the_standard_form_give_their_point_frames(name, frames):
    from quorlane.recording import messages
    read = list(messages(os.path.join(CORPUS, name)))
    assert [index for _, index, _ in read] == frames
    assert all(camera.sn == "SAMPLE100000" and len(data) == 61 for camera, _, data in read)
