# SPDX-License-Identifier: MIT
"""Finding a shared library: an environment variable, then beside the
package, then the system loader, with a clear account of every place tried."""

import ctypes
import os
import sys
import warnings

from .errors import LibraryNotFoundError

_HERE = os.path.dirname(os.path.abspath(__file__))


def load(env_var, filename, soname, signatures):
    """Loads the library, gives each function of *signatures* ({name:
    (restype, argtypes)}) its types and returns (ctypes.CDLL, path).

    The places, in order: the file named by the environment variable
    *env_var* (when it is set), *filename* in this package's folder,
    *soname* through the system loader (LD_LIBRARY_PATH, ld.so.cache,
    /usr/lib ...), then *filename* in the oxel folder of every other entry
    of sys.path (a system-wide installation beside a pip-installed copy). Raises LibraryNotFoundError naming every place and why it
    failed."""
    candidates = []
    explicit = os.environ.get(env_var)
    if explicit:
        candidates.append((explicit, "from $" + env_var))
    candidates.append((os.path.join(_HERE, filename), "beside the package"))
    candidates.append((soname, "through the system loader"))
    # Another installation of the package that carries the file (the Debian
    # package's, or cmake --install's), for a copy installed by pip.
    for folder in sys.path:
        other = os.path.join(os.path.abspath(folder or "."), "oxel", filename)
        if os.path.dirname(other) != _HERE and os.path.exists(other):
            candidates.append((other, "in the oxel package at %s" % folder))

    tried = []
    for path, how in candidates:
        if how != "through the system loader" and not os.path.exists(path):
            tried.append("%s (%s): no such file" % (path, how))
            continue
        try:
            lib = ctypes.CDLL(path)
        except OSError as exc:
            tried.append("%s (%s): %s" % (path, how, exc))
            continue
        missing = [name for name in signatures if not hasattr(lib, name)]
        if missing:
            tried.append("%s (%s): lacks %s" % (path, how, ", ".join(missing)))
            continue
        for name, (restype, argtypes) in signatures.items():
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = argtypes
        if explicit and path != explicit:
            warnings.warn("$%s=%s could not be loaded; using %s" % (env_var, explicit, path),
                          RuntimeWarning, stacklevel=3)
        return lib, path
    raise LibraryNotFoundError(
        "cannot load %s; tried:\n  %s\nSet $%s to the library's path." % (
            soname, "\n  ".join(tried), env_var), tried)
