// Drives Debian's Chromium (through playwright-core) through one visit of a share page and prints what it
// saw as one JSON line. Run inside the client's network namespace by the share server's browser test:
//   node share_browser_visit.js <share URL> <access code> <output folder>
// It enters the code, opens a folder of images and waits for every thumbnail, previews an image and two
// notes (one held back until another preview replaced it), downloads a file and the ZIP, and records
// Content-Security-Policy violations and dialogs.

"use strict";
const path = require("path");
const { chromium } = require("playwright-core");

async function main() {
  const [url, code, out] = process.argv.slice(2);
  const result = { violations: [], dialogs: [], consoleErrors: [], failedRequests: [] };
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--disable-quic"],
  });
  try {
    const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1200, height: 12000 } });
    await context.addInitScript(() => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", event => {
        window.__violations.push(event.violatedDirective + " " + event.blockedURI);
      });
    });
    const page = await context.newPage();
    page.setDefaultTimeout(60000);
    page.on("dialog", async dialog => { result.dialogs.push(dialog.message()); await dialog.dismiss(); });
    page.on("console", message => {
      if (message.type() === "error" && /Content Security Policy/i.test(message.text())) result.consoleErrors.push(message.text());
    });
    // Requests the page retries on its own (a thumbnail refused at a connection limit) are listed for
    // the test's failure messages; downloads end their navigations as aborted and are left out.
    page.on("requestfailed", request => {
      if (request.resourceType() !== "document") result.failedRequests.push(new URL(request.url()).pathname.slice(-40) + " " + (request.failure() || {}).errorText);
    });
    const collect = async () => { result.violations.push(...(await page.evaluate(() => window.__violations.splice(0)))); };

    await page.goto(url);
    result.accessPage = await page.locator("input[name=pin]").count() === 1;
    await collect();
    await page.fill("input[name=pin]", code);
    await Promise.all([page.waitForNavigation(), page.click("form button")]);
    result.title = await page.locator("h1").textContent();
    result.rowNames = await page.locator("#tree .row .name").evaluateAll(nodes => nodes.map(n => n.firstChild ? n.firstChild.textContent : ""));
    result.rootPath = await page.locator("#path").textContent();
    result.docMeta = await page.locator("#tree .row", { hasText: "doc.txt" }).locator(".meta").textContent();
    result.folderIconLoading = await page.locator("#tree .row.directory .slot img").first().getAttribute("loading");
    // Each root row as "name/notes/meta/download/preview", for the rows the test names.
    const rowFacts = await page.locator("#tree .row").evaluateAll(rows => rows.map(r => {
      const name = r.querySelector(".name");
      return [name && name.firstChild ? name.firstChild.textContent : "",
              [...r.querySelectorAll(".name .note")].map(n => n.textContent).join("|"),
              (r.querySelector(".meta") || {}).textContent || "",
              r.querySelector(".download-link") ? "download" : "",
              r.querySelector(".preview-button") ? "preview" : ""].join("/");
    }));
    const factsOf = name => rowFacts.find(f => f.startsWith(name + "/")) || "no row " + name;
    result.singleFolderRow = factsOf("single");
    result.pendingRow = factsOf("pending.txt");
    result.twoImagesRow = factsOf("two.md");
    result.size1023Row = factsOf("b1023.bin");
    result.size1024Row = factsOf("b1024.bin");
    await page.screenshot({ path: path.join(out, "share-page.png") });

    // A folder of many images: every thumbnail arrives, paced under the server's limits.
    await page.locator("#tree .row.directory", { hasText: "pics" }).click();
    const started = Date.now();
    await page.waitForFunction(() => {
      const images = [...document.querySelectorAll("#tree .slot img")];
      return images.length > 0 && images.every(img => img.complete && img.naturalWidth > 0);
    }, null, { timeout: 150000, polling: 500 });
    result.thumbnailSeconds = (Date.now() - started) / 1000;
    result.thumbnailsLoaded = await page.locator("#tree .slot img").evaluateAll(imgs => imgs.filter(i => i.naturalWidth > 0).length);
    result.glyphs = await page.locator("#tree .slot").evaluateAll(slots => slots.filter(s => !s.querySelector("img")).length);
    result.folderPath = await page.locator("#path").textContent();
    // Flat values only: the test reads the line from its last "{".
    const firstRow = await page.locator("#tree li").first().evaluate(li => [
      li.classList.contains("up"), (li.querySelector("button") || {}).textContent || "",
      li.querySelector("button") ? li.querySelector("button").getAttribute("aria-label") : "",
      (li.querySelector(".name") || {}).textContent || ""]);
    [result.firstRowIsUp, result.firstRowButton, result.firstRowLabel, result.firstRowName] = firstRow;
    await page.screenshot({ path: path.join(out, "share-folder.png") });
    await collect();
    await page.click("#tree .up-button");

    // Previews: an image, then a note with its image inlined.
    await page.locator("#tree .row", { hasText: "photo.png" }).locator(".preview-button").click();
    await page.waitForFunction(() => { const img = document.querySelector("#preview-body img"); return img && img.complete && img.naturalWidth > 0; });
    result.previewImage = true;
    await page.click("#preview-close");
    await page.locator("#tree .row", { hasText: "note.md" }).locator(".preview-button").click();
    await page.waitForSelector("#preview-body article.markdown");
    result.noteHeading = await page.locator("#preview-body article.markdown h1").textContent();
    result.noteImageInlined = await page.locator("#preview-body article.markdown img").evaluateAll(
      imgs => imgs.length > 0 && imgs.every(i => i.src.startsWith("data:image/png;base64,")));
    // Block kinds in order, with the text of list items: the note's thematic breaks and look-alikes.
    result.noteBlocks = (await page.locator("#preview-body article.markdown > *").evaluateAll(
      nodes => nodes.map(n => n.tagName.toLowerCase() + (n.tagName === "UL" ? ":" + [...n.children].map(li => li.textContent).join("|") : "")))).join(" ");
    await page.screenshot({ path: path.join(out, "share-note.png") });
    await page.click("#preview-close");
    await collect();

    // The renderer's rules: links only to http(s), images only from data addresses, a table, a task list.
    await page.locator("#tree .row", { hasText: "rules.md" }).locator(".preview-button").click();
    await page.waitForSelector("#preview-body article.markdown table");
    const rules = page.locator("#preview-body article.markdown");
    result.rulesLinks = (await rules.locator("a").evaluateAll(links => links.map(a => a.getAttribute("href")))).join(" ");
    result.rulesFirstLine = await rules.locator("p").first().textContent();
    result.rulesImages = await rules.locator("img").count();
    result.rulesTable = (await rules.locator("table tr").evaluateAll(
      rows => rows.map(r => [...r.children].map(c => c.tagName.toLowerCase() + ":" + c.textContent).join(",")))).join(" ");
    result.rulesTasks = (await rules.locator("ul.task-list > li").evaluateAll(items => items.map(li => {
      const box = li.querySelector(".task-box");
      return box.className + "/" + box.getAttribute("role") + "/" + box.getAttribute("aria-label") + "/" +
        li.querySelector(".task-text").textContent;
    }))).join(" ");
    await page.click("#preview-close");

    // A note whose answer is held back until the dialog was closed and an image opened: only the image shows.
    let releaseNote;
    const noteHeld = new Promise(resolve => { releaseNote = resolve; });
    await page.route(/\/preview-markdown\//, async route => { await noteHeld; await route.continue(); });
    await page.locator("#tree .row", { hasText: "note.md" }).locator(".preview-button").click();
    await page.waitForSelector("#preview-body .spinner");
    await page.click("#preview-close");
    await page.locator("#tree .row", { hasText: "photo.png" }).locator(".preview-button").click();
    await page.waitForFunction(() => { const img = document.querySelector("#preview-body img"); return img && img.complete && img.naturalWidth > 0; });
    const noteAnswered = page.waitForResponse(/\/preview-markdown\//);
    releaseNote();
    await noteAnswered;
    // Let the page handle the late answer before looking.
    await page.evaluate(() => new Promise(resolve => setTimeout(resolve, 300)));
    result.lateNoteBody = await page.locator("#preview-body > *").evaluateAll(nodes => nodes.map(n => n.tagName.toLowerCase()).join(" "));
    await page.unroute(/\/preview-markdown\//);
    await page.click("#preview-close");
    await collect();

    // Downloads: one file and the whole package.
    const [fileDownload] = await Promise.all([
      page.waitForEvent("download"),
      page.locator("#tree .row", { hasText: "doc.txt" }).locator(".download-link").click(),
    ]);
    result.filePath = path.join(out, "doc.txt");
    await fileDownload.saveAs(result.filePath);
    result.fileName = fileDownload.suggestedFilename();
    const [zipDownload] = await Promise.all([page.waitForEvent("download"), page.click("#download-zip")]);
    result.zipPath = path.join(out, "share.zip");
    await zipDownload.saveAs(result.zipPath);
    result.zipFailure = await zipDownload.failure();
    await collect();
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(result) + "\n");
}

main().catch(error => {
  process.stdout.write(JSON.stringify({ error: String(error && error.stack || error) }) + "\n");
  process.exit(1);
});
