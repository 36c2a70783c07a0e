"""Sphinx configuration of the Quorvane documentation.

Sphinx documents the installed package (``make docs`` installs it first), so
the pages show what users get. The reference is generated from
``quorvane.__all__`` at every build: a public name added to ``__all__`` gets
its page without an edit here. The records are the contract module's own
classes, documented from the field table in ``quorvane.records``.
"""

from __future__ import annotations

import sys
import textwrap
from pathlib import Path

import quorvane
from quorvane import records, utils

HERE = Path(__file__).resolve().parent

project = "Quorvane"
author = "The Quorvane developers"
copyright = "the Quorvane developers"
release = quorvane.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.mathjax",
    "numpydoc",
    "myst_parser",
    "sphinx_gallery.gen_gallery",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "_gallery_src", "**.ipynb_checkpoints", "auto_examples/*.ipynb", "auto_examples/*.py",
                    "auto_examples/*.zip", "auto_examples/*.json", "auto_examples/*.md5"]
templates_path = ["_templates"]
html_theme = "alabaster"
html_static_path: list[str] = []
html_title = f"Quorvane {release}"

# The README is the landing page: its headings start at level 2 under its title,
# and its links and pictures point into the repository (examples/, figures the
# demo writes), which is not part of the site: those are not build errors.
myst_heading_anchors = 3
suppress_warnings = ["myst.header", "myst.xref_missing", "image.not_readable"]

autosummary_generate = True
autosummary_imported_members = True
autodoc_typehints = "none"  # numpydoc's Parameters sections say it, in words
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

# The gallery shows every script of examples/ with its code and its docstring as
# text. The scripts are not executed while building: several read files, run
# whole-image fits or write figures, and a documentation build must stay quick
# and not depend on them; `make demo` and the test suite run them instead.
GALLERY_SRC = HERE / "_gallery_src"

sphinx_gallery_conf = {
    "examples_dirs": str(GALLERY_SRC),
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"$^",
    "plot_gallery": "False",
    "ignore_pattern": r"(__init__|make_decay_csv)\.py$",
    "download_all_examples": False,
    "within_subsection_order": "FileNameSortKey",
    "show_signature": False,
}

RECORD_NAMES = {rec.cls.__name__ for rec in records.RECORDS}


def _write_reference() -> None:
    """reference.rst: one autosummary page per public name, from ``quorvane.__all__``."""
    names = [n for n in quorvane.__all__ if n not in RECORD_NAMES and n not in ("__version__", "utils")]
    functions = sorted(n for n in names if not isinstance(getattr(quorvane, n), type))
    classes = sorted(n for n in names if isinstance(getattr(quorvane, n), type))
    util_names = sorted(utils.__all__)

    def table(entries: list[str]) -> str:
        return "\n".join(f"   {e}" for e in entries)

    text = f"""\
API reference
=============

Everything below is importable from ``quorvane`` (``import quorvane as qv``).
Every function checks its input and raises ``ValueError`` or ``TypeError``
naming itself and the problem; see :doc:`checks`.

.. currentmodule:: quorvane

Functions
---------

.. autosummary::
   :toctree: generated
   :nosignatures:

{table(functions)}

Classes
-------

.. autosummary::
   :toctree: generated
   :nosignatures:

{table(classes)}

The records :class:`TransformConfig`, :class:`DecomposeConfig` and
:class:`ExponentialComponent` are described field by field in :doc:`records`.

Signal utilities: ``quorvane.utils``
------------------------------------

.. currentmodule:: quorvane.utils

.. autosummary::
   :toctree: generated
   :nosignatures:

{table(util_names)}
"""
    _write_if_changed(HERE / "reference.rst", text)


def _write_records() -> None:
    """records.rst, from the field table that also makes ``help(quorvane.records)``."""
    out = [
        "Records",
        "=======",
        "",
        textwrap.dedent(records.__doc__.split("\n\n")[0]).strip()
        + " " + " ".join(records.__doc__.split("\n\n")[1].split()),
        "",
    ]
    for rec in records.RECORDS:
        name = rec.cls.__name__
        out += [f".. py:class:: {name}()", "   :module: quorvane", "", f"   {rec.summary}", "",
                *(f"   {line}" for line in textwrap.wrap(rec.usage, 100)), ""]
        for f in rec.fields:
            out += [f"   .. py:attribute:: {f.name}", f"      :type: {f.type}", f"      :value: {f.default}", "",
                    *(f"      {line}" for line in textwrap.wrap(_escaped(f.description), 100)), ""]
    _write_if_changed(HERE / "records.rst", "\n".join(out) + "\n")


def _escaped(text: str) -> str:
    """Plain text for reST: the table's |A| and |s| are not substitutions."""
    return text.replace("|", "\\|")


def _write_if_changed(path: Path, text: str) -> None:
    # Unchanged files keep their time stamps, so Sphinx does not rebuild them.
    if not path.exists() or path.read_text(encoding="utf-8") != text:
        path.write_text(text, encoding="utf-8")


sys.path.insert(0, str(HERE))
from gallery_staging import stage_gallery  # noqa: E402

_write_reference()
_write_records()
stage_gallery(HERE.parent / "examples", GALLERY_SRC)
