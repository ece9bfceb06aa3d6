"""The codec's compiled part for pip, built where a C++20 compiler and the
interpreter's headers are found; without them the package is installed
without it and converts through ctypes alone (the metadata is in
pyproject.toml)."""

from setuptools import Extension, setup

setup(ext_modules=[Extension(
    "hkiconv._codec", ["hkiconv/_codec.cpp"],
    extra_compile_args=["-std=c++20", "-O2", "-fno-exceptions", "-fno-rtti", "-fvisibility=hidden"],
    libraries=["dl"],
    optional=True)])
