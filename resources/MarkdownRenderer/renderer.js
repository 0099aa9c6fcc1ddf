// The renderer page of note extensions: Mermaid diagrams, KaTeX formulas and callouts, painted at the
// page's top-left corner with no background of their own, measured, and described to the app.
'use strict';

(function () {
  const stage = () => document.getElementById('stage');
  let counter = 0;

  const channelReady = new Promise((resolve) => {
    function connect() {
      if (typeof QWebChannel === 'undefined' || typeof qt === 'undefined') { resolve(null); return; }
      new QWebChannel(qt.webChannelTransport, (channel) => resolve(channel.objects.bridge));
    }
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', connect);
    else connect();
  });

  function textColor(dark) { return dark ? '#e6edf3' : '#1f2328'; }
  function lineColor(dark, palette) {
    if (palette && palette.transparent === 'false' && palette.stroke) return palette.stroke;
    return dark ? '#8b949e' : '#57606a';
  }

  function reset(dark, fontSize) {
    const s = stage();
    s.className = '';
    s.removeAttribute('style');
    s.innerHTML = '';
    s.style.color = textColor(dark);
    s.style.fontSize = fontSize + 'px';
    return s;
  }

  function rectOf(element, origin) {
    const r = element.getBoundingClientRect();
    return { x: r.left - origin.left, y: r.top - origin.top, width: r.width, height: r.height };
  }

  function pointsOf(shape, origin) {
    const matrix = shape.getScreenCTM();
    if (!matrix) return [];
    const svg = shape.ownerSVGElement;
    const map = (x, y) => {
      const p = svg.createSVGPoint();
      p.x = x; p.y = y;
      const q = p.matrixTransform(matrix);
      return { x: q.x - origin.left, y: q.y - origin.top };
    };
    if (shape.tagName === 'polygon' || shape.tagName === 'polyline') {
      return Array.from(shape.points).map((p) => map(p.x, p.y));
    }
    if (typeof shape.getTotalLength === 'function' && shape.tagName === 'path') {
      const length = shape.getTotalLength();
      const samples = [];
      const count = 12;
      for (let i = 0; i <= count; i += 1) {
        const p = shape.getPointAtLength((length * i) / count);
        samples.push(map(p.x, p.y));
      }
      return samples;
    }
    const b = shape.getBBox();
    return [map(b.x, b.y), map(b.x + b.width, b.y), map(b.x + b.width, b.y + b.height), map(b.x, b.y + b.height)];
  }

  function lineOf(source, ids) {
    const lines = source.split(/\r?\n/);
    const escaped = ids.map((id) => id.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
    const tests = escaped.map((id) => new RegExp('(^|[^A-Za-z0-9_])' + id + '([^A-Za-z0-9_]|$)'));
    for (let i = 1; i < lines.length; i += 1) {
      if (tests.every((t) => t.test(lines[i]))) return i;
    }
    return 0;
  }

  function diagramTargets(svg, source, origin, diagramId) {
    const targets = [];
    const own = (element) => {
      const id = element.id || '';
      return id.startsWith(diagramId + '-') ? id.slice(diagramId.length + 1) : id;
    };
    svg.querySelectorAll('g.node').forEach((node) => {
      const match = /^[A-Za-z]+-(.+)-\d+$/.exec(own(node));
      const id = match ? match[1] : (own(node) || 'node');
      const shape = node.querySelector('rect, polygon, circle, ellipse, path');
      const label = (node.textContent || '').trim();
      const target = { id, kind: 'node', line: lineOf(source, [id]), rect: rectOf(node, origin) };
      if (label) target.label = label;
      if (shape) target.contours = [pointsOf(shape, origin)];
      targets.push(target);
    });
    svg.querySelectorAll('path.flowchart-link, .edgePaths path').forEach((path, index) => {
      if (path.dataset && path.dataset.tessarilSeen) return;
      path.dataset.tessarilSeen = '1';
      const match = /^L[-_](.+?)[-_](.+?)[-_]\d+$/.exec(own(path));
      const id = own(path) || ('edge-' + index);
      const target = { id, kind: 'edge', line: match ? lineOf(source, [match[1], match[2]]) : 0,
                       rect: rectOf(path, origin), points: pointsOf(path, origin) };
      if (match) target.label = match[1] + ' → ' + match[2];
      targets.push(target);
    });
    return targets;
  }

  async function renderMermaid(source, dark, width, fontSize, palette) {
    const s = reset(dark, fontSize);
    s.className = 'block';
    const filled = palette && palette.transparent === 'false';
    const padding = filled ? 16 : 4;
    const stroke = lineColor(dark, palette);
    mermaid.initialize({
      startOnLoad: false,
      securityLevel: 'strict',
      theme: 'base',
      htmlLabels: false,
      maxTextSize: 20000,
      fontFamily: 'monospace',
      fontSize,
      flowchart: { htmlLabels: false, useMaxWidth: false },
      themeVariables: {
        darkMode: dark,
        fontFamily: 'monospace',
        fontSize: fontSize + 'px',
        background: 'transparent',
        primaryColor: dark ? '#22272e' : '#ffffff',
        primaryTextColor: textColor(dark),
        primaryBorderColor: stroke,
        secondaryColor: dark ? '#2d333b' : '#f6f8fa',
        tertiaryColor: dark ? '#2d333b' : '#f6f8fa',
        lineColor: stroke,
        textColor: textColor(dark),
        edgeLabelBackground: dark ? '#22272e' : '#ffffff',
      },
    });
    counter += 1;
    const id = 'tessaril-diagram-' + counter;
    let svgText;
    try {
      svgText = (await mermaid.render(id, source)).svg;
    } catch (error) {
      document.querySelectorAll('[id^="d' + id + '"], #' + id).forEach((e) => e.remove());
      return { error: String((error && error.message) || error) };
    }
    s.innerHTML = svgText;
    const svg = s.querySelector('svg');
    if (!svg) return { error: 'The diagram produced no picture' };
    svg.style.display = 'block';
    svg.style.maxWidth = 'none';
    const natural = svg.getBoundingClientRect();
    const room = Math.max(width - 2 * padding, 1);
    if (natural.width > room) {
      const scale = room / natural.width;
      svg.setAttribute('width', String(room));
      svg.setAttribute('height', String(natural.height * scale));
      svg.style.width = room + 'px';
      svg.style.height = natural.height * scale + 'px';
    }
    s.style.padding = padding + 'px';
    s.style.width = 'fit-content';
    if (filled) {
      s.style.background = palette.fill;
      s.style.borderRadius = '10px';
    }
    await document.fonts.ready;
    const box = s.getBoundingClientRect();
    return {
      width: Math.ceil(box.width),
      height: Math.ceil(box.height),
      targets: diagramTargets(svg, source, box, id),
    };
  }

  async function renderFormula(kind, source, dark, width, fontSize) {
    const s = reset(dark, fontSize);
    const display = kind === 'mathBlock';
    s.className = 'inline';
    s.style.padding = display ? '6px 4px' : '1px 2px';
    const holder = document.createElement('span');
    s.appendChild(holder);
    try {
      katex.render(source, holder, {
        displayMode: display, throwOnError: true, trust: false, strict: 'ignore', output: 'html',
        maxSize: 50, maxExpand: 500,
      });
    } catch (error) {
      return { error: String((error && error.message) || error) };
    }
    const probe = document.createElement('span');
    probe.style.display = 'inline-block';
    probe.style.width = '0';
    probe.style.height = '0';
    s.appendChild(probe);
    await document.fonts.ready;
    const box = s.getBoundingClientRect();
    const result = { width: Math.ceil(box.width), height: Math.ceil(box.height) };
    if (!display) result.baselineFromBottom = Math.ceil(box.height) - (probe.getBoundingClientRect().bottom - box.top);
    return result;
  }

  async function renderCallout(source, dark, width, fontSize, palette) {
    const s = reset(dark, fontSize);
    s.className = 'block';
    s.style.width = width + 'px';
    const box = document.createElement('div');
    box.className = 'callout';
    box.textContent = source;
    box.style.borderColor = lineColor(dark, palette);
    if (palette && palette.transparent === 'false') box.style.background = palette.fill;
    s.appendChild(box);
    await document.fonts.ready;
    const r = s.getBoundingClientRect();
    return { width: Math.ceil(r.width), height: Math.ceil(r.height) };
  }

  window.renderMarkdownExtension = async function (kind, source, dark, width, fontSize, palette) {
    if (kind === 'mermaid') return renderMermaid(source, dark, width, fontSize, palette);
    if (kind === 'mathInline' || kind === 'mathBlock') return renderFormula(kind, source, dark, width, fontSize);
    if (kind === 'callout') return renderCallout(source, dark, width, fontSize, palette);
    return { error: 'Unknown extension kind' };
  };

  // The app's entry: renders and hands the result back over the channel under the ticket it was given.
  window.tessarilRender = async function (ticket, args) {
    const bridge = await channelReady;
    let payload;
    try {
      const result = await window.renderMarkdownExtension(args.kind, args.source, args.dark, args.width,
                                                          args.fontSize, args.palette);
      payload = { result: result === undefined ? null : result };
      if (result && typeof result.height === 'number' && typeof result.error !== 'string') {
        window.tessarilBackground(args.firstBackground === '#ffffff' ? '#ffffff' : '#000000', args.sequence, result.height + 2);
      }
    } catch (error) {
      payload = { thrown: String((error && error.message) || error) };
    }
    if (bridge) bridge.deliver(ticket, JSON.stringify(payload));
    return true;
  };

  // Page background for the two photographs, and a marker below the content whose colour says which
  // photograph a painted frame belongs to.
  window.tessarilBackground = function (background, sequence, markerTop) {
    document.body.style.background = background;
    document.documentElement.style.background = background;
    const marker = document.getElementById('marker');
    marker.style.top = markerTop + 'px';
    marker.style.background = 'rgb(' + ((sequence % 5) * 50 + 10) + ',' + ((Math.floor(sequence / 5) % 5) * 50 + 10) + ',77)';
    return true;
  };
}());
