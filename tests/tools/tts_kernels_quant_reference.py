#!/usr/bin/env python3
"""Independent reference of the speech kernels' weight and activation quantisers.

Written from the format descriptions with numpy only (no code shared with the C++ kernels).

Usage: tts_kernels_quant_reference.py IN_DIR OUT_DIR
  IN_DIR/weights.bin : int32 rows, int32 cols, rows*cols uint16 bf16 patterns
  IN_DIR/acts.bin    : int32 rows, int32 cols, int32 step, int32 block, rows*cols float32
Writes into OUT_DIR: int8_codes.bin, int8_scales.bin, q4_0.bin, q6_0.bin, q2_0.bin,
  act_codes.bin + act_scale.bin (first activation row, whole-vector rule), q6_sums.bin,
  rows_codes.bin + rows_scales.bin (block rule over every activation row).
"""
import os
import sys

import numpy as np

F32 = np.float32


def bf16_to_f32(bits):
    return (bits.astype(np.uint32) << 16).view(np.float32)


def f16_bits(values):
    """IEEE half, round to nearest even, straight from the given (float32 or float64) values."""
    return np.asarray(values).astype(np.float16).view(np.uint16)


def f16_value(bits):
    return np.asarray(bits, dtype=np.uint16).view(np.float16).astype(np.float32)


def rint_even(v):
    return np.rint(np.asarray(v, dtype=np.float64))


def round_away(v):
    v = np.asarray(v, dtype=np.float64)
    return np.sign(v) * np.floor(np.abs(v) + 0.5)


def quant_int8(x):
    rows, cols = x.shape
    codes = np.zeros((rows, cols), dtype=np.int8)
    scales = np.zeros(rows, dtype=np.float32)
    body = cols - cols % 8
    for r in range(rows):
        amax = F32(np.max(np.abs(x[r]))) if cols else F32(0)
        scale = F32(amax * F32(0.007874016))
        scales[r] = scale
        inv = F32(F32(127.0) / amax) if scale > 0 else F32(0)
        t = (x[r] * inv).astype(np.float32)
        c = np.empty(cols)
        c[:body] = np.clip(rint_even(t[:body]), -128, 127)
        c[body:] = np.clip(round_away(t[body:]), -128, 127)
        codes[r] = c.astype(np.int8)
    return codes, scales


def blocks_of(x):
    rows, cols = x.shape
    nb = cols // 32
    return x[:, : nb * 32].reshape(rows * nb, 32)


def quant_q4_0(x):
    out = bytearray()
    for blk in blocks_of(x):
        mags = np.abs(blk)
        idx = int(np.argmax(mags))  # first of equal magnitudes
        m = blk[idx]
        inv = F32(F32(-8.0) / m) if m != 0 else F32(0)
        q = np.clip(round_away((blk * inv).astype(np.float32)), -8, 7).astype(np.int64)
        den = 0.0
        num = 0.0
        for j in range(32):
            xj = float(blk[j])
            w = xj * xj
            den += w * float(q[j]) * float(q[j])
            num += w * xj * float(q[j])
        d = int(f16_bits(np.float64(num / den))) if den > 0 else 0
        out += int(d).to_bytes(2, "little")
        for i in range(16):
            out.append(((int(q[2 * i]) + 8) | ((int(q[2 * i + 1]) + 8) << 4)) & 0xFF)
    return bytes(out)


