'use strict';
// Reads a Keynote '09 deck's "index.apxl" (XML) into what the page draws: the slide size and, per slide in
// the order of the slide list, its text boxes (placeholders and shapes with text) and its pictures, each with
// its position and size in slide points. Names are matched by their local part, whatever the prefix. Styles,
// master slides, backgrounds, tables, charts and builds are not read.
(function () {
  const MAX_SLIDES = 5000;
  const MAX_ITEMS = 2000;

  const children = (element, name) => [...element.children].filter((c) => c.localName === name);
  const child = (element, name) => children(element, name)[0] || null;

  function attribute(element, name) {
    for (const a of element.attributes) if (a.localName === name) return a.value;
    return null;
  }

  function number(value) {
    const n = parseFloat(value);
    return Number.isFinite(n) ? n : null;
  }

  // The box of a drawable: its geometry's size (else natural size) at its position.
  function geometry(element) {
    const g = child(element, 'geometry');
    if (!g) return null;
    const size = child(g, 'size') || child(g, 'naturalSize');
    const position = child(g, 'position');
    if (!size || !position) return null;
    const box = {
      x: number(attribute(position, 'x')),
      y: number(attribute(position, 'y')),
      width: number(attribute(size, 'w')),
      height: number(attribute(size, 'h')),
    };
    if (Object.values(box).some((v) => v === null) || box.width <= 0 || box.height <= 0) return null;
    return box;
  }

  function paragraphText(p) {
    let text = '';
    const walk = (node) => {
      for (const n of node.childNodes) {
        if (n.nodeType === Node.TEXT_NODE) text += n.nodeValue;
        else if (n.nodeType !== Node.ELEMENT_NODE) continue;
        else if (n.localName === 'br' || n.localName === 'lnbr' || n.localName === 'crbr') text += '\n';
        else if (n.localName === 'tab') text += '\t';
        else walk(n);
      }
    };
    walk(p);
    return text;
  }

  // The paragraphs of an element's own text (not of drawables nested in it); none when all are empty.
  function paragraphs(element) {
    const text = child(element, 'text');
    if (!text) return null;
    const list = [...text.getElementsByTagNameNS('*', 'p')].map(paragraphText);
    return list.some((p) => p.trim() !== '') ? list : null;
  }

  // The picture a media drawable shows: the unfiltered original when there is one.
  function picturePath(element) {
    const preferred = element.getElementsByTagNameNS('*', 'unfiltered')[0] || element;
    for (const data of preferred.getElementsByTagNameNS('*', 'data')) {
      const path = attribute(data, 'path');
      if (path) return path;
    }
    return null;
  }

  const placeholderBands = {
    'title-placeholder': [0.06, 0.08, 0.88, 0.18],
    'body-placeholder': [0.08, 0.3, 0.84, 0.6],
  };

  function readSlide(slide, size) {
    const items = [];
    const visit = (element) => {
      for (const e of element.children) {
        if (items.length >= MAX_ITEMS) return;
        const name = e.localName;
        if (name === 'notes' || name === 'stylesheet' || name === 'styles') continue;
        if (name in placeholderBands) {
          const text = paragraphs(e);
          if (!text) continue;
          const band = placeholderBands[name];
          // A placeholder drawn where its master puts it has no geometry of its own.
          const box = geometry(e) || {
            x: band[0] * size.width, y: band[1] * size.height, width: band[2] * size.width, height: band[3] * size.height,
          };
          items.push({ kind: 'text', title: name === 'title-placeholder', box, paragraphs: text });
          continue;
        }
        const box = name === 'group' ? null : geometry(e);
        if (!box) {
          visit(e);
          continue;
        }
        const text = paragraphs(e);
        if (text) {
          items.push({ kind: 'text', title: false, box, paragraphs: text });
          continue;
        }
        const path = picturePath(e);
        if (path) items.push({ kind: 'image', box, path });
      }
    };
    visit(slide);
    return { items };
  }

  function parse(xmlText) {
    const xml = new DOMParser().parseFromString(xmlText, 'application/xml');
    if (xml.getElementsByTagName('parsererror').length) throw new Error('the deck\'s XML does not parse');
    const root = xml.documentElement;
    const sizeElement = [...root.children].find((c) => c.localName === 'size');
    const size = {
      width: (sizeElement && number(attribute(sizeElement, 'w'))) || 1024,
      height: (sizeElement && number(attribute(sizeElement, 'h'))) || 768,
    };
    const list = root.getElementsByTagNameNS('*', 'slide-list')[0];
    const slides = list ? children(list, 'slide').slice(0, MAX_SLIDES).map((s) => readSlide(s, size)) : [];
    return { width: size.width, height: size.height, slides };
  }

  window.KeynoteApxl = { parse };
})();
