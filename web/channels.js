// Chat channels: each bot's connection state, kept current by the gateway's events, a check that
// a channel has its token, a form that adds a channel's token (for the whole installation or for
// one agent) and starts its bot at once, and Remove, which clears it and stops the bot. Tokens
// are sent once and the fields emptied at once: they never come back from the gateway.
import { el, page, rpc, errorText, listen, timeText } from './core.js';

// The services come with the channel list (`services` of channels.status), from the gateway's
// one table of chat services: which take a token, and on which an agent may have its own bot.
function addForm(reload, showError, showResult) {
  let perAgent = [];
  const platform = el('select', { id: 'channel-add-type', 'aria-label': 'Service' });
  const offer = (services) => {
    if (platform.options.length || !Array.isArray(services)) return;
    platform.append(...services.map((s) => el('option', { value: s.type, text: s.type })));
    perAgent = services.filter((s) => s.agent_bots).map((s) => s.type);
  };
  const agent = el('select', { id: 'channel-add-agent', 'aria-label': 'For' }, el('option', { value: '', text: 'Whole installation' }));
  rpc('agents.list').then(({ agents }) => {
    for (const a of agents.sort((x, y) => x.name.localeCompare(y.name))) agent.append(el('option', { value: a.name, text: a.name }));
  }).catch(() => {});
  const token = el('input', { id: 'channel-add-token', type: 'password', placeholder: 'Token', autocomplete: 'off', required: '' });
  const secret = el('input', { id: 'channel-add-secret', type: 'password', placeholder: 'Secret (LINE, Slack app token, …)', autocomplete: 'off' });
  const form = el('form', { id: 'channel-add-form', class: 'inline' }, platform, agent, token, secret,
    el('button', { id: 'channel-add-submit', type: 'submit', text: 'Add channel' }));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const params = { type: platform.value, config: { token: token.value } };
    if (secret.value) params.config.secret = secret.value;
    if (agent.value) {
      if (!perAgent.includes(platform.value)) { showError(`An agent's own bot can be ${perAgent.join(', ')}`); return; }
      params.agent = agent.value;
    }
    token.value = '';
    secret.value = '';
    try {
      const r = await rpc('channels.add', params);
      showResult(r.hot_started ? `${r.type} saved and started` : `${r.type} saved (not started)`);
      reload();
    } catch (err) { showError(errorText(err)); }
  });
  return { form, offer };
}

export function channelsView() {
  const error = el('p', { id: 'channels-error', class: 'error', role: 'alert' });
  const result = el('p', { id: 'channels-test-result' });
  const body = el('tbody', { id: 'channels-body' });
  const showError = (t) => { error.textContent = t; };
  const showResult = (t) => { result.textContent = t; };
  let load = () => {};
  const add = addForm(() => load(), showError, showResult);
  const row = (c) => {
    const test = el('button', { type: 'button', text: 'Check token', 'data-channel-test': c.name });
    test.addEventListener('click', () => rpc('channels.test', { type: c.name })
      .then((r) => { result.textContent = r.message; result.dataset.success = String(r.success); })
      .catch((e) => { showError(errorText(e)); }));
    const remove = el('button', { type: 'button', class: 'danger', text: 'Remove', 'data-channel-remove': c.name });
    remove.addEventListener('click', async () => {
      if (!window.confirm(`Remove ${c.name} and stop its bot?`)) return;
      try {
        await rpc('channels.remove', { type: c.name });
        showResult(`${c.name} removed`);
        load();
      } catch (e) { showError(errorText(e)); }
    });
    const state = el('td', { 'data-channel-state': '' });
    const seen = el('td', { 'data-channel-seen': '' });
    const tr = el('tr', { 'data-channel': c.name }, el('td', { text: c.name }), state, seen, el('td', {}, test, remove));
    show(tr, c);
    return tr;
  };
  // A bot reports after every poll: its row's cells change in place, so its buttons stay put
  // under the pointer; only a channel not in the table yet reloads it.
  const show = (tr, c) => {
    tr.querySelector('[data-channel-state]').textContent = c.connected ? 'connected' : (c.error || 'disconnected');
    tr.querySelector('[data-channel-seen]').replaceChildren(c.last_connected ? timeText(c.last_connected) : document.createTextNode('—'));
  };
  load = () => rpc('channels.status').then(({ channels, services }) => {
    add.offer(services);
    body.replaceChildren(...channels.map(row));
  }).catch((e) => { showError(errorText(e)); });
  listen((ev) => {
    if (ev.kind !== 'frame' || ev.frame.type !== 'event' || ev.frame.event !== 'channels.status_changed') return;
    const c = ev.frame.payload || {};
    const tr = [...body.children].find((r) => r.dataset.channel === c.name);
    if (tr) show(tr, c);
    else load();
  });
  load();
  return page(el('h2', { text: 'Channels' }), add.form, error, result,
    el('table', { id: 'channels-table', class: 'grid' }, el('thead', {}, el('tr', {}, ...['Channel', 'State', 'Last report', ''].map((h) => el('th', { text: h })))), body));
}
