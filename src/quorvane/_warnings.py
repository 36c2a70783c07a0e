"""The package's warning category, and the one way the package issues it."""

from __future__ import annotations

import warnings


class QuorvaneWarning(UserWarning):
    """Input that is valid but on which a method is known to be unreliable.

    Issued at most once per call, with a message that starts with the public
    function's name and says what was found and what to do about it. Turn it
    into an error with ``warnings.simplefilter("error", quorvane.QuorvaneWarning)``
    or silence it with ``"ignore"``.
    """


def warn(func: str, message: str, *, stacklevel: int = 3) -> None:
    """Issue a QuorvaneWarning ``"<func>: <message>"`` attributed to the caller of the public function.

    ``stacklevel`` counts from this helper: 3 is the frame that called the
    public function which called ``warn``.
    """
    warnings.warn(f"{func}: {message}", QuorvaneWarning, stacklevel=stacklevel)
