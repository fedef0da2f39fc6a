"""Tavrin: an embedded property-graph database."""

from . import _lib
from ._lib import *  # noqa: F401,F403

__version__ = _lib.__version__
__all__ = [name for name in dir(_lib) if not name.startswith("_")] + ["__version__"]
