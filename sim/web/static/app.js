// The web view of a Brackle mesh: reads the topology and the event records
// (live, or a finished run with a time slider) from the launcher's HTTP API
// and draws the stations, the air and per-station figures; a node panel
// talks to one node through its shared companion link. docs/http-api.md.
import { api, post } from './api.js';
import { MeshState } from './mesh_state.js';
import { drawMap, layout, showAir } from './map.js';
import { drawTimeline } from './timeline.js';
import { StationPanel } from './stations.js';
import { NodePanel } from './nodes.js';

const $ = (id) => document.getElementById(id);

async function main() {
  const topo = await api('/api/topology');
  const positions = layout(topo.stations, topo.links);
  const state = new MeshState(topo.stations);
  drawMap($('map'), topo, positions);
  const stations = new StationPanel($('counters'), $('duty-chart'), topo.stations);
  $('mode').textContent = topo.finished ? 'finished run' : 'live';

  let viewUs = null;  // a finished run: the slider's time; live: null (now)
  const redraw = () => {
    const now = viewUs ?? state.lastUs;
    $('clock').textContent = (now / 1e6).toFixed(1) + ' s';
    drawTimeline($('timeline'), state, topo.stations, now);
    stations.update(state, now);
  };
  const events = new EventSource('/api/events');
  events.onmessage = (m) => {
    const e = JSON.parse(m.data);
    state.add(e);
    if (viewUs === null && !topo.finished) showAir($('map'), $('air-log'), positions, state, e);
  };
  let pending = false;
  events.addEventListener('message', () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => { pending = false; if (!topo.finished) redraw(); });
  });
  events.addEventListener('end', () => {
    events.close();
    const slider = $('slider');
    $('slider-box').hidden = false;
    // Up to the next whole step: the slider snaps its value to a step, and
    // rounding down would leave out the run's last events.
    const step = Number(slider.step) || 1;
    slider.max = String(Math.ceil(state.lastUs / step) * step);
    slider.value = slider.max;
    viewUs = state.lastUs;
    const show = () => {
      viewUs = Number(slider.value);
      state.replayAir($('map'), $('air-log'), positions, viewUs);
      redraw();
    };
    slider.addEventListener('input', show);
    show();
  });
  events.onerror = () => { $('mode').textContent = topo.finished ? 'finished run' : 'live (reconnecting)'; };

  if (topo.finished) {
    $('node-live').hidden = true;
    $('node-none').hidden = false;
  } else {
    const panel = new NodePanel({ api, post, select: $('node-select'), contacts: $('contacts'), channels: $('channels'),
                                  messages: $('messages'), form: $('chat'), mode: $('chat-mode'), to: $('chat-to'),
                                  text: $('chat-text'), status: $('chat-status'), advert: $('advert') });
    events.addEventListener('delivered', (m) => panel.delivered(JSON.parse(m.data)));
    panel.start();
    setInterval(redraw, 1000);
  }
  document.body.dataset.ready = 'true';
}

main().catch((err) => {
  document.body.dataset.error = String(err);
  $('mode').textContent = 'error: ' + err;
});
