// One node at a time through the API (and so through its shared companion
// link): its contacts, channels and messages, a chat form for a direct or a
// channel text (a direct one is shown delivered when its acknowledgement comes
// back on the event stream), and its advert. Refreshes every few seconds.
export class NodePanel {
  constructor(ui) {
    this.ui = ui;
    this.node = null;
  }

  async start() {
    const { nodes } = await this.ui.api('/api/nodes');
    for (const n of nodes) {
      const o = document.createElement('option');
      o.value = n.name || String(n.id);
      o.textContent = `${n.name || n.id} (${n.state})`;
      this.ui.select.appendChild(o);
    }
    this.ui.select.addEventListener('change', () => this.show(this.ui.select.value));
    this.ui.mode.addEventListener('change', () => this.fillTargets());
    this.ui.form.addEventListener('submit', (ev) => { ev.preventDefault(); this.send(); });
    this.ui.advert.addEventListener('click', () => this.advert());
    if (nodes.length) await this.show(this.ui.select.value);
    setInterval(() => this.refresh(), 3000);
  }

  async show(name) {
    this.node = name;
    this.contacts = [];
    this.channels = [];
    await this.refresh();
  }

  path(what) { return `/api/nodes/${encodeURIComponent(this.node)}/${what}`; }

  async refresh() {
    if (!this.node) return;
    try {
      const [{ contacts }, { channels }, { messages }] = await Promise.all(
        [this.ui.api(this.path('contacts')), this.ui.api(this.path('channels')), this.ui.api(this.path('messages'))]);
      this.contacts = contacts;
      this.channels = channels;
      list(this.ui.contacts, contacts, 'contact', (c) => `${c.name} (${c.out_path_len === 255 || c.path == null ? 'flood' : 'direct'})`,
           (c) => c.name);
      list(this.ui.channels, channels, 'channel', (c) => `${c.channel}: ${c.name}`, (c) => c.name);
      list(this.ui.messages, messages, 'message', (m) => {
        const who = m.direction === 'out' ? `→ ${m.to ?? 'channel ' + m.channel}` :
          `← ${m.name ?? m.key_prefix ?? (m.channel !== undefined ? 'channel ' + m.channel : '?')}`;
        return `${who}: ${m.text}${m.delivered ? ` ✓ ${m.round_trip_ms} ms` : ''}`;
      }, (m) => m.text, (li, m) => { li.className = m.direction; });
      this.fillTargets();
    } catch (err) {
      this.ui.status.textContent = String(err.message || err);
    }
  }

  fillTargets() {
    const channel = this.ui.mode.value === 'channel';
    const items = channel ? this.channels.map((c) => [String(c.channel), c.name]) :
      this.contacts.map((c) => [c.name, c.name]);
    const keep = this.ui.to.value;
    if ([...this.ui.to.options].map((o) => o.value).join() === items.map((i) => i[0]).join()) return;
    this.ui.to.replaceChildren(...items.map(([v, t]) => Object.assign(document.createElement('option'), { value: v, textContent: t })));
    if (items.some((i) => i[0] === keep)) this.ui.to.value = keep;
  }

  async send() {
    const text = this.ui.text.value;
    if (!text || !this.ui.to.value) return;
    this.ui.status.textContent = 'sending…';
    try {
      if (this.ui.mode.value === 'channel') {
        await this.ui.post(this.path('channel'), { channel: Number(this.ui.to.value), text });
        this.awaiting = null;
        this.ui.status.textContent = 'sent to the channel';
      } else {
        const r = await this.ui.post(this.path('send'), { to: this.ui.to.value, text });
        this.awaiting = { tag: r.tag, to: this.ui.to.value };
        this.ui.status.textContent = `sent (${r.route}), acknowledgement ${r.tag}`;
      }
      this.ui.status.dataset.state = 'sent';
      this.ui.text.value = '';
      await this.refresh();
    } catch (err) {
      this.ui.status.dataset.state = 'failed';
      this.ui.status.textContent = 'failed: ' + (err.message || err);
    }
  }

  // A delivery record from the event stream: the text the form sent last
  // has arrived when its acknowledgement tag comes back.
  delivered(rec) {
    if (!this.awaiting || rec.tag !== this.awaiting.tag) return;
    this.ui.status.textContent = `delivered to ${this.awaiting.to}, round trip ${rec.round_trip_ms} ms`;
    this.ui.status.dataset.state = 'delivered';
    this.awaiting = null;
  }

  async advert() {
    try {
      await this.ui.post(this.path('advert'), { flood: true });
      this.ui.status.textContent = 'advert sent';
    } catch (err) {
      this.ui.status.textContent = 'advert failed: ' + (err.message || err);
    }
  }
}

function list(ul, items, test, text, name, decorate) {
  ul.replaceChildren(...items.map((it) => {
    const li = document.createElement('li');
    li.dataset.test = test;
    li.dataset.name = name(it) ?? '';
    li.textContent = text(it);
    if (decorate) decorate(li, it);
    return li;
  }));
}
