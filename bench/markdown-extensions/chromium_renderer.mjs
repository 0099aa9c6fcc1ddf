// The renderer page of note extensions in Debian's headless Chromium, for comparison with the program's own
// off-screen web view: the same page script, libraries and sources, each render followed by a transparent
// screenshot of the picture (the counterpart of the program's two photographs and their composition).
// Usage: node chromium_renderer.mjs <playwright-core folder> <renderer page folder> <npm node_modules folder>
// Prints one JSON object: p50 and max in milliseconds of a warm 20-node flowchart, a warm display formula,
// and a cold start (browser launch not counted: page load and first render).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [, , playwrightFolder, pageFolder, modules] = process.argv;
const { chromium } = await import(pathToFileURL(path.resolve(playwrightFolder, 'index.mjs')).href);

// The page as the program ships it, with its libraries beside it; the policy names the program's own
// resource scheme, so it is left out here (it changes nothing of the rendering work).
const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'renderer-page-'));
const copy = (from, to) => {
  fs.mkdirSync(path.dirname(path.join(folder, to)), { recursive: true });
  fs.copyFileSync(from, path.join(folder, to));
};
copy(path.join(pageFolder, 'renderer.js'), 'renderer.js');
copy(path.join(modules, 'mermaid/dist/mermaid.min.js'), 'vendor/mermaid/mermaid.min.js');
copy(path.join(modules, 'katex/dist/katex.min.js'), 'vendor/katex/katex.min.js');
copy(path.join(modules, 'katex/dist/katex.min.css'), 'vendor/katex/katex.min.css');
for (const font of fs.readdirSync(path.join(modules, 'katex/dist/fonts')).filter((f) => f.endsWith('.woff2')))
  copy(path.join(modules, 'katex/dist/fonts', font), path.join('vendor/katex/fonts', font));
const html = fs.readFileSync(path.join(pageFolder, 'index.html'), 'utf8')
  .replace(/<meta http-equiv="Content-Security-Policy"[\s\S]*?>/, '')
  .replace(/<script src="qrc:[^"]*"><\/script>/, '');
fs.writeFileSync(path.join(folder, 'index.html'), html);
const pageURL = 'file://' + path.join(folder, 'index.html');

const flowchart = (variant) => {
  let source = 'flowchart TD\n';
  for (let i = 0; i < 19; ++i) source += `  N${i}[Step ${i} v${variant}] --> N${i + 1}[Step ${i + 1} v${variant}]\n`;
  return source;
};
const formula = (variant) => `\\int_0^{${variant}} \\frac{x^2 + 1}{\\sqrt{x}}\\,dx = \\sum_{k=1}^{n} k`;
const palette = { fill: '#e8f2fc', stroke: '#0a84ff', transparent: 'false' };

async function renderOnce(page, kind, source, width) {
  const started = performance.now();
  const result = await page.evaluate(([k, s, w, p]) => window.renderMarkdownExtension(k, s, false, w, 16, p),
                                     [kind, source, width, palette]);
  if (!result || result.error) throw new Error('render failed: ' + JSON.stringify(result));
  await page.screenshot({ clip: { x: 0, y: 0, width: result.width, height: result.height }, omitBackground: true,
                          scale: 'device' });
  return performance.now() - started;
}

function summary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  return { p50_ms: +sorted[Math.floor(sorted.length / 2)].toFixed(1), max_ms: +sorted[sorted.length - 1].toFixed(1) };
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--allow-file-access-from-files', '--no-first-run'],
});
const out = {};
try {
  const cold = [];
  for (let i = 0; i < 5; ++i) {
    const context = await browser.newContext({ deviceScaleFactor: 2 });
    const page = await context.newPage();
    const started = performance.now();
    await page.goto(pageURL, { waitUntil: 'load' });
    await renderOnce(page, 'mathInline', 'a+b', 300);
    cold.push(performance.now() - started);
    await context.close();
  }
  out.cold = summary(cold);

  const context = await browser.newContext({ deviceScaleFactor: 2 });
  const page = await context.newPage();
  await page.goto(pageURL, { waitUntil: 'load' });
  await renderOnce(page, 'mermaid', flowchart(-1), 640);
  const diagrams = [];
  for (let i = 0; i < 20; ++i) diagrams.push(await renderOnce(page, 'mermaid', flowchart(i), 640));
  out.flowchart20 = summary(diagrams);
  await renderOnce(page, 'mathBlock', 'x', 600);
  const formulas = [];
  for (let i = 0; i < 30; ++i) formulas.push(await renderOnce(page, 'mathBlock', formula(i), 600));
  out.displayFormula = summary(formulas);
} finally {
  await browser.close();
  fs.rmSync(folder, { recursive: true, force: true });
}
console.log(JSON.stringify(out));
