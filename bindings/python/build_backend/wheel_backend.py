"""A PEP 517 build backend that zips the package into a wheel.

It needs only the standard library, so `pip install bindings/python` works
offline: pip's isolated build environment has nothing to download. Given a
built library (the config setting `library`, or `--library` when run as a
script, as CMake's python-wheel target does), the wheel carries it inside the
package and is tagged for the library's platform; without one it is a
pure-Python wheel that loads the library from elsewhere.
"""
import argparse
import base64
import hashlib
import os
import re
import sysconfig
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


def _platform_tag(library):
    """py3-none-any without a library; else the library's platform (a .dll is
    the Windows x86-64 build, anything else the building machine's)."""
    if library is None:
        return "py3-none-any"
    if library.lower().endswith(".dll"):
        return "py3-none-win_amd64"
    return "py3-none-" + re.sub(r"[-.]", "_", sysconfig.get_platform())


def _wheel_info(tag, pure):
    return ("Wheel-Version: 1.0\nGenerator: quorlane wheel_backend\n"
            f"Root-Is-Purelib: {'true' if pure else 'false'}\nTag: {tag}\n")


def _read(path):
    with open(path, "rb") as file:
        return file.read()


def _package_files(library):
    """(path in the wheel, bytes) of every module of the package, and of the
    library under the name the package loads it by."""
    folder = os.path.join(SOURCE, NAME)
    for name in sorted(os.listdir(folder)):
        if name.endswith(".py"):
            yield f"{NAME}/{name}", _read(os.path.join(folder, name))
    if library is not None:
        inside = "quorlane.dll" if library.lower().endswith(".dll") else "libquorlane.so"
        yield f"{NAME}/{inside}", _read(library)


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}\n"


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    library = (config_settings or {}).get("library")
    if library is not None:
        library = os.path.abspath(library)
    version = _version()
    tag = _platform_tag(library)
    info = f"{NAME}-{version}.dist-info"
    files = list(_package_files(library)) + [
        (f"{info}/METADATA", _metadata(version).encode()),
        (f"{info}/WHEEL", _wheel_info(tag, library is None).encode())]
    record = "".join(_record_line(path, data) for path, data in files) + f"{info}/RECORD,,\n"
    wheel_name = f"{NAME}-{version}-{tag}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files + [(f"{info}/RECORD", record.encode())]:
            wheel.writestr(path, data)
    return wheel_name


def main():
    parser = argparse.ArgumentParser(description="Builds the quorlane wheel into a folder.")
    parser.add_argument("--library", help="the built library to carry inside the package")
    parser.add_argument("folder", help="where the wheel goes (made if missing)")
    arguments = parser.parse_args()
    os.makedirs(arguments.folder, exist_ok=True)
    settings = {"library": arguments.library} if arguments.library else {}
    print(os.path.join(arguments.folder, build_wheel(arguments.folder, settings)))


if __name__ == "__main__":
    main()
