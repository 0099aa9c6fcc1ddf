#!/usr/bin/python3
"""Independent reference for the speech codec's log-mel spectrogram.

  codec_mel_reference.py <samples.f32> <out.f32> [<samples.f32> <out.f32> ...]

Reads little-endian float32 samples (24 kHz mono), computes in float64 with PyTorch:
reflection padding of 384 samples on each side (edge not repeated), STFT with n_fft 1024, hop 256,
periodic Hann window and center=False, magnitude sqrt(re^2 + im^2 + 1e-9), the Slaney-scale,
Slaney-normalised mel filter bank (torchaudio's when installed, else built here from the formulas),
natural log floored at 1e-5. Writes int32 frame count, int32 band count, then frames x 128 float32
frame-major. Prints which filter bank it used to standard error.
"""
import struct
import sys

import numpy as np
import torch

SR = 24000
N_FFT = 1024
HOP = 256
PAD = 384
N_MELS = 128
F_MAX = 12000.0


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    f_sp = 200.0 / 3
    mels = f / f_sp
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, 1e-12) / min_log_hz) / logstep, mels)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), f_sp * m)


def filter_bank_from_formulas():
    freqs = np.arange(N_FFT // 2 + 1, dtype=np.float64) * SR / N_FFT
    edges = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(F_MAX), N_MELS + 2))
    bank = np.zeros((N_MELS, freqs.size))
    for m in range(N_MELS):
        lo, c, hi = edges[m], edges[m + 1], edges[m + 2]
        up = (freqs - lo) / (c - lo)
        down = (hi - freqs) / (hi - c)
        bank[m] = np.maximum(0.0, np.minimum(up, down)) * (2.0 / (hi - lo))
    return bank


def filter_bank():
    try:
        import torchaudio.functional as F
    except ImportError:
        print("filter bank: numpy formulas", file=sys.stderr)
        return filter_bank_from_formulas()
    print("filter bank: torchaudio", file=sys.stderr)
    bank = F.melscale_fbanks(N_FFT // 2 + 1, 0.0, F_MAX, N_MELS, SR, norm="slaney", mel_scale="slaney")
    return bank.to(torch.float64).numpy().T


def main():
    bank = filter_bank()
    arguments = sys.argv[1:]
    for index in range(0, len(arguments) - 1, 2):
        write_mel(bank, arguments[index], arguments[index + 1])


def write_mel(bank, input_path, output_path):
    x = np.fromfile(input_path, dtype="<f4").astype(np.float64)
    padded = np.pad(x, PAD, mode="reflect")
    window = torch.hann_window(N_FFT, periodic=True, dtype=torch.float64)
    spec = torch.stft(torch.from_numpy(padded), n_fft=N_FFT, hop_length=HOP, win_length=N_FFT, window=window,
                      center=False, return_complex=True)
    magnitude = torch.sqrt(spec.real ** 2 + spec.imag ** 2 + 1e-9).numpy()  # bins x frames
    energy = bank @ magnitude  # mels x frames
    mel = np.log(np.maximum(energy, 1e-5)).T.astype("<f4")
    with open(output_path, "wb") as out:
        out.write(struct.pack("<ii", mel.shape[0], mel.shape[1]))
        out.write(mel.tobytes())


if __name__ == "__main__":
    main()
