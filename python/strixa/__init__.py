"""Python bindings for strixkit C++ library"""

from ._strixa import *  # noqa: F401,F403
from ._strixa import __doc__ as _doc
from ._aio import ReadingStream  # noqa: F401

# The project's version, written by the build (see python/CMakeLists.txt).
from ._version import __version__  # noqa: F401

__doc__ = _doc
