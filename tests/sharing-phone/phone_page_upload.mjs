// Drives the phone upload page in Debian's headless Chromium, as a phone would: opens the link, picks the
// files, sends them and waits for the import. Writes what it saw as JSON (and a screenshot beside it).
// Usage: node phone_page_upload.mjs <playwright-core folder> <link> <result.json> <file>...
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [, , playwrightFolder, link, resultPath, ...files] = process.argv;
const { chromium } = await import(path.join(playwrightFolder, 'index.mjs'));
const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'phone-page-'));
const result = { violations: [], consoleErrors: [], status: '', label: '', title: '', progress: 0 };
let context;
try {
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  const page = await context.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error') result.consoleErrors.push(message.text());
  });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__violations.push(event.violatedDirective + ' ' + event.blockedURI);
    });
  });
  await page.goto(link, { waitUntil: 'load', timeout: 60000 });
  result.title = await page.title();
  // The hint paragraph's children: its text nodes and the ids of its elements.
  result.hint = await page.evaluate(() => Array.from(document.getElementById('hint').childNodes)
    .map((node) => (node.nodeType === Node.TEXT_NODE ? 'text:' + node.textContent : '#' + node.id)));
  await page.setInputFiles('#files', files);
  result.selection = await page.textContent('#selection-size');
  await page.click('#send');
  await page.waitForFunction(() => document.getElementById('progress').value === 100, null, { timeout: 120000 });
  result.status = await page.textContent('#status');
  result.label = await page.textContent('#batch-label');
  result.progress = await page.evaluate(() => document.getElementById('progress').value);
  result.marks = await page.evaluate(() => document.querySelectorAll('.mark.sent').length);
  result.violations = await page.evaluate(() => window.__violations);
  await page.screenshot({ path: resultPath + '.png', fullPage: true });
} catch (error) {
  result.error = String(error && error.stack || error);
} finally {
  if (context) await context.close().catch(() => {});
  fs.rmSync(userDataDir, { recursive: true, force: true });
  fs.writeFileSync(resultPath, JSON.stringify(result));
}
