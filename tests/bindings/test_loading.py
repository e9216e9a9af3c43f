"""Where the package looks for the library, and what it says when it fails."""
import os
import subprocess
import sys

from conftest import program

PROBE = "import quorlane; print(quorlane.library_version(), quorlane.__version__)"


def run_probe(**variables):
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("QUORLANE_LIBRARY", "LD_LIBRARY_PATH")}
    environment.update(variables)
    return subprocess.run([sys.executable, "-c", PROBE], env=environment, capture_output=True,
                          text=True, timeout=60)


def test_quorlane_library_names_the_file_or_its_folder():
    library = program("QUORLANE_LIBRARY")
    for given in (library, os.path.dirname(library)):
        probe = run_probe(QUORLANE_LIBRARY=given)
        assert probe.returncode == 0, probe.stderr
        library_version, package_version = probe.stdout.split()
        assert library_version == package_version


def test_a_library_not_found_names_every_place_tried(tmp_path):
    missing = str(tmp_path / "libquorlane.so")
    probe = run_probe(QUORLANE_LIBRARY=missing)
    assert probe.returncode != 0
    assert "LibraryNotFoundError: cannot load the Quorlane library; tried:" in probe.stderr
    for place in ("next to the package:", f"QUORLANE_LIBRARY: {missing}: no such file",
                  "the system paths: libquorlane.so.1", "CMake target python-wheel"):
        assert place in probe.stderr
