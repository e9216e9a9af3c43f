"""A PEP 517 build backend that zips the package into a pure-Python wheel.

It needs only the standard library, so `pip install bindings/python` works
offline: pip's isolated build environment has nothing to download.
"""
import base64
import hashlib
import os
import re
import zipfile

NAME = "quorlane"
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
SUMMARY = "Point-cloud frames from a Quorlane mediator as numpy arrays (ctypes bindings)"


def _version():
    with open(os.path.join(SOURCE, NAME, "__init__.py"), encoding="utf-8") as init:
        return re.search(r'^__version__ = "([^"]+)"', init.read(), re.M).group(1)


def _metadata(version):
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {version}\nSummary: {SUMMARY}\n"
            "Requires-Python: >=3.8\nRequires-Dist: numpy\n")


def _wheel_info():
    return ("Wheel-Version: 1.0\nGenerator: quorlane wheel_backend\nRoot-Is-Purelib: true\n"
            "Tag: py3-none-any\n")


def _package_files():
    """(path in the wheel, bytes) of every module of the package."""
    folder = os.path.join(SOURCE, NAME)
    for name in sorted(os.listdir(folder)):
        if name.endswith(".py"):
            with open(os.path.join(folder, name), "rb") as module:
                yield f"{NAME}/{name}", module.read()


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}\n"


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    info = f"{NAME}-{version}.dist-info"
    files = list(_package_files()) + [(f"{info}/METADATA", _metadata(version).encode()),
                                      (f"{info}/WHEEL", _wheel_info().encode())]
    record = "".join(_record_line(path, data) for path, data in files) + f"{info}/RECORD,,\n"
    wheel_name = f"{NAME}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files + [(f"{info}/RECORD", record.encode())]:
            wheel.writestr(path, data)
    return wheel_name
