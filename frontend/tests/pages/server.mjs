// A static server on 127.0.0.1 for the built pages: dist/ at the root, the controls gallery
// under /__gallery/. Pages are sent with a strict policy, as the program sends them.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize, resolve } from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".woff2": "font/woff2",
};

export const STYLE_NONCE = "c3RyaWN0LXRlc3Q";
export const POLICY = `default-src 'self'; script-src 'self'; style-src 'self' 'nonce-${STYLE_NONCE}'; img-src 'self'; connect-src 'self'`;

export function startServer(frontendDir) {
  const roots = [
    ["/__gallery/", resolve(frontendDir, ".test-build/gallery")],
    ["/", resolve(frontendDir, "dist")],
  ];
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
    const [prefix, root] = roots.find(([p]) => path.startsWith(p));
    let rel = path.slice(prefix.length) || "index.html";
    if (rel.endsWith("/")) rel += "index.html";
    const file = normalize(join(root, rel));
    if (!file.startsWith(root)) {
      res.writeHead(403).end();
      return;
    }
    try {
      let body = await readFile(file);
      const type = TYPES[extname(file)] ?? "application/octet-stream";
      const headers = { "Content-Type": type, "Cache-Control": "no-store" };
      if (extname(file) === ".html") {
        body = Buffer.from(body.toString("utf8").replaceAll("__VELMO_STYLE_NONCE__", STYLE_NONCE));
        headers["Content-Security-Policy"] = POLICY;
      }
      res.writeHead(200, headers).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((ok) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      ok({ url: `http://127.0.0.1:${port}`, close: () => new Promise((c) => server.close(c)) });
    });
  });
}
