"""talvik -- custom password hashing and file encryption library"""

# The functions of _talvik, with the same parameters, results and errors; each one releases the
# interpreter lock for its core call.
from _talvik import (
    __version__ as __version__,
    decrypt_bytes as decrypt_bytes,
    decrypt_file as decrypt_file,
    encrypt_bytes as encrypt_bytes,
    encrypt_file as encrypt_file,
    extract_salt as extract_salt,
    hash_password as hash_password,
)
