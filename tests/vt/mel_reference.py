#!/usr/bin/python3
"""Reference log-mel features in numpy, for the engine's feature tests.

Usage: mel_reference.py <mode> <input.f32> <output.f32>
  filters: writes the 128 x 257 mel filter matrix (the input is ignored);
  offline: the normalised features of the samples, 128 x T bin-major;
  stream:  the raw log-mel frames of the samples (frame-major, 128 per frame, every frame
           whose 512-sample span ends inside the audio), symmetric window, no
           normalisation.
Written from the feature definitions alone, with numpy's own FFT.
"""
import sys

import numpy as np


def mel_of(hz):
    hz = np.asarray(hz, dtype=np.float64)
    step = np.log(6.4) / 27.0
    return np.where(hz < 1000.0, hz * 3.0 / 200.0, 15.0 + np.log(np.maximum(hz, 1e-300) / 1000.0) / step)


def hz_of(mel):
    step = np.log(6.4) / 27.0
    return np.where(mel < 15.0, mel * 200.0 / 3.0, 1000.0 * np.exp((mel - 15.0) * step))


def filters():
    freqs = np.arange(257, dtype=np.float64) * 8000.0 / 256.0
    pts = hz_of(np.arange(130, dtype=np.float64) * float(mel_of(8000.0)) / 129.0)
    fb = np.zeros((128, 257))
    for m in range(128):
        lo, mid, hi = pts[m], pts[m + 1], pts[m + 2]
        rising = (freqs - lo) / (mid - lo)
        falling = (hi - freqs) / (hi - mid)
        fb[m] = np.maximum(0.0, np.minimum(rising, falling)) * 2.0 / (hi - lo)
    return fb.astype(np.float32)


def preemph(x):
    y = x.copy()
    y[1:] = (x[:-1] * np.float32(-0.97)).astype(np.float32) + x[1:]
    return y.astype(np.float32)


def logmel_frames(y, window, nframes):
    fb = filters().astype(np.float64)
    padded = np.concatenate([np.zeros(256, np.float32), y, np.zeros(512, np.float32)])
    out = np.zeros((nframes, 128))
    for i in range(nframes):
        frame = (padded[160 * i:160 * i + 512] * window).astype(np.float32).astype(np.float64)
        power = (np.abs(np.fft.rfft(frame)) ** 2).astype(np.float32).astype(np.float64)
        out[i] = np.log(fb @ power + 2.0 ** -24)
    return out.astype(np.float32)


def window(denominator):
    w = np.zeros(512, np.float32)
    n = np.arange(400)
    w[56:456] = (0.5 - 0.5 * np.cos(2 * np.pi * n / denominator)).astype(np.float32)
    return w


def main(mode, src, dst):
    if mode == "filters":
        filters().tofile(dst)
        return
    x = np.fromfile(src, dtype=np.float32)
    y = preemph(x) if len(x) else x
    if mode == "offline":
        t = len(x) // 160
        if t == 0:
            np.zeros(128, np.float32).tofile(dst)
            return
        f = logmel_frames(y, window(400.0), t).astype(np.float64).T  # 128 x T
        mean = f.mean(axis=1, keepdims=True)
        sd = np.sqrt(((f - mean) ** 2).sum(axis=1, keepdims=True) / max(t - 1, 1)) + 1e-5
        ((f - mean) / sd).astype(np.float32).tofile(dst)
    else:
        t = 0 if len(x) < 256 else (len(x) - 256) // 160 + 1
        logmel_frames(y, window(399.0), t).tofile(dst)


if __name__ == "__main__":
    main(*sys.argv[1:4])
