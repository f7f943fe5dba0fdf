"""Types that only annotations name: every alias and protocol of the package, in one place.

The package imports this module only under TYPE_CHECKING, and it imports nothing of the package:
it needs typing, which is slow to import, and the command pays for every import at its start.
"""

import os
from collections.abc import Callable
from typing import IO, Literal, Protocol

# What the functions take as text: a str (as UTF-8), bytes or bytearray.
Text = str | bytes | bytearray
# What they take as data.
Data = bytes | bytearray | memoryview
PathArgument = str | bytes | os.PathLike[str] | os.PathLike[bytes]

# The modes of talvik.open() that give a ContainerFile, and those that give text over one.
# (Unions of single literals: a union at run time too, as a type checker sees it.)
BinaryMode = (
    Literal["r"] | Literal["rb"] | Literal["w"] | Literal["wb"] | Literal["x"] | Literal["xb"]
    | Literal["a"] | Literal["ab"]
)
TextMode = Literal["rt"] | Literal["wt"] | Literal["xt"] | Literal["at"]

# A path, a descriptor the caller holds, or a binary file object.
FileArgument = PathArgument | int | IO[bytes]
# A path as the caller gave it, or a descriptor: what an error names.
Name = str | bytes | int

# The extension's poll(done, total), a caller's progress(done, total), and a clock in seconds.
Poll = Callable[[int, int | None], None]
Progress = Callable[[int, int | None], object]
Clock = Callable[[], float]

# Gets the command's password, told what standard input carries (None: nothing of ours).
PasswordSource = Callable[[str | None], bytes]


class CancelFlag(Protocol):
    """What `cancel` may be: any object with is_set(), such as threading.Event."""

    def is_set(self) -> bool: ...


class Output(Protocol):
    """Where a job writes: an opened Destination, or a stand-in in front of one."""

    fd: int
    name: str | bytes | int
    replaces: tuple[int, int] | None
    sync: bool

    def commit(self) -> None: ...
