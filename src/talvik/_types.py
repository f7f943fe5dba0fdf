"""Types that only annotations name.

The package imports this module only under TYPE_CHECKING: it needs typing, which is slow to import,
and the command pays for every import at its start.
"""

from typing import IO, Protocol

from talvik._arguments import PathArgument

# A path, a descriptor the caller holds, or a binary file object.
FileArgument = PathArgument | int | IO[bytes]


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
