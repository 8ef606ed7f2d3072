#!/usr/bin/python3
"""Reference values for the signal quality tests, computed with scipy and statsmodels.

Run with Debian's /usr/bin/python3:
    /usr/bin/python3 tests/tools/signal_quality_reference.py > tests/fixtures/signal_quality/reference.json
"""
import json
import sys

import numpy as np
from scipy import signal
from statsmodels.regression.linear_model import burg

CARD_LO, CARD_HI, BEAT_HI, HF_HI = 0.7, 3.0, 3.5, 7.0
RAMPS = [("templ_corr", 0.7, 0.92, 0.35), ("beat_cv", 0.35, 0.12, 0.2), ("snr_db", -1.0, 5.0, 0.2),
         ("autocorr", 0.3, 0.7, 0.15), ("hf_ratio", 0.25, 0.05, 0.1)]


def ramp(value, low, high):
    if value is None or not np.isfinite(value):
        return 0.0
    return float(min(max((value - low) / (high - low), 0.0), 1.0))


def bandpass(x, fs):
    hi = BEAT_HI if BEAT_HI < fs / 2.0 else 0.95 * fs / 2.0
    sos = signal.butter(3, [CARD_LO, hi], btype="bandpass", fs=fs, output="sos")
    return signal.sosfiltfilt(sos, x)


def beat_metrics(bp, fs):
    nan = (float("nan"), float("nan"))
    sd = np.std(bp)
    if sd < 1e-12:
        return nan
    peaks, _ = signal.find_peaks(bp, distance=max(1, int(fs / 3.0)), prominence=0.4 * sd)
    half = int(fs * 0.35)
    beats = [bp[p - half:p + half] for p in peaks if p - half >= 0 and p + half < len(bp)]
    if len(beats) < 4:
        return nan
    template = np.mean(beats, axis=0)
    if np.std(template) < 1e-12:
        return nan
    corrs = [np.corrcoef(b, template)[0, 1] for b in beats if np.std(b) > 1e-12]
    corrs = [c for c in corrs if np.isfinite(c)]
    if len(corrs) < 4:
        return nan
    intervals = np.diff(peaks) / fs
    cv = float(np.std(intervals) / np.mean(intervals)) if len(intervals) >= 3 and np.mean(intervals) > 0 else float("nan")
    return float(np.mean(corrs)), cv


def spectrum(x, fs):
    return signal.periodogram(signal.detrend(x), fs=fs, window="hann")


def snr_db(x, fs):
    f, p = spectrum(x, fs)
    band = (f >= CARD_LO) & (f <= CARD_HI)
    if not band.any() or p[band].sum() <= 0:
        return float("nan")
    fb, pb = f[band], p[band]
    f_peak = fb[np.argmax(pb)]
    sig = (np.abs(fb - f_peak) <= 0.15) | (np.abs(fb - 2 * f_peak) <= 0.15)
    ps, pn = pb[sig].sum(), pb[~sig].sum()
    if ps <= 0 or pn <= 0:
        return float("nan")
    return float(10 * np.log10(ps / pn))


def autocorr(bp, fs):
    y = signal.detrend(bp)
    if np.std(y) < 1e-12:
        return float("nan")
    n = len(y)
    ac = np.correlate(y, y, mode="full")[n - 1:]
    if ac[0] <= 0:
        return float("nan")
    ac = ac / ac[0]
    lo, hi = max(1, int(fs / 3.0)), min(n, int(fs / CARD_LO))
    if hi <= lo:
        return float("nan")
    return float(np.max(ac[lo:hi]))


def hf_ratio(x, fs):
    f, p = spectrum(x, fs)
    card = p[(f >= CARD_LO) & (f <= CARD_HI)].sum()
    hf = p[(f > BEAT_HI) & (f <= HF_HI)].sum()
    total = card + hf
    return float(hf / total) if total > 0 else float("nan")


def pulse_case(name, x, fs):
    bp = bandpass(x, fs)
    templ, cv = beat_metrics(bp, fs)
    metrics = {"templ_corr": templ, "beat_cv": cv, "snr_db": snr_db(x, fs),
               "autocorr": autocorr(bp, fs), "hf_ratio": hf_ratio(x, fs)}
    score = sum(ramp(metrics[k], lo, hi) * w for k, lo, hi, w in RAMPS)
    return {"name": name, "fs": fs, "x": list(map(float, x)), "bp": list(map(float, bp)),
            "metrics": metrics, "score": score}


