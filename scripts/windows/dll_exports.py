"""Writes a module-definition (.def) file of a Windows DLL's exports, for dlltool to make an import
library from:

    python dll_exports.py python313.dll > python313.def

An export whose address lies in a section that cannot execute is data, and is marked DATA: the
import library then gives only its __imp_ pointer, which is what a reference declared dllimport
uses, and no code stub that would jump into data.
"""

import struct
import sys

EXECUTABLE_SECTION = 0x20000000  # IMAGE_SCN_MEM_EXECUTE
EXPORT_DIRECTORY = 0


def sections(image: bytes, pe: int) -> list[tuple[int, int, int, int]]:
    """(virtual address, virtual size, file offset, characteristics) of each section."""
    count, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    first = pe + 24 + optional_size
    found = []
    for index in range(count):
        size, address, _, offset = struct.unpack_from("<4I", image, first + index * 40 + 8)
        (flags,) = struct.unpack_from("<I", image, first + index * 40 + 36)
        found.append((address, size, offset, flags))
    return found


def exports(image: bytes) -> tuple[str, list[tuple[str, bool]]]:
    """The DLL's own name, and each exported name with whether it is data."""
    (pe,) = struct.unpack_from("<I", image, 0x3C)
    if image[pe:pe + 4] != b"PE\0\0" or struct.unpack_from("<H", image, pe + 24)[0] != 0x20B:
        raise SystemExit("not a 64-bit PE image")
    table = sections(image, pe)

    def file_offset(rva: int) -> int:
        for address, size, offset, _ in table:
            if address <= rva < address + size:
                return rva - address + offset
        raise SystemExit(f"address {rva:#x} is in no section")

    def executable(rva: int) -> bool:
        return any(address <= rva < address + size and flags & EXECUTABLE_SECTION
                   for address, size, _, flags in table)

    def c_string(rva: int) -> str:
        start = file_offset(rva)
        return image[start:image.index(b"\0", start)].decode("ascii")

    directory_rva, _ = struct.unpack_from("<II", image, pe + 24 + 112 + 8 * EXPORT_DIRECTORY)
    directory = file_offset(directory_rva)
    name_rva, _, _, name_count, functions, names, ordinals = struct.unpack_from(
        "<12x7I", image, directory)
    found = []
    for index in range(name_count):
        (name,) = struct.unpack_from("<I", image, file_offset(names) + 4 * index)
        (ordinal,) = struct.unpack_from("<H", image, file_offset(ordinals) + 2 * index)
        (target,) = struct.unpack_from("<I", image, file_offset(functions) + 4 * ordinal)
        found.append((c_string(name), not executable(target)))
    return c_string(name_rva), found


def main() -> None:
    with open(sys.argv[1], "rb") as dll:
        name, symbols = exports(dll.read())
    print(f"LIBRARY {name}\nEXPORTS")
    for symbol, data in symbols:
        print(f"  {symbol}{' DATA' if data else ''}")


if __name__ == "__main__":
    main()
