// Chat channels: each bot's connection state, kept current by the gateway's events, and a check
// that a channel has its token.
import { el, page, rpc, errorText, listen } from './core.js';

export function channelsView() {
  const error = el('p', { id: 'channels-error', class: 'error', role: 'alert' });
  const result = el('p', { id: 'channels-test-result' });
  const body = el('tbody', { id: 'channels-body' });
  const row = (c) => {
    const test = el('button', { type: 'button', text: 'Check token', 'data-channel-test': c.name });
    test.addEventListener('click', () => rpc('channels.test', { type: c.name })
      .then((r) => { result.textContent = r.message; result.dataset.success = String(r.success); })
      .catch((e) => { error.textContent = errorText(e); }));
    const state = c.connected ? 'connected' : (c.error || 'disconnected');
    return el('tr', { 'data-channel': c.name }, el('td', { text: c.name }), el('td', { text: state }),
      el('td', { text: c.last_connected ? new Date(c.last_connected).toLocaleString() : '—' }), el('td', {}, test));
  };
  const load = () => rpc('channels.status').then(({ channels }) => body.replaceChildren(...channels.map(row)))
    .catch((e) => { error.textContent = errorText(e); });
  listen((ev) => { if (ev.kind === 'frame' && ev.frame.type === 'event' && ev.frame.event === 'channels.status_changed') load(); });
  load();
  return page(el('h2', { text: 'Channels' }), error, result,
    el('table', { id: 'channels-table', class: 'grid' }, el('thead', {}, el('tr', {}, ...['Channel', 'State', 'Last report', ''].map((h) => el('th', { text: h })))), body));
}
