"""The package installs offline with pip, and with the library's CMake install."""
import glob
import os
import subprocess
import sys
import sysconfig

from conftest import program
from test_readme import run_python_example

PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                       "bindings", "python")
PROBE = "import quorlane; print(quorlane.__file__); print(quorlane.library_version())"


def plain_environment(**variables):
    """This process's environment without any variable that finds the package
    or the library for it."""
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("QUORLANE_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    environment.update(variables)
    return environment


def run(argv, **variables):
    done = subprocess.run(argv, env=plain_environment(**variables), capture_output=True,
                          text=True, timeout=120, cwd="/")
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_pip_installs_into_a_fresh_venv_without_an_index(tmp_path):
    # --no-index: anything the build needed from a registry would fail it.
    # The venv sees the system's numpy, as on a Debian machine offline.
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)])
    run([str(venv / "bin" / "pip"), "install", "--no-index", "--no-cache-dir", PACKAGE])
    where, version = run([str(venv / "bin" / "python"), "-c", PROBE],
                         QUORLANE_LIBRARY=program("QUORLANE_LIBRARY")).split()
    assert where.startswith(str(venv)) and version == "1.0.0"
    assert not os.path.exists(os.path.join(PACKAGE, "build")), "the build wrote into the source"


def test_the_cmake_install_places_the_package_with_its_library_and_the_csharp_file(tmp_path):
    prefix = tmp_path / "prefix"
    run([program("QUORLANE_TEST_CMAKE"), "--install", program("QUORLANE_TEST_BUILD_DIR"),
         "--prefix", str(prefix)])
    packages = prefix / program("QUORLANE_PYTHON_INSTALL_DIR")
    where, version = run([sys.executable, "-c", PROBE], PYTHONPATH=str(packages)).split()
    assert where == str(packages / "quorlane" / "__init__.py") and version == "1.0.0"
    assert (prefix / "share" / "quorlane" / "csharp" / "Quorlane.cs").is_file()


def test_the_wheel_of_the_cmake_target_runs_the_readme_example_in_a_fresh_venv(
        tmp_path, processes, mediator):
    # The wheel carries the library: no variable points the example at it.
    built = run([program("QUORLANE_TEST_CMAKE"), "--build", program("QUORLANE_TEST_BUILD_DIR"),
                 "--target", "python-wheel"])
    wheels = glob.glob(os.path.join(program("QUORLANE_TEST_BUILD_DIR"), "python",
                                    "quorlane-*.whl"))
    assert len(wheels) == 1, built
    assert wheels[0].endswith(f"-{sysconfig.get_platform().replace('-', '_')}.whl"), wheels
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)])
    run([str(venv / "bin" / "pip"), "install", "--no-index", "--no-cache-dir", wheels[0]])
    assert list(venv.glob("lib/python3*/site-packages/quorlane/libquorlane.so")), "no library"
    run_python_example(processes, mediator, str(venv / "bin" / "python"), plain_environment())
