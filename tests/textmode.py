"""Text as the platform writes it through a text-mode stream (print, a command's messages):
Windows writes each line break as CR LF."""

import os


def as_written(text: bytes) -> bytes:
    return text.replace(b"\n", os.linesep.encode())
