# The one place the version is written: the build reads it for the package
# metadata and for both extension modules.
__version__ = "0.2.0"
