// Per station: counters and loss causes from the event records, and each
// station's duty cycle (airtime per 10-second bucket) as a Chart.js chart.
import { LOSSES } from './mesh_state.js';

const BUCKET_US = 10e6;
const COLOURS = ['#2b6cb0', '#c05621', '#2f855a', '#9b2c2c', '#6b46c1', '#b7791f', '#2c7a7b', '#97266d'];

export class StationPanel {
  constructor(table, canvas, stations) {
    this.body = table.querySelector('tbody');
    this.stations = stations;
    this.chart = window.Chart ? new window.Chart(canvas, {
      type: 'line',
      data: { labels: [], datasets: stations.map((s, i) => ({ label: s.name || String(s.id), data: [], tension: 0.2,
        borderColor: COLOURS[i % COLOURS.length], backgroundColor: COLOURS[i % COLOURS.length] })) },
      options: { animation: false, scales: { y: { title: { display: true, text: 'duty cycle %' }, min: 0 },
                                              x: { title: { display: true, text: 's' } } } },
    }) : null;
  }

  update(state, nowUs) {
    const counters = state.counters(nowUs);
    const rows = this.stations.map((s) => {
      const c = counters.get(s.id);
      const losses = LOSSES.filter((l) => c.losses[l] > 0).map((l) => `${l} ${c.losses[l]}`).join(', ') || '–';
      const duty = nowUs > 0 ? (100 * c.airtime_us / nowUs).toFixed(2) + ' %' : '–';
      const tr = document.createElement('tr');
      tr.dataset.test = 'station-row';
      tr.dataset.name = s.name || '';
      for (const v of [s.name || s.id, c.sent, (c.airtime_us / 1000).toFixed(1) + ' ms', duty, c.received, losses]) {
        const td = document.createElement('td');
        td.textContent = v;
        tr.appendChild(td);
      }
      return tr;
    });
    this.body.replaceChildren(...rows);
    if (!this.chart) return;
    const buckets = Math.max(1, Math.ceil(nowUs / BUCKET_US));
    const air = new Map(this.stations.map((s) => [s.id, new Array(buckets).fill(0)]));
    for (const { tx } of state.txs.values()) {
      if (tx.t_us > nowUs) continue;
      const b = Math.min(buckets - 1, Math.floor(tx.t_us / BUCKET_US));
      air.get(tx.station)?.[b] !== undefined && (air.get(tx.station)[b] += tx.airtime_us);
    }
    this.chart.data.labels = Array.from({ length: buckets }, (_, i) => String(i * BUCKET_US / 1e6));
    this.stations.forEach((s, i) => {
      this.chart.data.datasets[i].data = air.get(s.id).map((us) => +(100 * us / BUCKET_US).toFixed(3));
    });
    this.chart.update();
  }
}
