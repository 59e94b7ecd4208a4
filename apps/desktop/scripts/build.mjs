// Builds the page: the client bundle into the output folder, then the document rendered ahead of
// time from a server build of the same route tree, written as index.html and _shell.html.
// The output folder is VELMOR_PAGE_OUT (or the first argument), by default dist/client.
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { build } from "vite";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const outDir = path.resolve(root, process.argv[2] || process.env.VELMOR_PAGE_OUT || "dist/client");
process.env.VELMOR_PAGE_OUT = outDir;

await build({ root, logLevel: "warn", build: { outDir } });

const manifestPath = path.join(outDir, ".vite", "manifest.json");
const manifest = JSON.parse(await readFile(manifestPath, "utf8"));
const main = manifest["src/main.tsx"];
const routes = Object.values(manifest).find((c) => c.src === "src/routes.tsx");
if (!main || !routes || !main.css || main.css.length !== 1) throw new Error("page build: unexpected chunk layout");
const assets = { styles: "/" + main.css[0], main: "/" + main.file, routes: "/" + routes.file };

// Inside the project, so that the server build finds its packages.
const serverDir = await mkdtemp(path.join(root, "node_modules", ".velmor-ssr-"));
try {
  await build({
    root,
    logLevel: "warn",
    build: { ssr: "src/entry-server.tsx", outDir: serverDir, emptyOutDir: true, manifest: false, rollupOptions: { input: "src/entry-server.tsx", output: { entryFileNames: "entry-server.mjs" } } },
  });
  const { renderDocument } = await import(pathToFileURL(path.join(serverDir, "entry-server.mjs")).href);
  const html = renderDocument(assets);
  await writeFile(path.join(outDir, "index.html"), html);
  await writeFile(path.join(outDir, "_shell.html"), html);
} finally {
  await rm(serverDir, { recursive: true, force: true });
  await rm(path.join(outDir, ".vite"), { recursive: true, force: true });
}
console.log(`page built into ${outDir}`);
