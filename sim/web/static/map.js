// The map: stations at their positions (or placed by a force layout over
// the links when the topology gives none), links coloured by margin, and the
// air drawn over it: each transmission as a ring at its sender and a line to
// every station with a link, marked by its outcome there.
import { forceLayout } from './force_layout.js';

const NS = 'http://www.w3.org/2000/svg';
const W = 600, H = 420, PAD = 50;

function el(name, attrs, parent) {
  const e = document.createElementNS(NS, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (parent) parent.appendChild(e);
  return e;
}

export function layout(stations, links = []) {
  const pos = new Map();
  const placed = stations.filter((s) => typeof s.x_m === 'number');
  if (placed.length === stations.length && stations.length > 0) {
    const xs = placed.map((s) => s.x_m), ys = placed.map((s) => s.y_m);
    const x0 = Math.min(...xs), x1 = Math.max(...xs), y0 = Math.min(...ys), y1 = Math.max(...ys);
    const k = Math.min((W - 2 * PAD) / Math.max(x1 - x0, 1), (H - 2 * PAD) / Math.max(y1 - y0, 1));
    const cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;  // centred, north up
    for (const s of stations)
      pos.set(s.id, { x: W / 2 + (s.x_m - cx) * k, y: H / 2 - (s.y_m - cy) * k });
    return pos;
  }
  return forceLayout(stations, links, W, H, PAD);
}

export function marginClass(m) {
  return m >= 10 ? 'm-good' : m >= 5 ? 'm-ok' : m >= 0 ? 'm-low' : 'm-none';
}

export function drawMap(svg, topo, pos) {
  svg.replaceChildren();
  const links = el('g', { id: 'links' }, svg);
  const seen = new Set();
  for (const l of topo.links) {
    const key = Math.min(l.from, l.to) + '-' + Math.max(l.from, l.to);
    if (seen.has(key)) continue;  // one line per pair, coloured by its weaker direction
    seen.add(key);
    const back = topo.links.find((o) => o.from === l.to && o.to === l.from);
    const margin = back ? Math.min(l.margin_db, back.margin_db) : l.margin_db;
    const a = pos.get(l.from), b = pos.get(l.to);
    if (!a || !b) continue;
    const line = el('line', { x1: a.x, y1: a.y, x2: b.x, y2: b.y, class: 'link ' + marginClass(margin),
                              'data-test': 'link', 'data-from': l.from, 'data-to': l.to,
                              'data-margin': margin.toFixed(1) }, links);
    el('title', {}, line).textContent = `margin ${margin.toFixed(1)} dB`;
  }
  el('g', { id: 'air' }, svg);
  for (const s of topo.stations) {
    const p = pos.get(s.id);
    const g = el('g', { class: 'station', 'data-test': 'station', 'data-id': s.id, 'data-name': s.name || '' }, svg);
    el('circle', { cx: p.x, cy: p.y, r: 12 }, g);
    el('text', { x: p.x + 16, y: p.y + 5 }, g).textContent = s.name || String(s.id);
  }
}

export function clearAir(svg, log) {
  svg.querySelector('#air').replaceChildren();
  log.replaceChildren();
}

const outcomeClass = (o) => (o === 'received' ? 'o-received' : o === 'collided' ? 'o-collided' : 'o-lost');

// Draws one tx or rx record; the marks fade after a few seconds.
export function showAir(svg, log, pos, state, e) {
  const air = svg.querySelector('#air');
  if (e.event === 'tx') {
    const p = pos.get(e.station);
    if (!p) return;
    const g = el('g', { class: 'air-tx', 'data-test': 'air-tx', 'data-tx': e.tx }, air);
    const ring = el('circle', { cx: p.x, cy: p.y, r: 14 }, g);
    el('animate', { attributeName: 'r', from: 14, to: 60, dur: Math.max(0.3, e.airtime_us / 1e6) + 's',
                    fill: 'freeze' }, ring);
    fade(g);
    const li = document.createElement('li');
    li.dataset.test = 'transmission';
    li.dataset.tx = e.tx;
    li.id = 'tx-' + e.tx;
    li.textContent = `${(e.t_us / 1e6).toFixed(2)} s  ${e.name || e.station}  ${e.packet_type || 'frame'} ` +
                     `${e.len} B, ${(e.airtime_us / 1000).toFixed(1)} ms`;
    log.prepend(li);
    while (log.children.length > 200) log.lastChild.remove();
  } else if (e.event === 'rx') {
    const a = pos.get(e.from), b = pos.get(e.station);
    if (!a || !b) return;
    const g = el('g', { class: 'air-rx ' + outcomeClass(e.outcome), 'data-test': 'air-rx', 'data-tx': e.tx,
                        'data-outcome': e.outcome }, air);
    const line = el('line', { x1: a.x, y1: a.y, x2: a.x, y2: a.y }, g);
    el('animate', { attributeName: 'x2', from: a.x, to: b.x, dur: '0.6s', fill: 'freeze' }, line);
    el('animate', { attributeName: 'y2', from: a.y, to: b.y, dur: '0.6s', fill: 'freeze' }, line);
    if (e.outcome !== 'received') {
      el('text', { x: b.x - 5, y: b.y - 16, class: outcomeClass(e.outcome) }, g).textContent = '✕';
    }
    fade(g);
    const li = log.querySelector('#tx-' + e.tx);
    if (li) li.textContent += `  → ${e.name || e.station}: ${e.outcome}`;
  }
}

function fade(g) {
  setTimeout(() => g.remove(), 4000);
}
