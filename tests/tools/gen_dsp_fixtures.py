#!/usr/bin/python3
"""Writes the golden vectors of the dsp tests to tests/fixtures/dsp/.

Run with Debian's interpreter, which has scipy 1.10 and statsmodels:
    /usr/bin/python3 tests/tools/gen_dsp_fixtures.py
Every input is stored beside its expected output, so the tests need no random generator.
NaN is written as null.
"""
import json
import math
import os

import numpy as np
import scipy
import scipy.signal as sig
from statsmodels.regression.linear_model import burg as sm_burg

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "dsp")
rng = np.random.default_rng(20240611)


def clean(v):
    if isinstance(v, dict):
        return {k: clean(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [clean(x) for x in v]
    if isinstance(v, np.ndarray):
        return clean(v.tolist())
    if isinstance(v, (np.floating, float)):
        f = float(v)
        return None if math.isnan(f) else f
    if isinstance(v, (np.integer,)):
        return int(v)
    return v


def write(name, cases):
    path = os.path.join(OUT, name + ".json")
    with open(path, "w") as f:
        json.dump({"generator": "scipy " + scipy.__version__, "cases": clean(cases)}, f,
                  indent=None, separators=(",", ":"))
        f.write("\n")


def pulse_like(n, fs=15.0, hz=1.2):
    t = np.arange(n) / fs
    return np.sin(2 * np.pi * hz * t) + 0.3 * rng.standard_normal(n) + 0.05 * t


# --- Butterworth design -------------------------------------------------------------
designs = [
    dict(order=5, wn=[0.6, 1.8], btype="bandpass", fs=15.0),
    dict(order=5, wn=[0.08, 0.24], btype="bandpass", fs=None),
    dict(order=5, wn=[0.11], btype="lowpass", fs=15.0),
    dict(order=3, wn=[0.7, 3.5], btype="bandpass", fs=15.0),
    dict(order=3, wn=[0.7, 3.325], btype="bandpass", fs=7.0),
    dict(order=2, wn=[0.3], btype="lowpass", fs=None),
    dict(order=1, wn=[0.45], btype="lowpass", fs=None),
    dict(order=4, wn=[0.2], btype="highpass", fs=None),
    dict(order=3, wn=[0.9], btype="highpass", fs=None),
    dict(order=2, wn=[0.2, 0.4], btype="bandstop", fs=None),
    dict(order=3, wn=[1.0, 2.0], btype="bandstop", fs=10.0),
    dict(order=8, wn=[0.05], btype="lowpass", fs=None),
    dict(order=0, wn=[0.3], btype="lowpass", fs=None),
]
cases = []
for d in designs:
    wn = d["wn"][0] if len(d["wn"]) == 1 else d["wn"]
    b, a = sig.butter(d["order"], wn, btype=d["btype"], fs=d["fs"])
    sos = sig.butter(d["order"], wn, btype=d["btype"], fs=d["fs"], output="sos")
    cases.append(dict(d, b=b, a=a, sos=sos))
write("butter", cases)

# --- lfilter / sosfilt / filtfilt / sosfiltfilt ------------------------------------
cases = []
b, a = sig.butter(5, [0.6, 1.8], btype="bandpass", fs=15.0)
x = np.diff(pulse_like(75))
cases.append(dict(kind="lfilter", b=b, a=a, x=x, y=sig.lfilter(b, a, x)))
zi = rng.standard_normal(len(a) - 1)
y, zf = sig.lfilter(b, a, x, zi=zi)
cases.append(dict(kind="lfilter_zi_given", b=b, a=a, x=x, zi=zi, y=y, zf=zf))
xn = x.copy()
xn[10] = np.nan
cases.append(dict(kind="lfilter", b=b, a=a, x=xn, y=sig.lfilter(b, a, xn)))
# Unnormalised coefficients and a b shorter than a.
b2, a2 = [0.5, 0.25], [2.0, -0.5, 0.125]
x2 = rng.standard_normal(30)
cases.append(dict(kind="lfilter", b=b2, a=a2, x=x2, y=sig.lfilter(b2, a2, x2)))
for bb, aa in [(b, a), (b2, a2), ([1.0, 2.0, 3.0], [1.0]), *[sig.butter(2, 0.3)]]:
    cases.append(dict(kind="lfilter_zi", b=bb, a=aa, zi=sig.lfilter_zi(bb, aa)))
bl, al = sig.butter(2, 0.3)
x3 = rng.standard_normal(50).cumsum()
cases.append(dict(kind="filtfilt", b=bl, a=al, x=x3, y=sig.filtfilt(bl, al, x3)))
cases.append(dict(kind="filtfilt", b=bl, a=al, x=x3, padlen=0, y=sig.filtfilt(bl, al, x3, padlen=0)))
cases.append(dict(kind="filtfilt", b=bl, a=al, x=x3[:10], padlen=9, y=sig.filtfilt(bl, al, x3[:10], padlen=9)))
x7 = pulse_like(120)
cases.append(dict(kind="filtfilt", b=b, a=a, x=x7, y=sig.filtfilt(b, a, x7)))
sos = sig.butter(3, [0.7, 3.5], btype="bandpass", fs=15.0, output="sos")
x4 = pulse_like(180)
cases.append(dict(kind="sosfilt", sos=sos, x=x4, y=sig.sosfilt(sos, x4)))
zi4 = rng.standard_normal((len(sos), 2))
y4, zf4 = sig.sosfilt(sos, x4, zi=zi4)
cases.append(dict(kind="sosfilt_zi_given", sos=sos, x=x4, zi=zi4, y=y4, zf=zf4))
for s in [sos, sig.butter(5, 0.11, fs=15.0, output="sos"), sig.butter(4, 0.2, "highpass", output="sos")]:
    cases.append(dict(kind="sosfilt_zi", sos=s, zi=sig.sosfilt_zi(s)))
cases.append(dict(kind="sosfiltfilt", sos=sos, x=x4, y=sig.sosfiltfilt(sos, x4)))
x5 = pulse_like(22)
cases.append(dict(kind="sosfiltfilt", sos=sos, x=x5, y=sig.sosfiltfilt(sos, x5)))
cases.append(dict(kind="sosfiltfilt", sos=sos, x=x4, padlen=5, y=sig.sosfiltfilt(sos, x4, padlen=5)))
sos_lp = sig.butter(5, 0.11, fs=15.0, output="sos")  # odd order: one first-order section
x6 = rng.standard_normal(60)
cases.append(dict(kind="sosfiltfilt", sos=sos_lp, x=x6, y=sig.sosfiltfilt(sos_lp, x6)))
write("filter", cases)

# --- windows -----------------------------------------------------------------------
cases = []
for name in ["blackman", "hann", "hamming"]:
    for m in [0, 1, 2, 3, 7, 74, 180]:
        for sym in [True, False]:
            w = getattr(sig.windows, name)(m, sym=sym)
            cases.append(dict(name=name, m=m, sym=sym, w=w))
write("windows", cases)

# --- firwin --------------------------------------------------------------------------
cases = []
for args in [
    dict(numtaps=151, cutoff=[0.12, 1.02], pass_zero=False, fs=15.0),
    dict(numtaps=151, cutoff=[0.04, 0.1], pass_zero=False, fs=15.0),
    dict(numtaps=101, cutoff=[0.04, 0.1], pass_zero=False, fs=10.0),
    dict(numtaps=150, cutoff=[0.12, 1.02], pass_zero=False, fs=15.0),
    dict(numtaps=31, cutoff=[0.3], pass_zero=True, fs=None),
    dict(numtaps=31, cutoff=[0.3], pass_zero=False, fs=None),
    dict(numtaps=41, cutoff=[0.2, 0.5], pass_zero=True, fs=None),
    dict(numtaps=41, cutoff=[0.1, 0.3, 0.6], pass_zero=False, fs=None),
]:
    h = sig.firwin(args["numtaps"], args["cutoff"], pass_zero=args["pass_zero"], fs=args["fs"])
    cases.append(dict(args, h=h))
write("firwin", cases)

# --- convolve / correlate -------------------------------------------------------------
cases = []
pairs = [(rng.standard_normal(750), rng.standard_normal(151)),
         (rng.standard_normal(5), rng.standard_normal(9)),
         (rng.standard_normal(8), rng.standard_normal(8)),
         (rng.standard_normal(1), rng.standard_normal(4)),
         (rng.standard_normal(6), rng.standard_normal(3))]
for i, (a_, v_) in enumerate(pairs):
    modes = ["valid"] if i == 0 else ["full", "same", "valid"]  # the long pair: only the mode in use
    case = dict(a=a_, v=v_)
    for mode in modes:
        case["convolve_" + mode] = sig.convolve(a_, v_, mode=mode, method="direct")
        case["correlate_" + mode] = sig.correlate(a_, v_, mode=mode, method="direct")
    cases.append(case)
write("convolve", cases)

# --- Savitzky-Golay ------------------------------------------------------------------
cases = []
for wl, po, kw in [(151, 3, {}), (25, 3, {}), (251, 3, {}), (7, 2, {}), (6, 2, {}), (5, 0, {}),
                   (11, 4, dict(deriv=1)), (9, 2, dict(deriv=2, delta=0.5)), (9, 3, dict(pos=2)),
                   (9, 3, dict(use="dot")), (9, 3, dict(deriv=4)), (2, 1, {})]:
    c = sig.savgol_coeffs(wl, po, **kw)
    cases.append(dict(window_length=wl, polyorder=po, deriv=kw.get("deriv", 0),
                      delta=kw.get("delta", 1.0), pos=kw.get("pos"), use=kw.get("use", "conv"), coeffs=c))
write("savgol", cases)

# --- find_peaks ------------------------------------------------------------------------
cases = []
bp = sig.sosfiltfilt(sos, pulse_like(180))
sd = np.std(bp)
peak_inputs = [
    (bp, dict(distance=5, prominence=0.4 * sd)),
    (bp, dict()),
    (bp, dict(height=0.2)),
    (bp, dict(height=(-0.1, 0.5), distance=7.5)),
    (bp, dict(prominence=(0.2, 1.0))),
    (np.array([0, 1, 1, 1, 0, 2, 2, 0, 3, 0, 3, 3, 3, 3, 1, 2.0]), dict()),
    (np.array([0, 1, 1, 1, 0, 2, 2, 0, 3, 0, 3, 3, 3, 3, 1, 2.0]), dict(distance=3)),
    (np.array([0, 5, 0, 5, 0, 5, 0, 5, 0.0]), dict(distance=3)),
    (np.array([1, 0, 2, 0, 1, np.nan, 3, 0, 1.0]), dict()),
    (np.array([3, 2, 1.0]), dict(prominence=0.1)),
    (np.array([2.0]), dict()),
    (rng.standard_normal(300), dict(distance=5, prominence=0.5)),
]
for x_, kw in peak_inputs:
    peaks, props = sig.find_peaks(x_, **kw)
    _, lb, rb = sig.peak_prominences(x_, peaks)
    prom, _, _ = sig.peak_prominences(x_, peaks)
    case = dict(x=x_, peaks=peaks, prominences=prom, left_bases=lb, right_bases=rb)
    for k, v in kw.items():
        if isinstance(v, tuple):
            case[k + "_min"], case[k + "_max"] = v
        else:
            case[k + "_min" if k != "distance" else k] = v
    cases.append(case)
x_ = bp
for wlen in [7, 20]:
    peaks, _ = sig.find_peaks(x_)
    prom, lb, rb = sig.peak_prominences(x_, peaks, wlen=wlen)
    cases.append(dict(kind="prominences", x=x_, peaks=peaks, wlen=wlen, prominences=prom,
                      left_bases=lb, right_bases=rb))
write("peaks", cases)

# --- detrend / periodogram -------------------------------------------------------------
cases = []
for x_ in [pulse_like(180), np.arange(10.0) * 3 + 1, np.array([4.0]), rng.standard_normal(7)]:
    cases.append(dict(kind="detrend", x=x_, linear=sig.detrend(x_, type="linear"),
                      constant=sig.detrend(x_, type="constant")))
for x_, kw in [(pulse_like(180), dict(fs=15.0, window="hann")),
               (pulse_like(179), dict(fs=15.0, window="hann")),
               (pulse_like(64), dict(fs=10.0)),
               (pulse_like(50), dict(fs=15.0, window="hann", nfft=64)),
               (pulse_like(40), dict(fs=1.0, window="hann", detrend="linear")),
               (pulse_like(40), dict(fs=2.0, window="hann", detrend=False)),
               (pulse_like(40), dict(fs=15.0, window="hann", scaling="spectrum")),
               (pulse_like(33), dict(fs=15.0, window="blackman", return_onesided=False)),
               (pulse_like(180), dict(fs=15.0, window="hann", detrend=False))]:
    x_ = sig.detrend(x_, type="linear") if kw.get("fs") == 15.0 and len(x_) == 180 else x_
    f, p = sig.periodogram(x_, **kw)
    case = dict(kind="periodogram", x=x_, f=f, p=p, fs=kw["fs"], window=kw.get("window", "boxcar"),
                nfft=kw.get("nfft"), detrend=kw.get("detrend", "constant") or "none",
                scaling=kw.get("scaling", "density"), onesided=kw.get("return_onesided", True))
    cases.append(case)
write("spectral", cases)


# --- Burg ------------------------------------------------------------------------------
def burg_recursion(x, p):
    """Reference Burg recursion (prediction-error power E = E * (1 - k^2), E0 = mean(x^2))."""
    f = x.copy()
    b = x.copy()
    e = np.dot(x, x) / len(x)
    a = np.array([1.0])
    ks = []
    for _ in range(p):
        ef, eb = f[1:], b[:-1]
        k = -2 * np.dot(ef, eb) / (np.dot(ef, ef) + np.dot(eb, eb))
        a = np.concatenate([a, [0.0]]) + k * np.concatenate([[0.0], a[::-1]])
        f, b = ef + k * eb, eb + k * ef
        e *= 1 - k * k
        ks.append(k)
    return a, e, ks


def ar_shape(a, n_fft):
    w = 2 * np.pi * np.arange(n_fft // 2 + 1) / n_fft
    resp = np.zeros_like(w, dtype=complex)
    for k, ak in enumerate(a):
        resp += ak * np.exp(-1j * k * w)
    return 1.0 / np.abs(resp) ** 2


cases = []
bpulse, apulse = sig.butter(5, [0.6, 1.8], btype="bandpass", fs=15.0)
for label, x_, order in [
    ("ibi_tapered", None, 2),
    ("noise", rng.standard_normal(300), 2),
    ("ar2", None, 2),
    ("order4", rng.standard_normal(120), 4),
    ("order1", rng.standard_normal(50), 1),
]:
    if label == "ibi_tapered":
        d = np.diff(pulse_like(75))
        x_ = sig.lfilter(bpulse, apulse, d) * sig.windows.blackman(len(d))
    if label == "ar2":
        e = rng.standard_normal(400)
        x_ = np.zeros(400)
        for i in range(2, 400):
            x_[i] = 1.6 * x_[i - 1] - 0.9 * x_[i - 2] + e[i]
    phi, sigma2 = sm_burg(x_, order, demean=False)
    a, rho, ks = burg_recursion(x_, order)
    shape = ar_shape(np.concatenate([[1.0], -phi]), 8192)
    cases.append(dict(label=label, x=x_, order=order, sm_phi=phi, sm_sigma2=sigma2, a=a[1:], rho=rho,
                      reflection=ks, shape_peak_index=int(np.argmax(shape)), shape_256=ar_shape(a, 256)))
write("burg", cases)

# --- interp / median / percentile ------------------------------------------------------
cases = []
xp = np.cumsum(rng.uniform(0.05, 0.09, 40))
fp = rng.standard_normal(40)
xq = np.concatenate([[xp[0] - 1, xp[0], xp[-1], xp[-1] + 1, np.nan], np.linspace(xp[0] - 0.1, xp[-1] + 0.1, 60), xp[5:8]])
cases.append(dict(kind="interp", x=xq, xp=xp, fp=fp, y=np.interp(xq, xp, fp)))
cases.append(dict(kind="interp", x=xq, xp=xp, fp=fp, left=-7.0, right=9.0, y=np.interp(xq, xp, fp, left=-7.0, right=9.0)))
cases.append(dict(kind="interp", x=[0.0, 1.0, 2.0], xp=[1.0], fp=[5.0], y=np.interp([0.0, 1.0, 2.0], [1.0], [5.0])))
for v in [rng.standard_normal(50), rng.standard_normal(7), np.array([3.0]), np.array([2.0, 1.0]), rng.standard_normal(30)]:
    qs = [0, 10, 25, 50, 75, 90, 100, 33.3]
    cases.append(dict(kind="stats", x=v, median=np.median(v), q=qs, percentile=[np.percentile(v, q) for q in qs],
                      mean=np.mean(v), var=np.var(v), std=np.std(v)))
write("stats", cases)
print("fixtures written to", os.path.normpath(OUT))


# --- chains as the engine composes them -------------------------------------------------
def burg_peak(x, fs=15.0, nfft=8192, skip_zero=False):
    phi, _ = sm_burg(x, 2, demean=False)
    shape = ar_shape(np.concatenate([[1.0], -phi]), nfft)
    if skip_zero:
        return int(np.argmax(shape[1:]) + 1)
    return int(np.argmax(shape))


cases = []
for seed_hz in [1.0, 1.3, 1.65]:
    raw = pulse_like(75, hz=seed_hz)[::-1].copy()  # newest first, as the pulse window is held
    d = np.diff(raw)
    y = sig.lfilter(bpulse, apulse, d) * sig.windows.blackman(len(d))
    cases.append(dict(kind="ibi", window=raw, tapered=y, peak=burg_peak(y, skip_zero=True)))
sg = sig.savgol_coeffs(151, 3)
bp_rsa = sig.firwin(151, [0.12, 1.02], pass_zero=False, fs=15.0)
for resp_hz in [0.2, 0.33]:
    t = np.arange(750) / 15.0
    window = 850 + 40 * np.sin(2 * np.pi * resp_hz * t) + 15 * rng.standard_normal(750) + 0.2 * t
    lfc = np.convolve(sg, window, mode="valid")
    hfc = window[75:675] - lfc
    rsa_sig = np.convolve(bp_rsa, hfc, mode="valid")[75:-75]
    cases.append(dict(kind="rsa", window=window, rsa_sig=rsa_sig, rsa_mag=np.log(np.var(rsa_sig)),
                      peak=burg_peak(rsa_sig)))
for hz in [1.1, 2.2]:
    x = pulse_like(180, hz=hz)
    bp_q = sig.sosfiltfilt(sos, x)
    peaks, _ = sig.find_peaks(bp_q, distance=5, prominence=0.4 * np.std(bp_q))
    f, p = sig.periodogram(sig.detrend(x, type="linear"), fs=15.0, window="hann")
    yq = sig.detrend(bp_q, type="linear")
    ac = sig.correlate(yq, yq, mode="full")[len(yq) - 1:]
    cases.append(dict(kind="quality", x=x, bp=bp_q, peaks=peaks, power=p, autocorr=ac / ac[0]))
write("chains", cases)
