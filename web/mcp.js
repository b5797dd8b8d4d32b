// Each agent's MCP servers: listed with their variables masked, added from the catalogue (which
// asks for the variables the server needs) or by hand, and removed. The gateway's own entry is
// shown but not offered for change.
import { el, page, rpc, errorText } from './core.js';

const OWN = 'vellomar';

function serverForm(agentId, catalog, reload, showError) {
  const pick = el('select', { 'data-mcp-catalog': agentId, 'aria-label': `Server for ${agentId}` }, el('option', { value: '', text: 'Custom server' }),
    ...catalog.map((c) => el('option', { value: c.id, text: c.name })));
  const name = el('input', { placeholder: 'Server name', required: '', 'data-mcp-name': agentId });
  const command = el('input', { placeholder: 'Command', required: '', 'data-mcp-command': agentId });
  const args = el('input', { placeholder: 'Arguments (space separated)', 'data-mcp-args': agentId });
  const envBox = el('span', { class: 'env' });
  const envInputs = new Map();
  const setEnv = (names) => {
    envInputs.clear();
    envBox.replaceChildren(...names.map((n) => {
      const input = el('input', { type: 'password', placeholder: n, autocomplete: 'off', 'data-mcp-env': n });
      envInputs.set(n, input);
      return input;
    }));
  };
  pick.addEventListener('change', () => {
    const item = catalog.find((c) => c.id === pick.value);
    if (!item) { setEnv([]); return; }
    name.value = item.id;
    command.value = item.default_def.command;
    args.value = (item.default_def.args || []).join(' ');
    setEnv(item.required_env || []);
  });
  const form = el('form', { class: 'inline', 'data-mcp-form': agentId }, pick, name, command, args, envBox,
    el('button', { type: 'submit', text: 'Add server', 'data-mcp-add': agentId }));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const env = {};
    for (const [n, input] of envInputs) env[n] = input.value;
    const def = { command: command.value, args: args.value.split(' ').filter(Boolean), env };
    for (const input of envInputs.values()) input.value = '';
    try {
      await rpc('mcp.update', { agent_id: agentId, action: 'add', server_name: name.value, server_def: def });
      reload();
    } catch (err) { showError(errorText(err)); }
  });
  return form;
}

export function mcpView() {
  const error = el('p', { id: 'mcp-error', class: 'error', role: 'alert' });
  const list = el('div', { id: 'mcp-agents' });
  const showError = (t) => { error.textContent = t; };
  const load = async () => {
    try {
      const { agents, catalog } = await rpc('mcp.list');
      list.replaceChildren(...agents.map((a) => el('section', { 'data-mcp-agent': a.agent_id },
        el('h3', { text: a.agent_id }),
        el('table', { class: 'grid' }, el('tbody', {}, ...a.servers.map((s) => {
          const remove = el('button', { type: 'button', text: 'Remove', 'data-mcp-remove': `${a.agent_id}/${s.name}` });
          remove.addEventListener('click', () => rpc('mcp.update', { agent_id: a.agent_id, action: 'remove', server_name: s.name })
            .then(load).catch((e) => showError(errorText(e))));
          const env = Object.entries(s.env).map(([k, v]) => `${k}=${v}`).join(' ');
          return el('tr', { 'data-mcp-server': `${a.agent_id}/${s.name}` }, el('td', { text: s.name }),
            el('td', { text: [s.command, ...s.args].join(' ') }), el('td', { text: env, 'data-mcp-server-env': `${a.agent_id}/${s.name}` }),
            el('td', {}, s.name === OWN ? el('span', { text: 'gateway' }) : remove));
        }))),
        serverForm(a.agent_id, catalog, load, showError))));
    } catch (e) { showError(errorText(e)); }
  };
  load();
  return page(el('h2', { text: 'MCP servers' }), el('a', { href: '/mcp/oauth', 'data-link': '', id: 'mcp-oauth-link', text: 'OAuth sign-in' }), error, list);
}
