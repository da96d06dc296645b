"""Checkpoint store for machine-learning training.

The engine is the extension module `tarnwick._tarnwick`; its manager class and version are
re-exported here, so that `import tarnwick` needs nothing else (torch included)."""

from tarnwick._tarnwick import TarnwickManager, __version__

__all__ = ["TarnwickManager", "__version__"]
