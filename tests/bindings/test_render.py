"""quorlane.Render against the real quorlane-mediator and quorlane-device."""
import pytest

import quorlane
from conftest import SceneFrame, same_bits, start_device, start_mediator, start_patch_device
from driver import wait_for

SNS = ("000000000011", "000000000012")
POINTS = 3000


@pytest.fixture
def two_devices(processes, mediator):
    """Two synthetic cameras, one uploading LZ4-compressed, one raw."""
    start_device(processes, mediator, SNS[0], POINTS)
    start_device(processes, mediator, SNS[1], POINTS, "--raw")
    return mediator


def fetch_until(render, condition, what):
    return wait_for(lambda: (lambda frames: frames if condition(frames) else None)(
        render.fetch()), what)


def sns_of(frames):
    return sorted(frame.sn for frame in frames)


def test_devices_lists_every_online_device(two_devices):
    with quorlane.Render("127.0.0.1", two_devices) as render:
        wait_for(lambda: sorted(render.devices()) == list(SNS), "both devices listed")


@pytest.mark.parametrize("options", [0, quorlane.NEW_FRAMES_ONLY | quorlane.AS_SENT],
                         ids=["plain", "new_frames_as_sent"])
def test_fetched_frames_are_the_scene_bit_for_bit(two_devices, options):
    checked = {sn: set() for sn in SNS}
    with quorlane.Render("127.0.0.1", two_devices, options=options) as render:
        def three_frames_of_each():
            frames = render.fetch()
            assert render.granted() == options
            if options & quorlane.NEW_FRAMES_ONLY:
                assert all(frame.frame_index not in checked[frame.sn] for frame in frames), \
                    "a frame came twice"
            for frame in frames:
                expected = SceneFrame(int(frame.sn), frame.frame_index,
                                      frame.head_count + frame.body_count)
                assert (frame.data_type, frame.decoded) == (1, True)
                assert (frame.head_count, frame.body_count) == (expected.head_count,
                                                                expected.body_count)
                assert len(frame.points) == POINTS
                assert same_bits(frame.points, expected.points), frame.sn
                assert same_bits(frame.colors, expected.colors), frame.sn
                assert same_bits(frame.body_points, expected.points[expected.head_count:])
                checked[frame.sn].add(frame.frame_index)
            return all(len(indices) >= 3 for indices in checked.values())

        wait_for(three_frames_of_each, "three distinct frames of each device")


def test_a_posed_camera_sends_its_view_of_the_room(processes, mediator):
    sn, pose = "000000000015", "-2.2,0.4,1.5,70,-15,5"
    start_device(processes, mediator, sn, POINTS, "--room-seed", "3", "--pose=" + pose)
    with quorlane.Render("127.0.0.1", mediator) as render:
        frame = fetch_until(render, lambda frames: frames, "the posed camera's frame")[0]
    seen = frame.head_count + frame.body_count
    expected = SceneFrame(int(sn), frame.frame_index, seen, 3, pose)
    assert same_bits(frame.points, expected.points) and same_bits(frame.colors, expected.colors)
    unposed = SceneFrame(int(sn), frame.frame_index, seen)
    assert not same_bits(frame.points, unposed.points)


def test_bind_serves_one_device_until_unbind(two_devices):
    with quorlane.Render("127.0.0.1", two_devices) as render:
        fetch_until(render, lambda frames: sns_of(frames) == list(SNS), "both devices' frames")
        render.bind(SNS[1])
        for _ in range(5):
            assert sns_of(render.fetch()) == [SNS[1]]
        render.unbind()
        fetch_until(render, lambda frames: sns_of(frames) == list(SNS), "both again")
        render.unbind()
        render.bind("999999999999")  # not online: nothing is served
        assert render.fetch() == []


def test_a_frame_of_data_type_0_arrives_undecoded(processes, mediator):
    start_patch_device(processes, mediator, "000000000013", data_type=0)
    start_patch_device(processes, mediator, "000000000014", data_type=7)
    with quorlane.Render("127.0.0.1", mediator) as render:
        frames = fetch_until(render, lambda frames: len(frames) == 2, "both devices' frames")
    undecoded, decoded = sorted(frames, key=lambda frame: frame.sn)
    assert (undecoded.sn, undecoded.data_type, undecoded.decoded) == ("000000000013", 0, False)
    assert undecoded.points.shape == undecoded.colors.shape == (0, 3)
    assert (undecoded.head_count, undecoded.body_count) == (0, 0)
    assert (decoded.data_type, decoded.decoded, decoded.points.shape) == (7, True, (1681, 3))


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def test_resident_memory_stays_flat_over_200_fetches(processes):
    # A frame of 20000 points is 480 KB of floats in the library and as much
    # again in the copies: leaking either per fetch grows 96 MB in 200 fetches.
    # The mediator answers at once, with the same frame until a new one is in.
    mediator = start_mediator(processes, "--hold-ms", "0")
    points = 20000
    start_device(processes, mediator, "000000000021", points)
    with quorlane.Render("127.0.0.1", mediator) as render:
        fetch_until(render, lambda frames: frames, "the first frame")
        for _ in range(30):
            render.fetch()
        before = resident_bytes()
        for _ in range(200):
            frames = render.fetch()
            assert [len(frame.points) for frame in frames] == [points]
        growth = resident_bytes() - before
    assert growth < 32 * 1024 * 1024, f"resident memory grew {growth / 1e6:.1f} MB"


def test_frames_outlive_their_fetch(two_devices):
    """The arrays are copies: the library's memory behind them is freed and
    reused by the next fetches."""
    with quorlane.Render("127.0.0.1", two_devices) as render:
        first = fetch_until(render, lambda frames: len(frames) == 2, "both frames")
        for _ in range(3):
            render.fetch()
        for frame in first:
            expected = SceneFrame(int(frame.sn), frame.frame_index, POINTS)
            assert same_bits(frame.points, expected.points)
            assert same_bits(frame.colors, expected.colors)
