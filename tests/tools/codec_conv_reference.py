#!/usr/bin/python3
"""Independent float64 reference for the speech decoder's convolution primitives.

  codec_conv_reference.py <job> <out> [<job> <out> ...]

Each job file (little-endian) starts with an int32 operation code:
  1 causal convolution: int32 in_ch, out_ch, length, kernel, dilation, has_bias; float32 x (in_ch x length),
    weight (out_ch x in_ch x kernel), bias (out_ch, when has_bias). Zeros to the left, nothing to the right.
  2 transposed convolution: int32 in_ch, out_ch, in_len, out_len, kernel, stride, has_bias; float32 x
    (in_ch x in_len), weight tap-major (kernel x in_ch x out_ch), bias. The full result
    ((in_len - 1) * stride + kernel samples) cut or zero-extended to out_len, plus the bias.
  3 snake: int32 channels, length; float32 x (channels x length), alpha, beta (log scale):
    x + exp(-beta) * sin(exp(alpha) * x)^2.
The output file holds the result as float64, channel-major. Computed with PyTorch in float64.
"""
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F


def read_ints(buf, off, n):
    return list(struct.unpack_from("<%di" % n, buf, off)), off + 4 * n


def read_f32(buf, off, n):
    a = np.frombuffer(buf, dtype="<f4", count=n, offset=off).astype(np.float64)
    return a, off + 4 * n


def causal_conv(buf, off):
    (cin, cout, length, kernel, dil, has_bias), off = read_ints(buf, off, 6)
    x, off = read_f32(buf, off, cin * length)
    w, off = read_f32(buf, off, cout * cin * kernel)
    b = None
    if has_bias:
        b, off = read_f32(buf, off, cout)
    xt = torch.from_numpy(x.reshape(1, cin, length))
    xt = F.pad(xt, ((kernel - 1) * dil, 0))
    wt = torch.from_numpy(w.reshape(cout, cin, kernel))
    bt = torch.from_numpy(b) if b is not None else None
    y = F.conv1d(xt, wt, bt, dilation=dil)
    return y[0].numpy()


def transposed_conv(buf, off):
    (cin, cout, in_len, out_len, kernel, stride, has_bias), off = read_ints(buf, off, 7)
    x, off = read_f32(buf, off, cin * in_len)
    w, off = read_f32(buf, off, kernel * cin * cout)
    b = None
    if has_bias:
        b, off = read_f32(buf, off, cout)
    # Tap-major [k][in][out] -> PyTorch's [in][out][k].
    wt = torch.from_numpy(w.reshape(kernel, cin, cout).transpose(1, 2, 0).copy())
    y = F.conv_transpose1d(torch.from_numpy(x.reshape(1, cin, in_len)), wt, None, stride=stride)[0].numpy()
    out = np.zeros((cout, out_len), dtype=np.float64)
    n = min(out_len, y.shape[1])
    out[:, :n] = y[:, :n]
    if b is not None:
        out += b[:, None]
    return out


def snake(buf, off):
    (channels, length), off = read_ints(buf, off, 2)
    x, off = read_f32(buf, off, channels * length)
    alpha, off = read_f32(buf, off, channels)
    beta, off = read_f32(buf, off, channels)
    xt = torch.from_numpy(x.reshape(channels, length))
    a = torch.exp(torch.from_numpy(alpha))[:, None]
    g = torch.exp(-torch.from_numpy(beta))[:, None]
    return (xt + g * torch.sin(a * xt) ** 2).numpy()


OPS = {1: causal_conv, 2: transposed_conv, 3: snake}


def main(argv):
    if len(argv) < 2 or len(argv) % 2:
        sys.stderr.write(__doc__)
        return 2
    for job, out in zip(argv[0::2], argv[1::2]):
        with open(job, "rb") as f:
            buf = f.read()
        (op,), off = read_ints(buf, 0, 1)
        result = OPS[op](buf, off)
        np.ascontiguousarray(result, dtype="<f8").tofile(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
