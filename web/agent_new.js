// The form that creates an agent. The gateway refuses anyone but an administrator; the form
// shows whatever the gateway answers. A new agent reports to the main agent unless told
// otherwise, so that the main agent can hand it work.
import { el, page, rpc, errorText, navigate } from './core.js';

const ROLES = ['specialist', 'main', 'worker', 'developer', 'qa', 'planner', 'team-leader', 'product-manager'];

export function agentNewView() {
  const error = el('p', { id: 'agent-new-error', class: 'error', role: 'alert' });
  const role = el('select', { id: 'agent-role', name: 'role' }, ...ROLES.map((r) => el('option', { value: r, text: r })));
  // Kept by reference: a form's own properties (name, role) hide controls of those names. The
  // hyphen is escaped: Chromium reads the pattern with the `v` flag, where a bare one is an error.
  const name = el('input', { id: 'agent-name', name: 'name', required: '', maxlength: '64', pattern: '[a-z0-9]([a-z0-9\\-]*[a-z0-9])?', autocomplete: 'off' });
  const displayName = el('input', { id: 'agent-display-name', name: 'display_name', autocomplete: 'off' });
  const trigger = el('input', { id: 'agent-trigger', name: 'trigger', autocomplete: 'off' });
  const model = el('select', { id: 'agent-model', name: 'model' }, el('option', { value: '', text: 'Default model' }));
  const reportsTo = el('select', { id: 'agent-reports-to', name: 'reports_to' }, el('option', { value: '', text: 'Nobody' }));
  const form = el('form', { id: 'agent-new-form', class: 'stack' },
    el('label', { for: 'agent-name', text: 'Name (lower-case letters, digits and hyphens)' }),
    name,
    el('label', { for: 'agent-display-name', text: 'Display name' }),
    displayName,
    el('label', { for: 'agent-role', text: 'Role' }), role,
    el('label', { for: 'agent-model', text: 'Model' }), model,
    el('label', { for: 'agent-reports-to', text: 'Reports to' }), reportsTo,
    el('label', { for: 'agent-trigger', text: 'Trigger (default: @ and the display name)' }),
    trigger,
    el('button', { id: 'agent-create', type: 'submit', text: 'Create agent' }),
    error);
  rpc('models.list').then(({ models }) => {
    model.append(...models.map((m) => el('option', { value: m.id, text: m.label ? `${m.label} (${m.id})` : m.id })));
  }).catch((e) => { error.textContent = errorText(e); });
  rpc('agents.list').then(({ agents }) => {
    agents.sort((a, b) => a.name.localeCompare(b.name));
    reportsTo.append(...agents.map((a) => el('option', { value: a.name, text: a.display_name || a.name })));
    const main = agents.find((a) => a.role === 'main');
    if (main) reportsTo.value = main.name;
  }).catch((e) => { error.textContent = errorText(e); });
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    error.textContent = '';
    const params = { name: name.value, role: role.value };
    if (displayName.value) params.display_name = displayName.value;
    if (trigger.value) params.trigger = trigger.value;
    if (model.value) params.model = model.value;
    if (reportsTo.value) params.reports_to = reportsTo.value;
    try {
      const { agent } = await rpc('agents.create', params);
      navigate(`/agents/${agent.name}`);
    } catch (err) {
      error.textContent = errorText(err);
    }
  });
  return page(el('h2', { text: 'New agent' }), form);
}
