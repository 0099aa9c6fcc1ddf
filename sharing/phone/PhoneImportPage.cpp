/*
 * Builds the HTML page a phone uses to upload files, starting from a fixed template and putting in
 * the texts of the current language. Texts take two routes: a JSON table for the script, and
 * HTML-escaped strings for the markup, each escaped for the place it lands in. The result still
 * holds the per-request placeholders, so it is not ready to send to a browser. On the phone, the
 * script trades the page token for a batch credential, then uploads the files one after another
 * and commits them under that credential. Nothing that depends on the language is kept between
 * calls.
 */
#include "sharing/phone/PhoneImportPage.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "localization/L10n.hpp"

namespace tessaril {
namespace {

// The page. Every style and script element carries the nonce; no handler attributes, no inline style
// attributes; every request goes to the page's own origin.
constexpr std::string_view pageTemplate = R"PAGE(<!doctype html>
<html lang="__PHONE_IMPORT_LANG__">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1,viewport-fit=cover">
<title>Tessaril / __PHONE_TITLE__</title>
<link rel="icon" type="image/png" href="/brand-logo?token=__PHONE_IMPORT_TOKEN__">
<style nonce="__PHONE_IMPORT_NONCE__">
*{box-sizing:border-box}
body{margin:0;font:16px/1.5 -apple-system,BlinkMacSystemFont,sans-serif;background:#f5f5f5;color:#20242b}
button{font:inherit;cursor:pointer}
main{width:min(100%,1000px);min-height:100vh;margin:0 auto;padding:0 30px 56px;background:#fff}
.warning{margin:0 -30px;padding:14px 17px;background:#fff4d3;color:#85530b}
.brand{display:flex;align-items:center;gap:14px;padding:28px 0 22px;border-bottom:1px solid #edf0f4}
.brand-logo{width:64px;height:64px;object-fit:contain;flex-shrink:0}
.brand-name{color:#1877e9;font-size:30px;line-height:1.15;font-weight:750;letter-spacing:-0.03em}
.brand-tagline{font-size:13px;color:#697381;margin-top:3px}
.phone-content{max-width:520px}
h1{font-size:28px;line-height:1.25;letter-spacing:-0.025em;margin:25px 0 18px}
#hint.expired{color:#c83232;font-weight:600}
.countdown{white-space:nowrap}
#files{position:absolute;width:1px;height:1px;opacity:0;pointer-events:none}
#gallery{display:grid;grid-template-columns:repeat(auto-fill,minmax(82px,1fr));gap:12px;margin:28px 0 24px;max-height:min(45vh,400px);overflow-y:auto}
#gallery.expired{opacity:.45}
.tile{position:relative;min-width:0}
.thumb{position:relative;aspect-ratio:1;border-radius:12px;overflow:hidden;background:#f1f1f1}
.thumb-button{width:100%;height:100%;border:0;padding:0;background:transparent;display:flex;align-items:center;justify-content:center;color:#777}
.thumb-button img,.thumb-button video{width:100%;height:100%;object-fit:cover}
.doc{font-size:32px}
.badge{position:absolute;left:50%;top:50%;transform:translate(-50%,-50%);background:rgba(0,0,0,.6);padding:5px 9px;border-radius:50%;color:#fff;font-size:14px;pointer-events:none}
.mark{position:absolute;right:5px;bottom:5px;width:22px;height:22px;border-radius:50%;color:#fff;font-size:14px;display:flex;align-items:center;justify-content:center}
.mark.sent{background:#238c53}
.mark.error{background:#c94747}
.remove{position:absolute;top:4px;right:4px;width:25px;height:25px;border-radius:50%;border:0;background:rgba(34,34,34,.8);color:#fff;font-size:19px;line-height:1;padding:0}
.name{margin-top:5px;font-size:11px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.remove:disabled,.thumb-button:disabled,.add:disabled{opacity:.55;cursor:default}
.add{aspect-ratio:1;font-size:32px;font-weight:300;color:#777;display:flex;align-items:center;justify-content:center;border:1px dashed #c8c8c8;border-radius:12px;background:#f5f5f5}
#send{height:36px;border-radius:16px;padding:10px 30px;background:#087aff;color:#fff;font-weight:650;line-height:16px;border:0;box-shadow:0 4px 12px rgba(8,122,255,.14)}
#send:hover{background:#006ee9}
#send:active{background:#005dc7}
#send:disabled{background:#d7d7d7;color:#8b8b8b;box-shadow:none;cursor:default}
#cancel{margin-left:10px;border:1px solid #bbb;border-radius:9px;padding:11px 16px;background:#fff;color:#b3262d}
#cancel:disabled{opacity:.45}
#selection-size{font-size:13px;color:#666;margin:0 0 12px}
#batch-label{font-size:14px;font-weight:600;margin:10px 0}
#status{white-space:pre-wrap;min-height:1.5em;margin:18px 0 12px}
#progress{width:100%;height:8px;accent-color:#087aff}
#preview{position:fixed;inset:0;z-index:10;display:flex;align-items:center;justify-content:center;padding:24px;background:rgba(0,0,0,.87)}
#preview[hidden],[hidden]{display:none}
.preview-panel{position:relative;max-width:720px;max-height:90vh;width:100%;color:#fff;text-align:center}
#preview-close{position:absolute;top:0;right:0;width:34px;height:34px;border-radius:50%;border:0;background:#333;color:#fff;font-size:25px;line-height:1;padding:0}
#preview-content{min-height:140px;padding-top:44px}
#preview-content img,#preview-content video{max-width:100%;max-height:70vh;object-fit:contain}
#preview-name{font-size:14px;word-break:break-all}
@media (max-width:700px){body{background:#fff}main{padding:0 16px 40px}.warning{margin:0 -16px}.brand-logo{width:52px;height:52px}.brand-name{font-size:26px}h1{font-size:24px}}
</style>
</head>
<body>
<main>
<p class="warning" id="warning"></p>
<header class="brand"><img class="brand-logo" alt="" src="/brand-logo?token=__PHONE_IMPORT_TOKEN__"><div><div class="brand-name">Tessaril</div><div class="brand-tagline" id="tagline"></div></div></header>
<div class="phone-content">
<h1 id="title">__PHONE_TITLE__</h1>
<p id="hint">__PHONE_HINT__ <span id="countdown" class="countdown"></span></p>
<input id="files" type="file" multiple aria-label="__PHONE_CHOOSE__">
<div id="gallery" aria-label="__PHONE_PENDING__"></div>
<p id="selection-size"></p>
<p id="batch-label" hidden></p>
<div><button id="send" type="button" disabled>__PHONE_SEND__</button><button id="cancel" type="button" hidden>__PHONE_CANCEL__</button></div>
<p id="status" role="status" aria-live="polite"></p>
<progress id="progress" max="100" value="0" aria-label="__PHONE_PROGRESS__"></progress>
</div>
</main>
<div id="preview" role="dialog" aria-modal="true" aria-label="__PHONE_PREVIEW__" hidden><div class="preview-panel"><button id="preview-close" type="button" aria-label="__PHONE_CLOSE_PREVIEW__">×</button><div id="preview-content"></div><p id="preview-name"></p></div></div>
<script nonce="__PHONE_IMPORT_NONCE__">
(function () {
'use strict';
var I18N = __PHONE_IMPORT_I18N__;
var maxBatchBytes = 10 * 1024 * 1024 * 1024;
var maxBatchFiles = __PHONE_IMPORT_MAX_FILES__;
var expiryDeadline = Date.now() + __PHONE_IMPORT_REMAINING_MS__;
var token = new URLSearchParams(location.search).get('token') || '';
var chosen = [], uploading = false, completed = false, expired = false, batchCredential = null;
var activeRequest = null, cancelRequested = false, cancelSent = false, committing = false;
function $(id) { return document.getElementById(id); }

function tr(key, values) {
  values = values || [];
  var prefix = key + '.one.';
  var variants = Object.keys(I18N).filter(function (k) { return k.indexOf(prefix) === 0; }).map(function (k) {
    return { key: k, indices: k.slice(prefix.length).split('.').map(Number) };
  });
  variants.sort(function (a, b) { return b.indices.length - a.indices.length; });
  var picked = null;
  for (var i = 0; i < variants.length && !picked; i++) {
    var ok = variants[i].indices.every(function (n) { return values[n] !== undefined && values[n] !== null && Number(values[n]) === 1; });
    if (ok) picked = variants[i].key;
  }
  var text = picked ? I18N[picked] : I18N[key];
  if (!text) text = key;
  return String(text).replace(/\{(\d+)\}/g, function (m, n) {
    var v = values[Number(n)];
    return v === undefined || v === null ? '' : String(v);
  });
}

function setStatus(text) { $('status').textContent = text; }
// The hint's text stands directly in its paragraph, before the countdown.
function setHint(text) {
  var hint = $('hint'), countdown = $('countdown');
  while (hint.firstChild && hint.firstChild !== countdown) hint.removeChild(hint.firstChild);
  hint.insertBefore(document.createTextNode(text), countdown);
}
function setBar(value) { $('progress').value = value; }
function sleep(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }

function checkExpiry() {
  if (expired) return;
  var remaining = expiryDeadline - Date.now();
  if (remaining <= 0) {
    expired = true;
    closePreview();
    setHint(tr(uploading ? 'phone.expiredDuringUpload' : 'phone.expired'));
    $('countdown').textContent = '';
    $('hint').classList.add('expired');
    $('files').disabled = true;
    draw();
    return;
  }
  $('countdown').textContent = tr('phone.expiresIn', [Math.floor(remaining / 1000)]);
}

function signature(file) { return [file.name, file.size, file.lastModified, file.type].join('\u0000'); }
function totalBytes() { return chosen.reduce(function (sum, e) { return sum + e.file.size; }, 0); }

function onFilesChosen() {
  var input = $('files');
  if (expired) { input.value = ''; return; }
  if (completed) reset();
  var seen = {};
  chosen.forEach(function (e) { seen[signature(e.file)] = true; });
  var overCount = 0, overSize = 0, total = totalBytes();
  Array.prototype.forEach.call(input.files, function (file) {
    var s = signature(file);
    if (seen[s]) return;
    seen[s] = true;
    if (chosen.length >= maxBatchFiles) { overCount++; return; }
    if (total + file.size > maxBatchBytes) { overSize++; return; }
    var url = null;
    if (file.type.indexOf('image/') === 0 || file.type.indexOf('video/') === 0) url = URL.createObjectURL(file);
    chosen.push({ file: file, url: url, state: 'pending' });
    total += file.size;
  });
  input.value = '';
  draw();
  var reasons = [];
  if (overCount) reasons.push(tr('phone.overCount', [overCount, maxBatchFiles]));
  if (overSize) reasons.push(tr('phone.overSize', [overSize]));
  if (reasons.length) setStatus(tr('phone.notAdded', [reasons.join('; ')]));
}

function element(tag, className, text) {
  var node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function draw() {
  var gallery = $('gallery');
  gallery.textContent = '';
  gallery.classList.toggle('expired', expired);
  chosen.forEach(function (entry, index) {
    var tile = element('div', 'tile');
    var thumb = element('div', 'thumb');
    var button = element('button', 'thumb-button');
    button.type = 'button';
    button.setAttribute('aria-label', tr('phone.previewFile', [entry.file.name]));
    button.disabled = expired;
    if (entry.url && entry.file.type.indexOf('image/') === 0) {
      var img = document.createElement('img');
      img.loading = 'lazy';
      img.alt = '';
      img.src = entry.url;
      button.appendChild(img);
    } else if (entry.url) {
      var video = document.createElement('video');
      video.muted = true;
      video.preload = 'metadata';
      video.src = entry.url;
      button.appendChild(video);
      button.appendChild(element('span', 'badge', '\u25B6'));
    } else {
      button.appendChild(element('span', 'doc', '\uD83D\uDCC4'));
    }
    button.addEventListener('click', function () { openPreview(entry); });
    thumb.appendChild(button);
    if (entry.state === 'sent') thumb.appendChild(element('span', 'mark sent', '\u2713'));
    if (entry.state === 'error') thumb.appendChild(element('span', 'mark error', '!'));
    var remove = element('button', 'remove', '\u00D7');
    remove.type = 'button';
    remove.setAttribute('aria-label', tr('phone.removeFile', [entry.file.name]));
    remove.disabled = expired || uploading || completed;
    remove.addEventListener('click', function () {
      if (entry.url) URL.revokeObjectURL(entry.url);
      chosen.splice(chosen.indexOf(entry), 1);
      draw();
    });
    thumb.appendChild(remove);
    tile.appendChild(thumb);
    tile.appendChild(element('div', 'name', entry.file.name));
    gallery.appendChild(tile);
  });
  var add = element('button', 'add', '+');
  add.type = 'button';
  add.setAttribute('aria-label', tr('phone.addMore'));
  add.disabled = expired || uploading || (chosen.length >= maxBatchFiles && !completed);
  add.addEventListener('click', function () {
    if (completed) reset();
    if (chosen.length < maxBatchFiles) $('files').click();
  });
  gallery.appendChild(add);
  $('selection-size').textContent = tr('phone.selectionSize', [chosen.length, maxBatchFiles, (totalBytes() / Math.pow(1024, 3)).toFixed(2) + ' GiB']);
  var send = $('send');
  var anyFailed = chosen.some(function (e) { return e.state === 'error'; });
  send.textContent = completed ? tr('phone.sendAgain') : anyFailed ? tr('phone.retry') : tr('phone.send');
  send.disabled = expired || uploading || (chosen.length === 0 && !completed);
  var cancel = $('cancel');
  cancel.hidden = !(uploading && !committing);
  cancel.disabled = cancelRequested || committing;
}

function openPreview(entry) {
  if (expired) return;
  closePreview();
  var content = $('preview-content');
  if (entry.url && entry.file.type.indexOf('image/') === 0) {
    var img = document.createElement('img');
    img.alt = entry.file.name;
    img.src = entry.url;
    content.appendChild(img);
  } else if (entry.url) {
    var video = document.createElement('video');
    video.controls = true;
    video.playsInline = true;
    video.src = entry.url;
    content.appendChild(video);
  } else {
    content.appendChild(element('span', 'doc', '\uD83D\uDCC4'));
  }
  $('preview-name').textContent = entry.file.name;
  $('preview').hidden = false;
}

function closePreview() {
  var content = $('preview-content');
  var video = content.querySelector('video');
  if (video) video.pause();
  content.textContent = '';
  $('preview-name').textContent = '';
  $('preview').hidden = true;
}

function reset() {
  if (expired) return;
  closePreview();
  chosen.forEach(function (e) { if (e.url) URL.revokeObjectURL(e.url); });
  chosen = [];
  completed = uploading = committing = false;
  batchCredential = null;
  cancelRequested = cancelSent = false;
  $('batch-label').hidden = true;
  $('files').value = '';
  setBar(0);
  setStatus('');
  draw();
}

function errorText(response, body) {
  return body ? body : 'HTTP ' + response.status;
}

function remoteCancel() {
  if (!batchCredential || cancelSent) return;
  cancelSent = true;
  fetch('/cancel', { method: 'POST', headers: { 'X-Batch-Credential': batchCredential }, cache: 'no-store' }).catch(function () {});
}

function uploadOne(index, entry, sentBefore, total) {
  return new Promise(function (resolve, reject) {
    var xhr = new XMLHttpRequest();
    activeRequest = xhr;
    xhr.open('POST', '/upload?index=' + index);
    xhr.setRequestHeader('X-Batch-Credential', batchCredential);
    xhr.setRequestHeader('X-File-Name', encodeURIComponent(entry.file.name));
    xhr.upload.addEventListener('progress', function (event) {
      if (event.lengthComputable && total > 0) setBar(Math.min(99, Math.round((sentBefore + event.loaded) / total * 100)));
    });
    xhr.addEventListener('load', function () {
      activeRequest = null;
      var ok = false;
      if (xhr.status === 200) { try { ok = JSON.parse(xhr.responseText).status === 'received'; } catch (e) { ok = false; } }
      if (ok) resolve(); else reject(new Error(xhr.responseText || 'HTTP ' + xhr.status));
    });
    xhr.addEventListener('error', function () { activeRequest = null; reject(new Error(tr('phone.networkLost'))); });
    xhr.addEventListener('abort', function () { activeRequest = null; reject(new Error(tr('phone.canceled'))); });
    xhr.send(entry.file);
  });
}

async function receiptConfirms(index) {
  for (var attempt = 0; attempt < 60; attempt++) {
    if (attempt > 0) await sleep(2000);
    try {
      var response = await fetch('/receipt?index=' + index, { headers: { 'X-Batch-Credential': batchCredential }, cache: 'no-store' });
      if (response.status === 200) {
        var body = await response.json().catch(function () { return {}; });
        return body.status === 'received';
      }
      if (response.status !== 202) return false;
    } catch (e) { /* another attempt */ }
  }
  return false;
}

async function waitForResult() {
  for (var attempt = 0; attempt < 300; attempt++) {
    if (attempt > 0) await sleep(2000);
    try {
      var response = await fetch('/batch-result', { headers: { 'X-Batch-Credential': batchCredential }, cache: 'no-store' });
      if (response.status === 200) {
        var body = await response.json().catch(function () { return {}; });
        if (body.status === 'imported') return 'imported';
        if (body.status === 'failed') return 'failed';
      }
    } catch (e) { /* another attempt */ }
  }
  return 'unknown';
}

function stopCanceled(text) {
  remoteCancel();
  uploading = false;
  setStatus(text);
  draw();
}

async function send() {
  if (expired) return;
  if (completed) { reset(); return; }
  if (uploading || chosen.length === 0) return;
  cancelRequested = cancelSent = false;
  batchCredential = null;
  uploading = true;
  setBar(0);
  chosen.forEach(function (e) { e.state = 'pending'; });
  draw();
  var batch = chosen.slice();
  var total = batch.reduce(function (sum, e) { return sum + e.file.size; }, 0);
  try {
    var response = await fetch('/batch?token=' + encodeURIComponent(token), {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, cache: 'no-store',
      body: JSON.stringify({ files: batch.map(function (e) { return { name: e.file.name, size: e.file.size }; }) })
    });
    var text = await response.text();
    if (!response.ok) throw new Error(errorText(response, text));
    var granted = JSON.parse(text);
    batchCredential = granted.batch;
    $('batch-label').textContent = tr('phone.batchID', [granted.letter]);
    $('batch-label').hidden = false;
  } catch (error) {
    uploading = false;
    setStatus(tr('phone.cannotStart', [error.message]));
    draw();
    return;
  }
  if (cancelRequested) { stopCanceled(tr('phone.canceled')); return; }
  var sent = 0;
  for (var index = 0; index < batch.length; index++) {
    if (cancelRequested) { stopCanceled(tr('phone.canceled')); return; }
    var entry = batch[index];
    setStatus(tr('phone.sending', [index + 1, batch.length, entry.file.name]));
    try {
      await uploadOne(index, entry, sent, total);
      entry.state = 'sent';
    } catch (error) {
      entry.state = 'error';
      uploading = false;
      draw();
      if (cancelRequested) { stopCanceled(tr('phone.canceledBatch')); return; }
      if (await receiptConfirms(index)) {
        entry.state = 'sent';
        uploading = true;
      } else {
        remoteCancel();
        setStatus(tr('phone.fileFailed', [batch.filter(function (e) { return e.state === 'sent'; }).length, entry.file.name, error.message]));
        draw();
        return;
      }
    }
    sent += entry.file.size;
    if (total > 0) setBar(Math.min(99, Math.round(sent / total * 100)));
    draw();
  }
  if (cancelRequested) { stopCanceled(tr('phone.canceled')); return; }
  committing = true;
  setStatus(tr('phone.importing'));
  draw();
  var result = 'unknown';
  try {
    var commit = await fetch('/commit', { method: 'POST', headers: { 'X-Batch-Credential': batchCredential }, cache: 'no-store' });
    var body = commit.status === 200 ? await commit.json().catch(function () { return {}; }) : {};
    if (body.status === 'imported') result = 'imported';
  } catch (e) { result = 'unknown'; }
  if (result !== 'imported') result = await waitForResult();
  if (result === 'imported') {
    uploading = committing = false;
    completed = true;
    setBar(100);
    setStatus(tr('phone.imported', [batch.length]));
  } else if (result === 'failed') {
    uploading = committing = false;
    setStatus(tr('phone.importFailed'));
  } else {
    setStatus(tr('phone.resultUnknown'));
  }
  draw();
}

function cancel() {
  if (!uploading || cancelRequested || committing) return;
  cancelRequested = true;
  setStatus(tr('phone.canceling'));
  if (activeRequest) activeRequest.abort();
  remoteCancel();
  draw();
}

document.title = 'Tessaril / ' + tr('phone.title');
$('title').textContent = tr('phone.title');
$('warning').textContent = tr('phone.networkWarning');
$('tagline').textContent = tr('share.brandTagline');
setHint(tr('phone.hint') + ' ');
$('files').setAttribute('aria-label', tr('phone.chooseFiles'));
$('gallery').setAttribute('aria-label', tr('phone.pendingFiles'));
$('progress').setAttribute('aria-label', tr('phone.progress'));
$('preview').setAttribute('aria-label', tr('phone.preview'));
$('preview-close').setAttribute('aria-label', tr('phone.closePreview'));
$('send').textContent = tr('phone.send');
$('cancel').textContent = tr('phone.cancel');
$('files').addEventListener('change', onFilesChosen);
$('send').addEventListener('click', function () { send(); });
$('cancel').addEventListener('click', cancel);
$('preview-close').addEventListener('click', closePreview);
$('preview').addEventListener('click', function (event) { if (event.target === $('preview')) closePreview(); });
document.addEventListener('keydown', function (event) { if (event.key === 'Escape' && !$('preview').hidden) closePreview(); });
checkExpiry();
draw();
setInterval(checkExpiry, 250);
document.addEventListener('visibilitychange', checkExpiry);
window.addEventListener('pageshow', checkExpiry);
})();
</script>
</body>
</html>
)PAGE";

// The keys whose texts the page's script may ask for through its tr function. A key that tr uses
// but this list lacks does not stop the page: tr falls back to the key, so the phone would show
// "phone.retry" instead of a text. When a new tr call goes into the script, its key has to be
// added here too. The nine texts placed directly in the markup are listed as well, because the
// script sets the same elements again when it starts.
const std::vector<std::string>& tableKeys() {
    // Just base keys belong here. For singular forms tr looks in the delivered table for names
    // such as "phone.overCount.one.0", where the numbers after ".one." are the positions of the
    // values that must equal 1. With values [1, 50] that variant is picked; with [2, 50] tr uses
    // "phone.overCount" itself. Variants naming more positions are tried first, so the most
    // specific match wins. The list is static because the keys are the same in every language.
    static const std::vector<std::string> keys = {
        "phone.title", "phone.hint", "phone.chooseFiles", "phone.pendingFiles", "phone.send", "phone.cancel",
        "phone.progress", "phone.preview", "phone.closePreview", "phone.expired", "phone.expiredDuringUpload",
        "phone.expiresIn", "phone.previewFile", "phone.removeFile", "phone.addMore", "phone.selectionSize",
        "phone.sendAgain", "phone.retry", "phone.overCount", "phone.overSize", "phone.notAdded", "phone.canceling",
        "phone.batchID", "phone.cannotStart", "phone.canceled", "phone.sending", "phone.networkLost",
        "phone.canceledBatch", "phone.fileFailed", "phone.importing", "phone.importFailed", "phone.resultUnknown",
        "phone.imported", "phone.networkWarning", "share.brandTagline"};
    return keys;
}

// Replaces each occurrence of the placeholder in place; a placeholder that does not occur leaves
// the text as it is. The placeholder must not be empty, since find would then match at every
// position and the loop would not end. The value must not be a view into the text being changed,
// because replace moves or reallocates those characters while it works.
void replaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
    // The search resumes behind the inserted value, not at its start, so a value that contains the
    // placeholder is not expanded again and cannot loop forever. For example, replacing "__X__" by
    // "yy" in "a__X__b" matches at 1, gives "ayyb" and goes on at 1 + 2 = 3. An empty value also
    // works: the search goes on at the same index, where the text after the removed placeholder
    // now stands.
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

}  // namespace

// The view points to static storage and stays valid for the life of the program. It holds every
// placeholder unfilled. The script in it keeps some rules of its own: after a failed upload it
// polls the receipt, up to 60 times, and carries on if the file did arrive; a retry starts a new
// batch with all chosen files; and the bar stops at 99 until the import is confirmed. If the
// outcome stays unknown, the uploading and committing flags remain set, so the send button stays
// disabled and the same files are not sent twice.
std::string_view phoneImportPageTemplate() { return pageTemplate; }

// Makes text fit for element content and for double-quoted attributes, the two places where the
// template takes it. The apostrophe can stay because no filled attribute in the template is
// single-quoted. Text must pass through once only: a second pass would turn "&lt;" into
// "&amp;lt;", which the browser shows as "&lt;". Empty text gives an empty string.
std::string htmlEscaped(std::string_view text) {
    std::string out;
    // A lower bound, as the output is never shorter than the input; each escaped character makes
    // it longer and the string grows as needed. "a<b" reserves 3 characters and ends with 6.
    out.reserve(text.size());
    for (char c : text) {
        // Each input character is looked at once and the output is never read back, so the
        // ampersand of an entity just written is not escaped again: "<&" becomes "&lt;&amp;".
        // Working byte by byte does not harm UTF-8, because the bytes of a multi-byte character
        // are all 0x80 or above and cannot equal one of these four ASCII characters; they go
        // through the default branch unchanged.
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Does the lookups and replacements afresh on each call, so a change of language shows in the next
// page built, while pages already delivered keep their texts. The replacements run one after
// another over the whole page, which means that text inserted by an earlier one is scanned by the
// later ones. A localized text must therefore not contain the name of a placeholder. The same
// holds for the placeholders filled after this function returns.
std::string localizedPhoneImportPage() {
    std::string table;
    // A failure while the table is looked up or serialized costs the page its translations, not
    // its function. The lookups further down stand outside this block, so an exception from them
    // reaches the caller.
    try {
        nlohmann::json object = nlohmann::json::object();  // keys sorted
        for (const auto& [key, value] : L10n::localizedTable(tableKeys())) object[key] = value;
        // The arguments ask for compact output (-1), with non-ASCII characters kept as UTF-8
        // rather than written as escapes. The replace handler puts U+FFFD in the place of invalid
        // UTF-8; with the default strict handler one bad byte in one text would throw, and the
        // whole table would be lost to the catch below.
        table = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        // An empty object keeps "var I18N = ...;" valid JavaScript. Every lookup in tr then misses
        // and returns the key, so upload still works, with key names shown where the script sets a
        // text. An empty string here would be a syntax error and stop the whole script.
        table = "{}";
    }
    // The table is written into a script element, where the HTML parser does not decode entities
    // but does look for the closing tag. A text containing "</script>" would end the script early,
    // so "<" must not appear as such. Escaping it as for markup would be wrong here, because the
    // phone would then show "&lt;" literally.
    std::string escapedTable;
    for (char c : table) {
        if (c == '<') escapedTable += "\\u003C";
        else escapedTable += c;
    }
    std::string language = L10n::appLocale().identifier;
    // The lang attribute expects a language tag with hyphens, while a locale identifier may use
    // underscores: "zh_Hans" becomes "zh-Hans". An identifier without underscores is left as it
    // is.
    std::replace(language.begin(), language.end(), '_', '-');

    // A copy of its own for each call, since the template is constant and the replacements change
    // both the content and the length of the text.
    std::string page(pageTemplate);
    replaceAll(page, "__PHONE_IMPORT_I18N__", escapedTable);
    replaceAll(page, "__PHONE_IMPORT_LANG__", language);
    // Read once, ahead of the loop, so that the nine markup texts are all looked up with the same
    // language code.
    const std::string code = L10n::currentLanguageCode();
    // Pairs each placeholder in the markup with the key of its text. These texts are what the page
    // shows until the script has run. The pairs can stand in any order, as no placeholder name is
    // contained in another: "__PHONE_PREVIEW__", for instance, does not match inside
    // "__PHONE_CLOSE_PREVIEW__".
    static const std::pair<const char*, const char*> texts[] = {
        {"__PHONE_TITLE__", "phone.title"},         {"__PHONE_HINT__", "phone.hint"},
        {"__PHONE_CHOOSE__", "phone.chooseFiles"},  {"__PHONE_PENDING__", "phone.pendingFiles"},
        {"__PHONE_SEND__", "phone.send"},           {"__PHONE_CANCEL__", "phone.cancel"},
        {"__PHONE_PROGRESS__", "phone.progress"},   {"__PHONE_PREVIEW__", "phone.preview"},
        {"__PHONE_CLOSE_PREVIEW__", "phone.closePreview"}};
    // Escaping is needed because seven of the nine texts, or their copies, stand in quoted
    // aria-label attributes or beside tags, where a quote or "<" would break the markup. The title
    // placeholder occurs twice, in the title element and in the heading, and one call fills both.
    // The escaped string is a temporary, but it lives until replaceAll returns, so the view passed
    // to it stays valid.
    for (const auto& [placeholder, key] : texts) replaceAll(page, placeholder, htmlEscaped(L10n::localizedString(key, code)));
    // Token, nonce, file limit and remaining time are still placeholders here. The last two stand
    // as bare values in the script, so they must be replaced by plain numbers; left in, they would
    // be read as undefined names and stop the script. The remaining time is a duration in
    // milliseconds which the phone adds to its own clock, so the two clocks need not agree: with
    // 60000 the page expires one minute after its script starts, and 250 ms in, the countdown
    // shows floor(59750 / 1000) = 59.
    return page;
}

}  // namespace tessaril
