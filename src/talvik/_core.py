"""The one place that names the extension module the package calls.

`talvik._unlocked` has the functions, signatures and messages of `_talvik`, but releases the
interpreter lock while it works, and lets a call be watched: signal handlers run during it, and a
poll given to it can stop it.
"""

import talvik._unlocked as ext

__all__ = ["ext"]
