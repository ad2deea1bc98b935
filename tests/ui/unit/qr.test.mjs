import { test } from "node:test";
import assert from "node:assert/strict";
import { encodeQr, qrLayout, reedSolomonRemainder, kQrTooLong } from "../../../ui/widgets/qr.js";
import { loadQrReader, renderSymbol, readSymbol } from "../support/qr-reader.mjs";

const reader = await loadQrReader();
const needsReader = reader.problem ? { skip: reader.problem } : {};

const utf8Length = (text) => new TextEncoder().encode(text).length;

// A text of exactly `bytes` UTF-8 bytes mixing one-, two-, three- and
// four-byte characters, so every length also exercises multi-byte text.
function textOfBytes(bytes) {
  const pieces = ["a", "é", "€", "😀", "Z", "ß", "/", "?"];
  let text = "";
  for (let i = 0; utf8Length(text) < bytes; i++) {
    const piece = pieces[i % pieces.length];
    text += utf8Length(text + piece) <= bytes ? piece : "x";
  }
  return text;
}

test("every text of 1 to 78 bytes decodes back to itself in the smallest version that holds it", needsReader, () => {
  for (let bytes = 1; bytes <= 78; bytes++) {
    const text = textOfBytes(bytes);
    assert.equal(utf8Length(text), bytes);
    const symbol = encodeQr(text);
    const expectedVersion = bytes <= 17 ? 1 : bytes <= 32 ? 2 : bytes <= 53 ? 3 : 4;
    assert.equal(symbol.version, expectedVersion, `${bytes} bytes`);
    assert.equal(symbol.size, 17 + 4 * expectedVersion);
    const decoded = readSymbol(reader, symbol);
    assert.ok(decoded, `${bytes} bytes: no symbol found`);
    assert.deepEqual([...decoded.binaryData], [...new TextEncoder().encode(text)], `${bytes} bytes`);
    assert.equal(decoded.data, text);
  }
});

test("the sizes at the version limits, and 79 bytes are refused", () => {
  const cases = [[0, 21], [17, 21], [18, 25], [32, 25], [33, 29], [53, 29], [54, 33], [78, 33]];
  for (const [bytes, size] of cases) assert.equal(encodeQr("q".repeat(bytes)).size, size, `${bytes} bytes`);
  // Counted in UTF-8 bytes, not characters: 39 two-byte letters fit, 40 do not.
  assert.equal(encodeQr("é".repeat(39)).size, 33);
  for (const text of ["q".repeat(79), "é".repeat(40), "€".repeat(27)]) {
    assert.throws(() => encodeQr(text), { message: kQrTooLong });
  }
});

test("a reader that sees only one of the two format copies still decodes", needsReader, () => {
  const text = "korvanel://connect?host=localhost&port=3212";
  for (const version of [1, 4]) {
    const symbol = encodeQr(version === 1 ? "short" : text.padEnd(70, "x"));
    assert.equal(symbol.version, version);
    const n = symbol.size;
    const around = [[0, 8], [1, 8], [2, 8], [3, 8], [4, 8], [5, 8], [7, 8], [8, 8], [8, 7], [8, 5], [8, 4], [8, 3], [8, 2], [8, 1], [8, 0]];
    const split = [...Array.from({ length: 8 }, (_, i) => [8, n - 1 - i]), ...Array.from({ length: 7 }, (_, i) => [n - 7 + i, 8])];
    for (const [copy, cells] of [["top-left", around], ["split", split]]) {
      const damaged = symbol.modules.map((row) => [...row]);
      for (const [r, c] of cells) damaged[r][c] = !damaged[r][c];
      const decoded = readSymbol(reader, { ...symbol, modules: damaged });
      assert.ok(decoded, `version ${version} without the ${copy} copy`);
      assert.equal(decoded.data, version === 1 ? "short" : text.padEnd(70, "x"));
    }
  }
});

test("the error-correction codewords of a known message", () => {
  // "01234567" in numeric mode at 1-M, the worked example of the standard:
  // 16 data codewords and their 10 error-correction codewords.
  const data = [0x10, 0x20, 0x0c, 0x56, 0x61, 0x80, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11];
  assert.deepEqual(reedSolomonRemainder(data, 10), [0xa5, 0x24, 0xd4, 0xc1, 0xed, 0x36, 0xc7, 0x87, 0x2c, 0x55]);
});

test("the symbol is centred with at least one module of margin", () => {
  const cases = [
    // canvas width, modules per side → scale, offset
    [160, 21, 6, 17],
    [160, 33, 4, 14],
    [160, 25, 5, 17],
    [35, 33, 1, 1],
  ];
  for (const [width, size, scale, offset] of cases) {
    assert.deepEqual(qrLayout(width, size), { scale, offset }, `${size} on ${width}`);
    assert.ok(offset >= scale);
  }
});

test("a drawn symbol reads back from a canvas-sized image", needsReader, () => {
  const symbol = encodeQr("korvanel://connect?host=localhost&port=3212");
  const { scale, offset } = qrLayout(160, symbol.size);
  const image = renderSymbol(symbol, { width: 160, scale, offset });
  const decoded = reader.jsQR(image.data, 160, 160, { inversionAttempts: "dontInvert" });
  assert.equal(decoded?.data, "korvanel://connect?host=localhost&port=3212");
});
