// What the event records say about the mesh: every transmission with its
// outcomes at each receiver, kept in order so any moment can be looked at.
import { showAir, clearAir } from './map.js';

export const LOSSES = ['too_weak', 'collided', 'receiver_busy', 'mismatched_settings', 'not_listening', 'abandoned', 'refused_by_radio'];

export class MeshState {
  constructor(stations) {
    this.stations = stations;
    this.events = [];   // tx and rx records, in file order
    this.txs = new Map();  // tx id -> {tx record, rx: [records]}
    this.lastUs = 0;
  }

  add(e) {
    if (typeof e.t_us === 'number') this.lastUs = Math.max(this.lastUs, e.t_us);
    if (e.event === 'tx') {
      this.txs.set(e.tx, { tx: e, rx: [] });
      this.events.push(e);
    } else if (e.event === 'rx') {
      const t = this.txs.get(e.tx);
      if (t) t.rx.push(e);
      this.events.push(e);
    } else if (e.event === 'rx_revised') {
      this.events.push(e);  // moves one frame between two counters from its t_us on
    }
  }

  // Per station up to `untilUs`: sent, airtime, received and each loss.
  counters(untilUs) {
    const c = new Map(this.stations.map((s) => [s.id, { sent: 0, airtime_us: 0, received: 0,
      losses: Object.fromEntries(LOSSES.map((l) => [l, 0])) }]));
    for (const e of this.events) {
      if (e.t_us > untilUs) break;
      const s = c.get(e.station);
      if (!s) continue;
      if (e.event === 'tx') { s.sent++; s.airtime_us += e.airtime_us; }
      else if (e.event === 'rx_revised') {
        if (e.was === 'received') s.received--;
        else if (e.was in s.losses) s.losses[e.was]--;
        if (e.outcome in s.losses) s.losses[e.outcome]++;
      }
      else if (e.outcome === 'received') s.received++;
      else if (e.outcome in s.losses) s.losses[e.outcome]++;
    }
    return c;
  }

  // The air as it was at `atUs`: the transmissions of the last few seconds.
  replayAir(map, log, positions, atUs) {
    clearAir(map, log);
    for (const e of this.events) {
      if (e.t_us > atUs) break;
      if (e.t_us >= atUs - 3e6) showAir(map, log, positions, this, e);
    }
  }
}