def quant_q6_0(x):
    out = bytearray()
    for blk in blocks_of(x):
        amax = F32(np.max(np.abs(blk)))
        dbits = int(f16_bits(F32(amax * F32(0.032258064))))
        d = F32(f16_value(dbits))
        ql = [0] * 16
        qh = [0] * 8
        for j in range(32):
            if d > 0:
                t = F32(blk[j] * F32(F32(1.0) / d))
                k = min(int(round_away(abs(float(t)))), 31)
                v = -k if t < 0 else k
            else:
                v = 0
            c = v + 32
            ql[j // 2] |= (c & 15) << ((j % 2) * 4)
            qh[(j % 4) + 4 * (j // 16)] |= (c >> 4) << (2 * ((j // 4) % 4))
        out += dbits.to_bytes(2, "little") + bytes(ql) + bytes(qh)
    return bytes(out)


def quant_q2_0(x):
    out = bytearray()
    for blk in blocks_of(x):
        amax = F32(np.max(np.abs(blk)))
        d = F32(amax * F32(0.6666667))
        inv = F32(F32(1.5) / amax) if d > 0 else F32(0)
        # one fused multiply-add: exact product plus 1.5, rounded once to float32
        t = (blk.astype(np.float64) * np.float64(inv) + 1.5).astype(np.float32)
        c = np.clip(rint_even(t), 0, 3).astype(np.int64)
        qs = [0] * 8
        for j in range(32):
            qs[j // 4] |= int(c[j]) << (2 * (j % 4))
        out += np.float32(d).tobytes() + bytes(qs)
    return bytes(out)


def quant_act(x):
    amax = F32(np.max(np.abs(x)))
    if amax == 0:
        return np.zeros(len(x), dtype=np.int8), F32(0)
    inv = F32(F32(127.0) / amax)
    codes = np.clip(rint_even((x * inv).astype(np.float32)), -128, 127).astype(np.int8)
    return codes, F32(amax * F32(0.007874016))


def quant_rows(a, step, block):
    rows, cols = a.shape
    nb = step // block
    codes = np.zeros((rows, step), dtype=np.int8)
    scales = np.zeros((rows, nb), dtype=np.float32)
    for r in range(rows):
        for b in range(nb):
            start = b * block
            end = min((b + 1) * block, cols)
            k = end - start
            if k <= 0:
                scales[r, b] = 1.0
                continue
            seg = a[r, start:end]
            amax = F32(np.max(np.abs(seg)))
            scales[r, b] = F32(amax * F32(0.007874016)) if amax > 0 else F32(1.0)
            inv = F32(F32(127.0) / amax) if amax > 0 else F32(0)
            codes[r, start:end] = np.clip(rint_even((seg * inv).astype(np.float32)), -127, 127).astype(np.int8)
    return codes, scales


def main():
    in_dir, out_dir = sys.argv[1], sys.argv[2]
    raw = np.fromfile(os.path.join(in_dir, "weights.bin"), dtype=np.uint8)
    rows, cols = np.frombuffer(raw[:8].tobytes(), dtype=np.int32)
    w = bf16_to_f32(np.frombuffer(raw[8:].tobytes(), dtype=np.uint16)).reshape(rows, cols)
    codes, scales = quant_int8(w)
    codes.tofile(os.path.join(out_dir, "int8_codes.bin"))
    scales.tofile(os.path.join(out_dir, "int8_scales.bin"))
    open(os.path.join(out_dir, "q4_0.bin"), "wb").write(quant_q4_0(w))
    open(os.path.join(out_dir, "q6_0.bin"), "wb").write(quant_q6_0(w))
    open(os.path.join(out_dir, "q2_0.bin"), "wb").write(quant_q2_0(w))

    raw = np.fromfile(os.path.join(in_dir, "acts.bin"), dtype=np.uint8)
    arows, acols, step, block = np.frombuffer(raw[:16].tobytes(), dtype=np.int32)
    a = np.frombuffer(raw[16:].tobytes(), dtype=np.float32).reshape(arows, acols)
    act_codes, act_scale = quant_act(a[0])
    act_codes.tofile(os.path.join(out_dir, "act_codes.bin"))
    np.array([act_scale], dtype=np.float32).tofile(os.path.join(out_dir, "act_scale.bin"))
    sums = np.array([int(np.sum(act_codes[b * 32:(b + 1) * 32].astype(np.int64))) for b in range(acols // 32)],
                    dtype=np.int32)
    sums.tofile(os.path.join(out_dir, "q6_sums.bin"))
    rcodes, rscales = quant_rows(a, int(step), int(block))
    rcodes.tofile(os.path.join(out_dir, "rows_codes.bin"))
    rscales.tofile(os.path.join(out_dir, "rows_scales.bin"))


if __name__ == "__main__":
    main()
