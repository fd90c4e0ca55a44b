"""The library's version as include/vek_ctrl.h writes it.

The header is the one place the version is written.  A build of this package
(setup.py, or CMake for the Debian package and the zips) reads it there and
stores it in vek_ctrl/_version.py; a source checkout without that file reads
the header itself.  This module imports nothing of the package, so that
setup.py can run it on its own.
"""
from __future__ import annotations

import re

PARTS = ("MAJOR", "MINOR", "PATCH", "TWEAK")


def version_of(header_text: str) -> str:
    """"1.0.0.1" from the VEK_CTRL_VERSION_MAJOR ... _TWEAK lines of the header."""
    numbers = []
    for part in PARTS:
        found = re.search(r"^#define VEK_CTRL_VERSION_%s +([0-9]+)$" % part, header_text, re.M)
        if found is None:
            raise ValueError("the header has no VEK_CTRL_VERSION_%s line" % part)
        numbers.append(str(int(found.group(1))))
    return ".".join(numbers)
