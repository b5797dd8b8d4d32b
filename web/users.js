// The administrators' user list: create users, change a role or status, bind agents.
import { el, page, rpc, errorText } from './core.js';

const ROLES = ['employee', 'manager', 'admin'];
const STATUSES = ['active', 'suspended'];
const LEVELS = ['viewer', 'operator', 'owner'];

function select(values, current, attrs = {}) {
  return el('select', attrs, ...values.map((v) => {
    const o = el('option', { value: v, text: v });
    if (v === current) o.selected = true;
    return o;
  }));
}

function userRow(u, agentNames, reload, showError) {
  const role = select(ROLES, u.role, { 'data-user-role': u.email, 'aria-label': `Role of ${u.email}` });
  const status = select(STATUSES, u.status, { 'data-user-status': u.email, 'aria-label': `Status of ${u.email}` });
  const change = (params) => rpc('users.update', { user_id: u.id, ...params }).then(reload).catch((e) => showError(errorText(e)));
  role.addEventListener('change', () => change({ role: role.value }));
  status.addEventListener('change', () => change({ status: status.value }));
  const bindings = (u.agents || []).map((b) => `${b.agent_name} (${b.access_level})`).join(', ') || '—';
  // Only agents that exist can be bound.
  const agent = select(agentNames, agentNames[0], { 'data-bind-agent': u.email, 'aria-label': `Agent to bind to ${u.email}` });
  const level = select(LEVELS, 'viewer', { 'data-bind-level': u.email, 'aria-label': `Access level for ${u.email}` });
  const bind = el('button', { type: 'button', text: 'Bind', 'data-bind': u.email });
  bind.disabled = agentNames.length === 0;
  bind.addEventListener('click', () => rpc('users.bind_agent', { user_id: u.id, agent_name: agent.value, access_level: level.value })
    .then(reload).catch((e) => showError(errorText(e))));
  return el('tr', { 'data-user-row': u.email },
    el('td', { text: u.email }), el('td', { text: u.display_name }), el('td', {}, role), el('td', {}, status),
    el('td', { text: bindings }), el('td', {}, agent, level, bind));
}

export function usersView() {
  const error = el('p', { id: 'users-error', class: 'error', role: 'alert' });
  const body = el('tbody', { id: 'users-body' });
  const showError = (t) => { error.textContent = t; };
  const load = async () => {
    try {
      const [{ users }, { agents }] = await Promise.all([rpc('users.list'), rpc('agents.list')]);
      const names = agents.map((a) => a.name).sort();
      body.replaceChildren(...users.map((u) => userRow(u, names, load, showError)));
    } catch (e) { showError(errorText(e)); }
  };
  const email = el('input', { id: 'new-user-email', type: 'email', placeholder: 'E-mail', required: '' });
  const displayName = el('input', { id: 'new-user-name', placeholder: 'Display name' });
  const password = el('input', { id: 'new-user-password', type: 'password', placeholder: 'Initial password', minlength: '8', required: '', autocomplete: 'new-password' });
  const role = select(ROLES, 'employee', { id: 'new-user-role', 'aria-label': 'Role' });
  const form = el('form', { id: 'user-create-form', class: 'inline' }, email, displayName, password, role,
    el('button', { id: 'new-user-submit', type: 'submit', text: 'Add user' }));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    error.textContent = '';
    try {
      await rpc('users.create', { email: email.value, display_name: displayName.value, password: password.value, role: role.value });
      form.reset();
      load();
    } catch (err) { showError(errorText(err)); }
  });
  load();
  return page(el('h2', { text: 'Users' }), form, error,
    el('table', { id: 'users-table', class: 'grid' },
      el('thead', {}, el('tr', {}, ...['E-mail', 'Name', 'Role', 'Status', 'Agents', 'Bind an agent'].map((t) => el('th', { text: t })))),
      body));
}
