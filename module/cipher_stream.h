// talvik._unlocked's streaming cipher: CipherStream, encrypt_stream and decrypt_stream.
#pragma once

#include <pybind11/pybind11.h>

namespace binding {

void define_cipher_stream(pybind11::module_& m);

}  // namespace binding
