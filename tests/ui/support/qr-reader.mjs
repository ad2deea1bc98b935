// A standard QR reader (jsqr from npm) for checking the symbols the page
// draws, and a renderer that turns a module matrix into the RGBA pixels the
// reader takes. Without the package the tests skip, except under CI=true.
import path from "node:path";
import { createRequire } from "node:module";
import { sourceDir, runningInCi } from "./env.mjs";

const require = createRequire(path.join(sourceDir, "package.json"));

export async function loadQrReader() {
  try {
    return { jsQR: require("jsqr"), problem: null };
  } catch {
    const problem = "node_modules/jsqr is missing (scripts/install-deps runs npm ci)";
    if (runningInCi) throw new Error(problem);
    return { jsQR: null, problem };
  }
}

// White everywhere, each dark module a black square of `scale` pixels.
export function renderSymbol(symbol, { width, scale, offset }) {
  const data = new Uint8ClampedArray(width * width * 4).fill(255);
  for (let r = 0; r < symbol.size; r++) {
    for (let c = 0; c < symbol.size; c++) {
      if (!symbol.modules[r][c]) continue;
      for (let y = 0; y < scale; y++) {
        for (let x = 0; x < scale; x++) {
          const i = ((offset + r * scale + y) * width + offset + c * scale + x) * 4;
          data[i] = 0;
          data[i + 1] = 0;
          data[i + 2] = 0;
        }
      }
    }
  }
  return { data, width };
}

// Decodes a matrix drawn with the four-module quiet zone readers expect.
export function readSymbol(reader, symbol, scale = 4) {
  const quiet = 4;
  const width = (symbol.size + 2 * quiet) * scale;
  const { data } = renderSymbol(symbol, { width, scale, offset: quiet * scale });
  return reader.jsQR(data, width, width, { inversionAttempts: "dontInvert" });
}
