'use strict';
// The Keynote renderer page: window.loadKeynote(base64) reads the deck (a ZIP package) and answers its slide
// count and size; window.showKeynoteBatch(start, count) shows those slides as ".slide" elements stacked from
// the top left corner. Keynote '09 decks (index.apxl) are drawn from their XML: text boxes and pictures at
// their places. Decks of the newer format (Index/*.iwa) keep their slides in compressed object archives that
// are not read here: they answer a count of 0, and the program takes another route.
(function () {
  const MAX_XML = 64 * 1024 * 1024;
  const MAX_PICTURE = 32 * 1024 * 1024;
  const PICTURE_TYPES = {
    jpg: 'image/jpeg', jpeg: 'image/jpeg', png: 'image/png', gif: 'image/gif', tif: 'image/tiff',
    tiff: 'image/tiff', bmp: 'image/bmp', webp: 'image/webp', svg: 'image/svg+xml',
  };
  let deck = null;
  let pictureURLs = [];

  function decodeBase64(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  const folderOf = (name) => name.slice(0, name.lastIndexOf('/') + 1);
  const nothing = { count: 0, width: 0, height: 0 };

  window.loadKeynote = async function (base64) {
    deck = null;
    const zip = new KeynoteZip.ZipArchive(decodeBase64(base64));
    const names = zip.names();
    if (names.some((n) => /(^|\/)Index\/[^/]+\.iwa$/.test(n) || /(^|\/)Index\.zip$/.test(n))) return nothing;
    // The shallowest index, so that a deck zipped with its package folder is found too.
    const index = names
      .filter((n) => /(^|\/)index\.apxl(\.gz)?$/.test(n))
      .sort((a, b) => a.split('/').length - b.split('/').length || a.length - b.length)[0];
    if (!index) return nothing;
    let xml = await zip.read(index, MAX_XML);
    if (index.endsWith('.gz')) xml = await KeynoteZip.gunzip(xml, MAX_XML);
    const model = KeynoteApxl.parse(new TextDecoder('utf-8').decode(xml));
    deck = { zip, base: folderOf(index), model };
    return { count: model.slides.length, width: model.width, height: model.height };
  };

  // The package entry a picture path names: beside the index, as given, else the one entry of that file name.
  function pictureEntry(path) {
    const clean = path.replace(/^\.\//, '');
    for (const candidate of [deck.base + clean, clean]) if (deck.zip.has(candidate)) return candidate;
    const file = clean.slice(clean.lastIndexOf('/') + 1);
    const matches = deck.zip.names().filter((n) => n === file || n.endsWith('/' + file));
    return matches.length === 1 ? matches[0] : null;
  }

  async function picture(item, scale) {
    const entry = pictureEntry(item.path);
    if (!entry) return null;
    const type = PICTURE_TYPES[entry.slice(entry.lastIndexOf('.') + 1).toLowerCase()];
    if (!type) return null;
    let bytes;
    try {
      bytes = await deck.zip.read(entry, MAX_PICTURE);
    } catch (error) {
      return null;  // a damaged picture leaves its place empty
    }
    const url = URL.createObjectURL(new Blob([bytes], { type }));
    pictureURLs.push(url);
    const image = document.createElement('img');
    image.className = 'box';
    place(image, item.box, scale);
    image.src = url;
    try {
      await image.decode();
    } catch (error) {
      return null;
    }
    return image;
  }

  function place(element, box, scale) {
    element.style.left = box.x * scale + 'px';
    element.style.top = box.y * scale + 'px';
    element.style.width = box.width * scale + 'px';
    element.style.height = box.height * scale + 'px';
  }

  function textBox(item, scale, slideHeight) {
    const box = document.createElement('div');
    box.className = 'box text' + (item.title ? ' title' : '');
    place(box, item.box, scale);
    for (const text of item.paragraphs) {
      const p = document.createElement('p');
      p.textContent = text === '' ? '\u00a0' : text;
      box.appendChild(p);
    }
    // Sizes are in the styles this page does not read: a title starts at 44 and other text at 28 points of a
    // 768-point slide, one line at most the box's height, then shrinks until it fits.
    box.dataset.start = String(Math.min((item.title ? 44 : 28) * (slideHeight / 768), item.box.height * scale * 0.8));
    return box;
  }

  function fit(box) {
    let size = parseFloat(box.dataset.start);
    box.style.fontSize = size + 'px';
    while (size > 6 && (box.scrollHeight > box.clientHeight + 1 || box.scrollWidth > box.clientWidth + 1)) {
      size = Math.max(6, size * 0.9);
      box.style.fontSize = size + 'px';
    }
  }

  window.showKeynoteBatch = async function (start, count) {
    if (!deck) throw new Error('no deck');
    for (const url of pictureURLs) URL.revokeObjectURL(url);
    pictureURLs = [];
    document.body.replaceChildren();
    const { model } = deck;
    const scale = 1;
    const boxes = [];
    for (let i = start; i < start + count && i < model.slides.length; ++i) {
      const slide = document.createElement('div');
      slide.className = 'slide';
      slide.dataset.index = String(i);
      slide.style.width = model.width + 'px';
      slide.style.height = model.height + 'px';
      for (const item of model.slides[i].items) {
        if (item.kind === 'text') {
          const box = textBox(item, scale, model.height);
          slide.appendChild(box);
          boxes.push(box);
        } else {
          const image = await picture(item, scale);
          if (image) slide.appendChild(image);
        }
      }
      document.body.appendChild(slide);
    }
    await document.fonts.ready;
    boxes.forEach(fit);
    return true;
  };
})();
