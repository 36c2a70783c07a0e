"""Fit a lifetime image from a PicoQuant PTU file, straight from the reader's DataArray.

The script simulates a 32×32 lifetime image (photon-count histograms of 64
bins over a 12.5 ns laser period; two lifetimes, 0.5 and 3 ns, whose mix
changes across the image), writes it as a T3 image-mode PTU file with
``ptufile.imwrite``, and reads it back with ``ptufile.imread(path,
asxarray=True)``: a DataArray with dimensions T, Y, X, C, H whose H coordinate
is the delay in seconds. ``quorvane.fit_many`` fits it as it is, the time axis
named by ``time_dim="H"`` and the times taken from its coordinate; the maps are
saved as netCDF-4 and loaded again, and a figure of them is written.

Becker & Hickl SDT files are written the same way by ``sdtfile.sdtwrite``.
Needs ``pip install 'quorvane[flim,io,plot]'`` (ptufile, xarray, h5netcdf,
matplotlib). Output goes beside the script (or into $QUORVANE_DEMO_OUTPUT).
"""

from __future__ import annotations

import os
import warnings
from pathlib import Path

import numpy as np

import quorvane

OUT = Path(os.environ.get("QUORVANE_DEMO_OUTPUT", Path(__file__).resolve().parent / "output"))
PERIOD = 12.5e-9  # s: one laser period, 80 MHz
BINS = 64
TAUS = (3.0e-9, 0.5e-9)  # s


def simulate(side: int = 32, photons: float = 4000.0, seed: int = 0) -> np.ndarray:
    """Counts of shape (T, Y, X, C, H) = (1, side, side, 1, BINS), uint16, as a PTU image holds them."""
    t = np.arange(BINS) * (PERIOD / BINS)
    fraction = np.linspace(0.2, 0.8, side)[None, :] * np.ones((side, 1))  # share of the long lifetime, left to right
    shape = fraction[..., None] * np.exp(-t / TAUS[0]) + (1 - fraction[..., None]) * np.exp(-t / TAUS[1])
    mean = photons * shape / shape.sum(axis=-1, keepdims=True)
    counts = np.random.default_rng(seed).poisson(mean)
    return counts.astype(np.uint16)[None, :, :, None, :]


def write_ptu(path: Path, counts: np.ndarray) -> None:
    """A T3 image-mode PTU file: time tags at the laser period, TCSPC bins of PERIOD / BINS."""
    import ptufile

    ptufile.imwrite(path, counts, PERIOD, PERIOD / counts.shape[-1])


def fit_ptu(path: Path) -> quorvane.BatchResult:
    """Read the file as a DataArray and fit every pixel, time along its H dimension."""
    import ptufile

    image = ptufile.imread(path, asxarray=True)
    image["H"].attrs["units"] = "s"  # the reader gives seconds; say so, and the maps carry the unit
    return quorvane.fit_many(None, image, n_components=2, noise="poisson", time_dim="H")


def main() -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    ptu, maps = OUT / "flim_simulated.ptu", OUT / "flim_maps.nc"
    write_ptu(ptu, simulate())
    # Pixels where two lifetimes are not resolved keep their status; the call
    # says how many in one QuorvaneWarning, printed here as a line of output.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", quorvane.QuorvaneWarning)
        b = fit_ptu(ptu)
    for w in caught:
        print(f"warning: {w.message}")
    print(f"dimensions {b.dims}, shape {b.shape}: {b.status_counts()}")
    lifetimes = np.nanmedian(b.lifetimes, axis=(0, 1, 2, 3)) * 1e9
    print("median lifetimes (ns):", np.round(lifetimes, 2).tolist())
    b.save(maps)
    again = quorvane.load(maps)
    same = all(getattr(again, k).tobytes() == getattr(b, k).tobytes() for k in ("rates", "amplitudes", "status"))
    print(f"saved and reloaded {maps.name}: arrays identical: {same}")
    print("one pixel, rebuilt from the file:")
    print(again[0, 16, 16, 0].summary())
    print(again.to_xarray()["mean_lifetime"].squeeze().coords)
    import matplotlib

    if "MPLBACKEND" not in os.environ:
        matplotlib.use("Agg")
    fig = again.plot()
    fig.savefig(OUT / "flim_maps.png", dpi=110)
    print(f"wrote {OUT / 'flim_maps.png'}")


if __name__ == "__main__":
    main()
