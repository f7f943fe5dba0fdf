"""The one place that names the extension module the package calls, and the format's constants
as the core defines them.

`talvik._unlocked` has the functions, signatures and docstrings of `_talvik`, but releases the
interpreter lock while it works, lets a call be watched (signal handlers run during it, and a poll
given to it can stop it), and raises the package's exceptions (talvik._errors) for the core's
outcomes.
"""

import talvik._unlocked as ext

# The TALVIK01 container's magic and limits, and the defaults of the functions.
MAGIC: bytes = ext.MAGIC
BLOCK_SIZE: int = ext.BLOCK_SIZE
SALT_LENGTH: int = ext.SALT_LENGTH  # of the salts this library makes
MAX_SALT_LENGTH: int = ext.MAX_SALT_LENGTH  # the longest salt a hash string carries back
MAX_VERIFIER_LENGTH: int = ext.MAX_VERIFIER_LENGTH
DEFAULT_COST: int = ext.DEFAULT_COST
DEFAULT_CHUNK_MIB: int = ext.DEFAULT_CHUNK_MIB
cost_is_usable = ext.cost_is_usable

__all__ = [
    "BLOCK_SIZE",
    "DEFAULT_CHUNK_MIB",
    "DEFAULT_COST",
    "MAGIC",
    "MAX_SALT_LENGTH",
    "MAX_VERIFIER_LENGTH",
    "SALT_LENGTH",
    "cost_is_usable",
    "ext",
]
