#!/usr/bin/python3
"""Reference values for the physiological measures, computed with numpy, scipy and
statsmodels. Run with Debian's /usr/bin/python3:

    /usr/bin/python3 tests/tools/gen_measures_reference.py tests/fixtures/measures/reference.json
"""
import json
import sys

import numpy as np
from scipy import signal
from statsmodels.regression.linear_model import burg

NFFT = 8192


def burg_psd(x, order, nfft, fs):
    """One-sided order-`order` Burg spectrum up to a constant factor, element k at k*fs/nfft."""
    ar, sigma2 = burg(np.asarray(x, dtype=float), order=order, demean=False)
    freqs = np.arange(nfft // 2 + 1) * fs / nfft
    w = 2 * np.pi * freqs / fs
    denom = np.ones_like(w, dtype=complex)
    for k, a in enumerate(ar, start=1):
        denom -= a * np.exp(-1j * k * w)
    return sigma2 / np.abs(denom) ** 2, freqs


def butter_filter(data, lowcut=0.6, highcut=1.8, fs=10, order=5):
    nyq = 0.5 * fs
    b, a = signal.butter(order, [lowcut / nyq, highcut / nyq], btype="band")
    return signal.lfilter(b, a, data)


def butter_filter_low(data, lowcut=0.11, fs=10, order=5):
    nyq = 0.5 * fs
    b, a = signal.butter(order, lowcut / nyq, btype="low")
    return signal.lfilter(b, a, signal.detrend(data))


def bandpass(numtaps, f1, f2, fs):
    return signal.firwin(numtaps, [f1, f2], pass_zero=False, fs=fs, window="hamming", scale=True)


def get_ibi(window, fs, nfft=NFFT):
    window = np.asarray(window, dtype=float)
    n = len(window)
    t = 1.0 / fs
    d = np.diff(window)
    y = butter_filter(d, fs=fs)
    xf = np.linspace(fs / nfft, 1.0 / (2.0 * t), nfft // 2)
    y = y * signal.windows.blackman(n - 1)
    p, _ = burg_psd(y, 2, nfft, fs)
    amp = np.max(p)
    # The rate is the peak of the zero-padded periodogram of the same series, not of the
    # order-2 spectrum (whose one resonance a pulse's harmonic pulls off the fundamental).
    power = np.abs(np.fft.rfft(y, nfft)) ** 2
    hits = np.where(power[1:] == np.max(power))[0]
    rate = xf[hits[0]] if len(hits) else np.nan
    return 1000.0 / rate, 60.0 * rate, float(amp), float(np.max(d))


def get_rsa(window, fs, sg, winsize, nfft=NFFT):
    window = np.asarray(window, dtype=float)
    numtaps = 10 * fs + 1
    prime = numtaps // 2
    lfc = np.convolve(sg, window, "valid")
    trim = int((winsize - 40 * fs) / 2)
    hfc = window[trim:len(window) - trim] - lfc
    rsa_sig = np.convolve(bandpass(numtaps, 0.12, 1.02, fs), hfc, "valid")[prime:-prime]
    # The breathing frequency is the periodogram peak (zero frequency included), as for the
    # heart rate.
    power = np.abs(np.fft.rfft(rsa_sig, nfft)) ** 2
    xf = np.arange(nfft // 2 + 1) * fs / nfft
    return float(np.log(np.var(rsa_sig))), float(xf[np.argmax(power)]), len(lfc), len(hfc), len(rsa_sig)


def get_lf(window, fs, sg, winsize):
    window = np.asarray(window, dtype=float)
    numtaps = 10 * fs + 1
    prime = numtaps // 2
    lfc = np.convolve(sg, window, "valid")
    trim = int((winsize - 45 * fs) / 2)
    hfc = window[trim:len(window) - trim] - lfc
    lf_sig = np.convolve(bandpass(numtaps, 0.04, 0.1, fs), hfc, "valid")
    return float(np.log(np.var(lf_sig[prime:-prime])))


def get_vas(window, fs):
    return float(np.log(np.var(butter_filter_low(window, fs=fs) * 1e9)))


def floats(a):
    return [float(v) for v in a]


def main(out_path):
    rng = np.random.default_rng(20251219)
    fs = 15
    out = {}

    # Pulse windows (newest first) at several rates, with noise and a slow drift.
    ibi_cases = []
    for bpm in (48.0, 66.0, 84.0, 102.0):
        t = np.arange(75)[::-1] / fs
        w = 1.0 + 0.02 * np.sin(2 * np.pi * bpm / 60.0 * t) + 0.004 * rng.standard_normal(75) + 0.001 * t
        ibi, hr, _, slope = get_ibi(w, fs)
        ibi_cases.append({"window": floats(w), "ibi": ibi, "hr": hr, "pulse_slope": slope})
    out["get_ibi"] = ibi_cases

    x = rng.standard_normal(74)
    out["butter_filter"] = {"fs": fs, "data": floats(x), "y": floats(butter_filter(x, fs=fs))}
    out["bandpass_rsa"] = floats(bandpass(151, 0.12, 1.02, fs))
    out["bandpass_lf"] = floats(bandpass(151, 0.04, 0.1, fs))

    sg151 = signal.savgol_coeffs(151, 3)
    rsa_cases = []
    for breath_hz in (0.15, 0.25, 0.4):
        t = np.arange(750)[::-1] / fs
        w = 850 + 40 * np.sin(2 * np.pi * breath_hz * t) + 25 * np.sin(2 * np.pi * 0.01 * t) + 5 * rng.standard_normal(750)
        rsa_mag, freq, n_lfc, n_hfc, n_sig = get_rsa(w, fs, sg151, 750)
        rsa_cases.append({"window": floats(w), "rsa_mag": rsa_mag, "freq": freq,
                          "sizes": [n_lfc, n_hfc, n_sig]})
    out["sg151"] = floats(sg151)
    out["get_rsa"] = rsa_cases

    t = np.arange(700) / fs
    w = 800 + 30 * np.sin(2 * np.pi * 0.07 * t) + 20 * np.sin(2 * np.pi * 0.3 * t) + 3 * rng.standard_normal(700)
    sg25 = signal.savgol_coeffs(25, 3)
    out["spare"] = {"window": floats(w), "sg25": floats(sg25), "get_lf": get_lf(w, fs, sg25, 700),
                    "get_vas": get_vas(w, fs), "butter_filter_low": floats(butter_filter_low(w, fs=fs))}

    v = rng.standard_normal(9000) * 10 ** rng.uniform(-3, 3, 9000)
    out["sums"] = {"data": floats(v), "mean": float(np.mean(v)), "var": float(np.var(v)),
                   "mean_tail": float(np.mean(v[4500:]))}

    with open(out_path, "w") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main(sys.argv[1])
