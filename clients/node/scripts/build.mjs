// Compiles src/ twice: dist/esm for `import`, dist/cjs for `require`, each with its
// declarations. Each folder says its own module kind, so Node and TypeScript read the
// .js and .d.ts files in it the same way.
import { execFileSync } from "node:child_process";
import { existsSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const tsc = createRequire(import.meta.url).resolve("typescript/bin/tsc");

// Compiled beside the old output and swapped in whole: a test or driver that starts while
// the package is rebuilt loads the one or the other, never half of each. The folders are
// this build's own, so a second build at the same time (npm pack beside a test run) cannot
// empty them under it.
const next = join(root, `dist.next-${process.pid}`);
const old = join(root, `dist.old-${process.pid}`);
const dist = join(root, "dist");
for (const folder of [next, old]) {
  rmSync(folder, { recursive: true, force: true });
}
for (const [config, folder, type] of [
  ["tsconfig.json", "esm", "module"],
  ["tsconfig.cjs.json", "cjs", "commonjs"],
]) {
  execFileSync(process.execPath, [tsc, "-p", join(root, config), "--outDir", join(next, folder)], { stdio: "inherit" });
  writeFileSync(join(next, folder, "package.json"), JSON.stringify({ type }) + "\n");
}
// Another build may put its output in place between the two moves: move that aside too.
for (let tries = 1; ; tries++) {
  if (existsSync(dist)) {
    rmSync(old, { recursive: true, force: true });
    try {
      renameSync(dist, old);
    } catch (error) {
      if (error.code !== "ENOENT") throw error;
    }
  }
  try {
    renameSync(next, dist);
    break;
  } catch (error) {
    if ((error.code !== "ENOTEMPTY" && error.code !== "EEXIST") || tries === 10) throw error;
  }
}
rmSync(old, { recursive: true, force: true });
