// Drives Debian's Chromium (through playwright-core) through the visit a person makes with a share link and
// its access code, and prints what it saw as one JSON line. Run inside the client's network namespace:
//   node share_code_download.js <share URL> <access code> <file name> <output folder>
// It opens the link, enters the code, lists the top-level rows, downloads the named file and the ZIP.

"use strict";
const path = require("path");
const { chromium } = require("playwright-core");

async function main() {
  const [url, code, fileName, out] = process.argv.slice(2);
  const result = {};
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--disable-quic"],
  });
  try {
    const context = await browser.newContext({ acceptDownloads: true });
    const page = await context.newPage();
    page.setDefaultTimeout(60000);
    await page.goto(url);
    result.accessPage = await page.locator("input[name=pin]").count() === 1;
    await page.fill("input[name=pin]", code);
    await Promise.all([page.waitForNavigation(), page.click("form button")]);
    result.title = await page.locator("h1").textContent();
    result.rowNames = await page.locator("#tree .row .name").evaluateAll(nodes => nodes.map(n => n.firstChild ? n.firstChild.textContent : ""));
    await page.screenshot({ path: path.join(out, "share-page.png") });
    const [fileDownload] = await Promise.all([
      page.waitForEvent("download"),
      page.locator("#tree .row", { hasText: fileName }).locator(".download-link").click(),
    ]);
    result.filePath = path.join(out, fileName);
    await fileDownload.saveAs(result.filePath);
    result.fileName = fileDownload.suggestedFilename();
    const [zipDownload] = await Promise.all([page.waitForEvent("download"), page.click("#download-zip")]);
    result.zipPath = path.join(out, "share.zip");
    await zipDownload.saveAs(result.zipPath);
    result.zipFailure = await zipDownload.failure();
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(result) + "\n");
}

main().catch(error => {
  process.stdout.write(JSON.stringify({ error: String(error && error.stack || error) }) + "\n");
  process.exit(1);
});
