"""The package's exceptions: one class for each way a call can fail that a caller acts on.

The extension (talvik._unlocked) raises these classes for the core's outcomes, and the package and
the command line catch them by type; no layer reads another's message. Each class gives its own
message when raised without one, and pickles as any exception does.
"""

WRONG_PASSWORD = "Wrong password"
NOT_A_CONTAINER = "not a TALVIK01 container"
MALFORMED_HASH = "Malformed hash string -- cannot extract salt"
SAME_FILE = "the input and the output are the same file"
UNRECORDABLE_VERIFIER = (
    "the password is too long for this cost: its verifier would not fit in the container "
    "header; use a higher cost or a shorter password"
)
WORK_LIMIT_EXCEEDED = "the container asks for more work than max_cost allows"


class _WithMessage:
    """Gives the class's MESSAGE when raised without arguments."""

    MESSAGE = ""

    def __init__(self, *args: object) -> None:
        super().__init__(*(args or (self.MESSAGE,)))


class WrongPassword(_WithMessage, ValueError):
    """The password does not open the container: its verifier differs from the recorded one."""

    MESSAGE = WRONG_PASSWORD


class MalformedContainer(_WithMessage, ValueError):
    """The data does not start with a complete, usable TALVIK01 header."""

    MESSAGE = NOT_A_CONTAINER


class MalformedHash(_WithMessage, ValueError):
    """The text is not a hash string that hash_password() makes."""

    MESSAGE = MALFORMED_HASH


class UnrecordableVerifier(_WithMessage, ValueError):
    """The password's verifier is too long for the container header at this cost."""

    MESSAGE = UNRECORDABLE_VERIFIER


class WorkLimitExceeded(_WithMessage, ValueError):
    """The container asks for more work to derive its key than `max_cost` allows."""

    MESSAGE = WORK_LIMIT_EXCEEDED


class SameFile(_WithMessage, ValueError):
    """The input and the output are the same file (or the output replaces the input)."""

    MESSAGE = SAME_FILE


class ThreadsUnavailable(RuntimeError):
    """A thread the call needed could not be started: the system is out of memory or threads."""


class Cancelled(Exception):
    """Raised when a call's `cancel` object was set."""


__all__ = [
    "Cancelled",
    "MalformedContainer",
    "MalformedHash",
    "SameFile",
    "UnrecordableVerifier",
    "WorkLimitExceeded",
    "WrongPassword",
]
