"""The package's warning category."""


class QuorvaneWarning(UserWarning):
    """Input that is valid but on which a method is known to be unreliable."""
