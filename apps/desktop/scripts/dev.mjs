// The development server of development builds: builds the page into dist/dev, serves it on
// http://localhost:3210/ (loopback only) and builds again when a source changes. Reload the window
// to see a new build.
import { spawn } from "node:child_process";
import { createReadStream, statSync, watch } from "node:fs";
import { createServer } from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const out = path.join(root, "dist", "dev");
const PORT = 3210;
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2" };

let building = null;
let again = false;
function rebuild() {
  if (building) {
    again = true;
    return;
  }
  building = spawn(process.execPath, [path.join(root, "scripts", "build.mjs"), out], { cwd: root, stdio: "inherit" });
  building.on("exit", () => {
    building = null;
    if (again) {
      again = false;
      rebuild();
    }
  });
}

rebuild();
for (const dir of ["src", "core", "ra-dad"]) watch(path.join(root, dir), { recursive: true }, rebuild);

createServer((req, res) => {
  const url = new URL(req.url ?? "/", "http://localhost");
  const rel = url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname).replace(/^\/+/, "");
  const file = path.resolve(out, rel);
  if (!file.startsWith(out + path.sep) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream", "cache-control": "no-store" });
  createReadStream(file).pipe(res);
}).listen(PORT, "127.0.0.1", () => console.log(`page dev server on http://localhost:${PORT}/`));
