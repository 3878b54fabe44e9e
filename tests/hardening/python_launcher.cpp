// The Python interpreter for the Python tests of the ThreadSanitizer build: the
// same interpreter as /usr/bin/python3, from libpython, started by a program
// that carries the ThreadSanitizer runtime. Preloading that runtime into
// /usr/bin/python3 instead crashes at start-up, because the C++ runtime it loads
// registers exit handlers through it before it has initialised.

#include <Python.h>

int main(int argc, char** argv) {
    return Py_BytesMain(argc, argv);
}
