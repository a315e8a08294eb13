// Places stations that have no position from the links of the topology (who
// can hear whom): stress majorization over hop distances, so neighbours sit
// one step apart, a chain comes out as a line and a grid as a grid. It starts
// from a circle and runs a fixed number of rounds, so the same topology always
// gives the same picture (the live and the finished views agree).
const ROUNDS = 200;
const MAX_STATIONS = 200;  // each round costs n^2 (200: about half a second); beyond, the circle stays

// Hops between every pair over the links that hear in either direction;
// a pair in separate parts counts one hop more than the longest path.
function hopDistances(stations, links) {
  const n = stations.length;
  const index = new Map(stations.map((s, i) => [s.id, i]));
  const near = stations.map(() => []);
  for (const l of links) {
    const a = index.get(l.from), b = index.get(l.to);
    if (a === undefined || b === undefined || a === b || l.hears === false) continue;
    near[a].push(b);
    near[b].push(a);
  }
  const d = [];
  let longest = 0;
  for (let s = 0; s < n; ++s) {
    const row = new Array(n).fill(Infinity);
    row[s] = 0;
    const queue = [s];
    for (let q = 0; q < queue.length; ++q)
      for (const v of near[queue[q]])
        if (row[v] === Infinity) { row[v] = row[queue[q]] + 1; queue.push(v); }
    for (const x of row) if (x !== Infinity && x > longest) longest = x;
    d.push(row);
  }
  for (const row of d) row.forEach((x, j) => { if (x === Infinity) row[j] = longest + 1; });
  return d;
}

// Returns Map(id -> {x, y}) inside the box [pad, w - pad] x [pad, h - pad].
export function forceLayout(stations, links, w, h, pad) {
  const n = stations.length;
  const p = stations.map((s, i) => {
    const a = 2 * Math.PI * i / Math.max(n, 1) - Math.PI / 2;
    return { x: n * Math.cos(a) / Math.PI, y: n * Math.sin(a) / Math.PI };  // neighbours about one hop apart
  });
  if (n > 1 && n <= MAX_STATIONS) {
    const d = hopDistances(stations, links);
    for (let round = 0; round < ROUNDS; ++round) {
      // Each station in turn moves to where its distances to all others fit
      // best, weighted by 1/d^2 so near neighbours count most.
      for (let i = 0; i < n; ++i) {
        let sx = 0, sy = 0, sw = 0;
        for (let j = 0; j < n; ++j) {
          if (j === i) continue;
          const wij = 1 / (d[i][j] * d[i][j]);
          const dx = p[i].x - p[j].x, dy = p[i].y - p[j].y;
          const len = Math.hypot(dx, dy) || 1e-6;
          sx += wij * (p[j].x + d[i][j] * dx / len);
          sy += wij * (p[j].y + d[i][j] * dy / len);
          sw += wij;
        }
        p[i].x = sx / sw;
        p[i].y = sy / sw;
      }
    }
  }
  // Fit the result into the box, keeping its proportions.
  const xs = p.map((q) => q.x), ys = p.map((q) => q.y);
  const x0 = Math.min(...xs), x1 = Math.max(...xs), y0 = Math.min(...ys), y1 = Math.max(...ys);
  const scale = Math.min((w - 2 * pad) / Math.max(x1 - x0, 1e-6), (h - 2 * pad) / Math.max(y1 - y0, 1e-6));
  const pos = new Map();
  stations.forEach((s, i) => {
    pos.set(s.id, n === 1 ? { x: w / 2, y: h / 2 }
                          : { x: w / 2 + (p[i].x - (x0 + x1) / 2) * scale, y: h / 2 + (p[i].y - (y0 + y1) / 2) * scale });
  });
  return pos;
}
