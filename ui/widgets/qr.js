// A QR Code encoder small enough for the connect link: versions 1 to 4 at
// error-correction level L, byte mode, one Reed-Solomon block, mask pattern
// 0. Those versions need no version-information blocks and only one
// alignment pattern, which keeps the symbol layout simple; a connect link
// fits comfortably in 78 bytes.

export const kQrTooLong = "Text too long for QR V4";

// Per version 1..4 at level L: bytes that fit in byte mode, data codewords,
// error-correction codewords.
const kByteCapacity = [17, 32, 53, 78];
const kDataCodewords = [19, 34, 55, 80];
const kEcCodewords = [7, 10, 15, 20];

// Level L with mask 0, BCH-protected and already XORed with the format mask.
const kFormatBits = 0b111011111000100;

const kModeByte = 0b0100;
const kPadBytes = [0xec, 0x11];

// GF(256) with the field polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D).
const kExp = new Uint8Array(512);
const kLog = new Uint8Array(256);
{
  let x = 1;
  for (let i = 0; i < 255; i++) {
    kExp[i] = x;
    kLog[x] = i;
    x <<= 1;
    if (x & 0x100) x ^= 0x11d;
  }
  // A doubled table spares the modulo in every multiplication.
  for (let i = 255; i < 512; i++) kExp[i] = kExp[i - 255];
}

function gfMul(a, b) {
  return a === 0 || b === 0 ? 0 : kExp[kLog[a] + kLog[b]];
}

// Coefficients of (x - a^0)(x - a^1)...(x - a^(n-1)), highest power first,
// the leading 1 left out.
function generatorPolynomial(n) {
  let poly = [1];
  for (let i = 0; i < n; i++) {
    const next = new Array(poly.length + 1).fill(0);
    for (let j = 0; j < poly.length; j++) {
      next[j] ^= poly[j];
      next[j + 1] ^= gfMul(poly[j], kExp[i]);
    }
    poly = next;
  }
  return poly.slice(1);
}

// The remainder of data(x) * x^n divided by the generator: the n
// error-correction codewords.
export function reedSolomonRemainder(data, n) {
  const gen = generatorPolynomial(n);
  const rem = new Array(n).fill(0);
  for (const byte of data) {
    const factor = byte ^ rem[0];
    rem.shift();
    rem.push(0);
    for (let i = 0; i < n; i++) rem[i] ^= gfMul(gen[i], factor);
  }
  return rem;
}

function dataCodewords(bytes, version) {
  const capacityBits = kDataCodewords[version - 1] * 8;
  const bits = [];
  const put = (value, count) => {
    for (let i = count - 1; i >= 0; i--) bits.push((value >>> i) & 1);
  };
  put(kModeByte, 4);
  put(bytes.length, 8);
  for (const b of bytes) put(b, 8);
  put(0, Math.min(4, capacityBits - bits.length));
  put(0, (8 - (bits.length % 8)) % 8);
  const words = [];
  for (let i = 0; i < bits.length; i += 8) {
    let w = 0;
    for (let j = 0; j < 8; j++) w = (w << 1) | bits[i + j];
    words.push(w);
  }
  for (let i = 0; words.length < kDataCodewords[version - 1]; i++) words.push(kPadBytes[i % 2]);
  return words;
}

// The symbol of `text`: {version, size, modules}, where modules[row][col]
// is true for a dark module.
export function encodeQr(text) {
  const bytes = new TextEncoder().encode(String(text));
  const index = kByteCapacity.findIndex((cap) => bytes.length <= cap);
  if (index < 0) throw new Error(kQrTooLong);
  const version = index + 1;
  const size = 17 + 4 * version;

  const modules = Array.from({ length: size }, () => new Array(size).fill(false));
  const reserved = Array.from({ length: size }, () => new Array(size).fill(false));
  const set = (row, col, dark) => {
    if (row < 0 || col < 0 || row >= size || col >= size) return;
    modules[row][col] = dark;
    reserved[row][col] = true;
  };

  for (let i = 0; i < size; i++) {
    set(6, i, i % 2 === 0);
    set(i, 6, i % 2 === 0);
  }
  // A finder is dark at ring distances 0, 1 and 3 from its centre; ring 2 is
  // its white ring and ring 4 the separator around it.
  for (const [cr, cc] of [[3, 3], [3, size - 4], [size - 4, 3]]) {
    for (let dr = -4; dr <= 4; dr++) {
      for (let dc = -4; dc <= 4; dc++) {
        const ring = Math.max(Math.abs(dr), Math.abs(dc));
        set(cr + dr, cc + dc, ring !== 2 && ring !== 4);
      }
    }
  }
  if (version >= 2) {
    const c = size - 7;
    for (let dr = -2; dr <= 2; dr++) {
      for (let dc = -2; dc <= 2; dc++) set(c + dr, c + dc, Math.max(Math.abs(dr), Math.abs(dc)) !== 1);
    }
  }
  // The format information, bit 14 first. One copy runs around the top-left
  // finder (skipping the timing row and column), the other is split between
  // the bottom-left column 8 and the top-right row 8.
  const bit = (i) => ((kFormatBits >>> i) & 1) === 1;
  for (let i = 0; i <= 5; i++) set(i, 8, bit(i));
  set(7, 8, bit(6));
  set(8, 8, bit(7));
  set(8, 7, bit(8));
  for (let i = 9; i < 15; i++) set(8, 14 - i, bit(i));
  for (let i = 0; i < 8; i++) set(8, size - 1 - i, bit(i));
  for (let i = 8; i < 15; i++) set(size - 15 + i, 8, bit(i));
  set(size - 8, 8, true);

  const data = dataCodewords(bytes, version);
  const codewords = [...data, ...reedSolomonRemainder(data, kEcCodewords[version - 1])];
  const totalBits = codewords.length * 8;
  let next = 0;
  let upward = true;
  for (let right = size - 1; right >= 1; right -= 2) {
    // The vertical timing pattern takes column 6 whole.
    if (right === 6) right = 5;
    for (let step = 0; step < size; step++) {
      const row = upward ? size - 1 - step : step;
      for (let j = 0; j < 2; j++) {
        const col = right - j;
        if (reserved[row][col]) continue;
        // Remainder modules after the last codeword stay 0 before masking.
        let dark = false;
        if (next < totalBits) {
          dark = ((codewords[next >>> 3] >>> (7 - (next & 7))) & 1) === 1;
          next++;
        }
        modules[row][col] = (row + col) % 2 === 0 ? !dark : dark;
      }
    }
    upward = !upward;
  }
  return { version, size, modules };
}

// Module size and offset of a symbol drawn on a square of `width` pixels,
// leaving at least one module of quiet zone on each side.
export function qrLayout(width, size) {
  const scale = Math.floor(width / (size + 2));
  const offset = Math.floor((width - size * scale) / 2);
  return { scale, offset };
}
