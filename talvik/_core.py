"""The one place that chooses the extension module the package calls.

`talvik._unlocked`, where it is built, has the functions, signatures and messages of `_talvik` but
releases the interpreter lock while it hashes; otherwise the package calls `_talvik` itself.
"""

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import _talvik as ext
else:
    try:
        import talvik._unlocked as ext
    except ModuleNotFoundError as exc:
        if exc.name != "talvik._unlocked":
            raise
        import _talvik as ext

__all__ = ["ext"]