def burg_psd(y, fs, nfft=8192, order=2):
    """One-sided AR spectrum of the Burg model at k * fs / nfft, k = 0 .. nfft / 2."""
    phi, sigma2 = burg(y, order=order, demean=False)
    a = np.concatenate(([1.0], -np.asarray(phi)))
    f = np.arange(nfft // 2 + 1) * fs / nfft
    w = 2 * np.pi * f / fs
    denom = np.abs(np.polyval(a[::-1], np.exp(-1j * w))) ** 2
    return f, sigma2 / denom


def hr_confidence(window, fs):
    x = np.asarray(window, dtype=float)
    if len(x) < 8 or not np.all(np.isfinite(x)):
        return float("nan")
    d = np.diff(x)
    if np.std(d) < 1e-15:
        return float("nan")
    nyq = 0.5 * fs
    b, a = signal.butter(5, [0.6 / nyq, 1.8 / nyq], btype="band")
    y = signal.lfilter(b, a, d) * signal.windows.blackman(len(d), sym=True)
    f, p = burg_psd(y, fs)
    # The interior bins of a one-sided density carry twice the two-sided power; the peak must
    # not depend on that convention for these fixtures.
    doubled = p.copy()
    doubled[1:-1] *= 2
    assert np.argmax(doubled) == np.argmax(p), "fixture peak depends on the one-sided scaling"
    band = (f >= 0.6) & (f <= 1.8)
    total = p[band].sum()
    if not np.isfinite(total) or total <= 0:
        return float("nan")
    f_peak = f[np.argmax(p)]
    near = band & (np.abs(f - f_peak) <= 0.1)
    return float(p[near].sum() / total)


def main():
    rng = np.random.RandomState(20261219)
    fs = 15.0
    t = np.arange(180) / fs
    pulse = np.sin(2 * np.pi * 1.2 * t) + 0.35 * np.sin(2 * np.pi * 2.4 * t + 0.6)
    pulse_cases = [
        pulse_case("clean pulse", pulse + 0.05 * rng.randn(180), fs),
        pulse_case("noisy pulse", pulse + 0.8 * rng.randn(180), fs),
        pulse_case("white noise", rng.randn(180), fs),
        pulse_case("slow drift with pulse", pulse + 2.0 * t + 0.1 * rng.randn(180), fs),
        pulse_case("pulse beside a second tone",
                   np.sin(2 * np.pi * 1.2 * t) + 0.8 * np.sin(2 * np.pi * 0.9 * t + 0.3) + 0.05 * rng.randn(180), fs),
        pulse_case("fast pulse", np.sin(2 * np.pi * 2.0 * t) + 0.05 * rng.randn(180), fs),
    ]
    t7 = np.arange(84) / 7.0
    pulse_cases.append(pulse_case("pulse at 7 Hz", np.sin(2 * np.pi * 1.1 * t7) + 0.05 * rng.randn(84), 7.0))

    tw = np.arange(75) / fs
    beat = np.sin(2 * np.pi * 1.0 * tw) + 0.4 * np.sin(2 * np.pi * 2.0 * tw + 0.3)
    windows = [
        ("clean 1.2 Hz", np.sin(2 * np.pi * 1.2 * tw) + 0.05 * rng.randn(75), fs),
        ("pulse with harmonic, newest first", beat[::-1] + 0.1 * rng.randn(75), fs),
        ("white noise", rng.randn(75), fs),
        ("pulse at 1.7 Hz", np.sin(2 * np.pi * 1.7 * tw) + 0.1 * rng.randn(75), fs),
        ("two rates", np.sin(2 * np.pi * 0.8 * tw) + np.sin(2 * np.pi * 1.5 * tw), fs),
        ("eight samples", np.array([0.0, 1.0, 0.5, -0.3, 0.9, 0.2, -0.6, 0.4]), fs),
        ("at 30 Hz", np.sin(2 * np.pi * 1.3 * np.arange(150) / 30.0) + 0.05 * rng.randn(150), 30.0),
    ]
    windows.append(("pulse with harmonic, reversed", windows[1][1][::-1].copy(), fs))
    # Peaks closer than the minimum beat distance: the distance rule decides the beats.
    flutter = np.sin(2 * np.pi * 3.3 * t) + 0.3 * np.random.RandomState(5).randn(180)
    pulse_cases.append(pulse_case("flutter above 3 Hz", flutter, fs))
    hr_cases = [{"name": n, "fs": f, "window": list(map(float, w)), "confidence": hr_confidence(w, f)}
                for n, w, f in windows]
    json.dump({"pulse_metrics": pulse_cases, "hr_peak_confidence": hr_cases}, sys.stdout, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
