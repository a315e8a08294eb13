// Who was on the air when: one row per station, a bar per transmission over
// the last 30 seconds before `nowUs`, red when a receiver saw it collide.
const NS = 'http://www.w3.org/2000/svg';
const SPAN_US = 30e6;

export function drawTimeline(svg, state, stations, nowUs) {
  svg.replaceChildren();
  const rowH = 120 / Math.max(1, stations.length);
  const row = new Map(stations.map((s, i) => [s.id, i]));
  const t0 = nowUs - SPAN_US;
  stations.forEach((s, i) => {
    const label = document.createElementNS(NS, 'text');
    label.setAttribute('x', 2);
    label.setAttribute('y', i * rowH + rowH / 2 + 4);
    label.setAttribute('font-size', 10);
    label.textContent = s.name || s.id;
    svg.appendChild(label);
  });
  for (const { tx, rx } of state.txs.values()) {
    if (tx.t_us + tx.airtime_us < t0 || tx.t_us > nowUs) continue;
    const r = document.createElementNS(NS, 'rect');
    const x = 60 + (tx.t_us - t0) / SPAN_US * 540;
    r.setAttribute('x', x);
    r.setAttribute('y', row.get(tx.station) * rowH + 2);
    r.setAttribute('width', Math.max(2, tx.airtime_us / SPAN_US * 540));
    r.setAttribute('height', rowH - 4);
    r.setAttribute('fill', rx.some((o) => o.outcome === 'collided') ? '#c53030' : '#2b6cb0');
    r.dataset.test = 'timeline-tx';
    svg.appendChild(r);
  }
}
