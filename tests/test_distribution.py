"""The installed distribution: its version is the one the package and the extension report, and
the license travels with it."""

import importlib.metadata
import pathlib

import _talvik
import talvik

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_package_and_extension_report_the_installed_version():
    installed = importlib.metadata.version("talvik")
    assert (talvik.__version__, _talvik.__version__) == (installed, installed)


def test_license_is_installed_with_the_distribution():
    files = importlib.metadata.distribution("talvik").files or []
    licenses = [f for f in files if f.name == "LICENSE"]
    assert len(licenses) == 1, files
    assert licenses[0].read_text() == (ROOT / "LICENSE").read_text()
