// The shared library is the static one whole, exporting only its C functions.
