'use strict';
// A small ZIP reader for the deck: the central directory, then stored or deflated entries. Deflated data goes
// through the browser's gzip decompressor inside a gzip frame made from the entry's own CRC and size, so the
// decompressor checks both. Every length is checked against the bytes there are and against the caller's cap.
(function () {
  const MAX_ENTRIES = 50000;
  const u16 = (b, o) => b[o] | (b[o + 1] << 8);
  const u32 = (b, o) => (b[o] | (b[o + 1] << 8) | (b[o + 2] << 16)) + b[o + 3] * 0x1000000;

  // Reads a decompressed stream into one array, failing once it grows past `limit` bytes.
  async function collect(stream, limit) {
    const reader = stream.getReader();
    const parts = [];
    let total = 0;
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      total += value.length;
      if (total > limit) {
        reader.cancel();
        throw new Error('entry larger than allowed');
      }
      parts.push(value);
    }
    const out = new Uint8Array(total);
    let at = 0;
    for (const part of parts) {
      out.set(part, at);
      at += part.length;
    }
    return out;
  }

  function gunzip(bytes, limit) {
    return collect(new Blob([bytes]).stream().pipeThrough(new DecompressionStream('gzip')), limit);
  }

  class ZipArchive {
    constructor(bytes) {
      this.bytes = bytes;
      this.entries = new Map();
      let end = -1;
      for (let i = bytes.length - 22; i >= Math.max(0, bytes.length - 22 - 65535); --i) {
        if (u32(bytes, i) === 0x06054b50) {
          end = i;
          break;
        }
      }
      if (end < 0) throw new Error('not a ZIP archive');
      const count = u16(bytes, end + 10);
      const size = u32(bytes, end + 12);
      let offset = u32(bytes, end + 16);
      if (count > MAX_ENTRIES || offset + size > end) throw new Error('damaged ZIP directory');
      const names = new TextDecoder('utf-8');
      for (let n = 0; n < count; ++n) {
        if (offset + 46 > end || u32(bytes, offset) !== 0x02014b50) throw new Error('damaged ZIP directory');
        const nameLength = u16(bytes, offset + 28);
        const next = offset + 46 + nameLength + u16(bytes, offset + 30) + u16(bytes, offset + 32);
        if (next > end) throw new Error('damaged ZIP directory');
        const entry = {
          flags: u16(bytes, offset + 8),
          method: u16(bytes, offset + 10),
          crc: u32(bytes, offset + 16),
          compressed: u32(bytes, offset + 20),
          size: u32(bytes, offset + 24),
          local: u32(bytes, offset + 42),
        };
        this.entries.set(names.decode(bytes.subarray(offset + 46, offset + 46 + nameLength)), entry);
        offset = next;
      }
    }

    names() {
      return [...this.entries.keys()];
    }

    has(name) {
      return this.entries.has(name);
    }

    async read(name, limit) {
      const entry = this.entries.get(name);
      if (!entry) throw new Error('no such entry');
      if (entry.flags & 1) throw new Error('encrypted entry');
      if (entry.size > limit) throw new Error('entry larger than allowed');
      const b = this.bytes;
      const at = entry.local;
      if (at + 30 > b.length || u32(b, at) !== 0x04034b50) throw new Error('damaged entry');
      const start = at + 30 + u16(b, at + 26) + u16(b, at + 28);
      if (start + entry.compressed > b.length) throw new Error('truncated entry');
      const data = b.subarray(start, start + entry.compressed);
      if (entry.method === 0) {
        if (entry.compressed !== entry.size) throw new Error('damaged entry');
        return data.slice();
      }
      if (entry.method !== 8) throw new Error('unsupported compression');
      const frame = new Uint8Array(10 + data.length + 8);
      frame.set([0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff]);
      frame.set(data, 10);
      const trailer = new DataView(frame.buffer, 10 + data.length, 8);
      trailer.setUint32(0, entry.crc, true);
      trailer.setUint32(4, entry.size >>> 0, true);
      const out = await gunzip(frame, limit);
      if (out.length !== entry.size) throw new Error('damaged entry');
      return out;
    }
  }

  window.KeynoteZip = { ZipArchive, gunzip };
})();
