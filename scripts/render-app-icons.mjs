// Renders the phone app's PNG icons from web/app/icon.svg with Debian's chromium:
//   node scripts/render-app-icons.mjs
// The PNGs are full-bleed squares (launchers and iOS round them themselves).
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
let pw;
for (const dir of ["tests", "tests/browser"]) {
  try {
    pw = createRequire(path.join(root, dir, "package.json"))("playwright-core");
    break;
  } catch {
    // try the next place
  }
}
if (!pw) throw new Error("playwright-core is not installed (scripts/install-deps.sh)");

const app = path.join(root, "web", "app");
const svg = fs.readFileSync(path.join(app, "icon.svg"), "utf8").replace(/rx="112"/, 'rx="0"');
const browser = await pw.chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
try {
  for (const size of [180, 192, 512]) {
    const page = await browser.newPage({ viewport: { width: size, height: size } });
    const sized = svg.replace(/width="512" height="512"/, `width="${size}" height="${size}"`);
    await page.setContent(`<html><body style="margin:0">${sized}</body></html>`);
    await page.screenshot({ path: path.join(app, `icon-${size}.png`), omitBackground: true });
    await page.close();
  }
} finally {
  await browser.close();
}
