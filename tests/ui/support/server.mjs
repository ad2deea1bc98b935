// Serves the page files on 127.0.0.1 the way the application shell does:
// ui/ at the root, the terminal widget's files under /lib/, and the same
// content security policy, so a page that only works without it fails here.
import http from "node:http";
import fs from "node:fs/promises";
import path from "node:path";

export const kContentSecurityPolicy = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data:",
  "media-src 'self' blob:",
  "font-src 'self' data:",
  "connect-src 'self' http://localhost:* http://127.0.0.1:* ws://localhost:* ws://127.0.0.1:* wss:",
  "object-src 'none'",
  "base-uri 'self'",
  "form-action 'self'",
  "frame-ancestors 'none'",
].join("; ");

const kTypes = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
};

export function libFiles(sourceDir) {
  const mod = (...p) => path.join(sourceDir, "node_modules", "@xterm", ...p);
  return {
    "/lib/xterm.mjs": mod("xterm", "lib", "xterm.mjs"),
    "/lib/xterm.css": mod("xterm", "css", "xterm.css"),
    "/lib/addon-fit.mjs": mod("addon-fit", "lib", "addon-fit.mjs"),
    "/lib/addon-search.mjs": mod("addon-search", "lib", "addon-search.mjs"),
    "/lib/addon-web-links.mjs": mod("addon-web-links", "lib", "addon-web-links.mjs"),
  };
}

export async function startUiServer(sourceDir) {
  const root = path.join(sourceDir, "ui");
  const lib = libFiles(sourceDir);
  const served = [];
  const server = http.createServer(async (req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
    served.push(urlPath);
    let file = lib[urlPath];
    if (!file) {
      file = path.join(root, urlPath === "/" ? "index.html" : urlPath);
      if (file !== root && !file.startsWith(root + path.sep)) { res.writeHead(403).end(); return; }
    }
    try {
      const body = await fs.readFile(file);
      res.writeHead(200, {
        "Content-Type": kTypes[path.extname(file)] || "application/octet-stream",
        "Content-Security-Policy": kContentSecurityPolicy,
        "Cache-Control": "no-store",
      });
      res.end(body);
    } catch {
      res.writeHead(404, { "Content-Type": "text/plain" }).end("not found");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    served,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
