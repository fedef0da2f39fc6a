"""Tavrin: an embedded property-graph database."""

from ._lib import Client as Client, QueryResult as QueryResult

__version__: str
