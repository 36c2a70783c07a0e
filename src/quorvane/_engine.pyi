"""Native engines of quorvane: fitting, inversion and rate distributions (internal)."""

__version__: str

def hardware_threads() -> int: ...
