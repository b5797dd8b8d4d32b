// The form that creates an agent. The gateway refuses anyone but an administrator; the form
// shows whatever the gateway answers.
import { el, page, rpc, errorText, navigate } from './core.js';

const ROLES = ['specialist', 'main', 'worker', 'developer', 'qa', 'planner', 'team-leader', 'product-manager'];

export function agentNewView() {
  const error = el('p', { id: 'agent-new-error', class: 'error', role: 'alert' });
  const role = el('select', { id: 'agent-role', name: 'role' }, ...ROLES.map((r) => el('option', { value: r, text: r })));
  // Kept by reference: a form's own properties (name, role) hide controls of those names.
  const name = el('input', { id: 'agent-name', name: 'name', required: '', maxlength: '64', pattern: '[a-z0-9]([a-z0-9-]*[a-z0-9])?', autocomplete: 'off' });
  const displayName = el('input', { id: 'agent-display-name', name: 'display_name', autocomplete: 'off' });
  const trigger = el('input', { id: 'agent-trigger', name: 'trigger', autocomplete: 'off' });
  const form = el('form', { id: 'agent-new-form', class: 'stack' },
    el('label', { text: 'Name (lower-case letters, digits and hyphens)' }),
    name,
    el('label', { text: 'Display name' }),
    displayName,
    el('label', { text: 'Role' }), role,
    el('label', { text: 'Trigger (default: @ and the display name)' }),
    trigger,
    el('button', { id: 'agent-create', type: 'submit', text: 'Create agent' }),
    error);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    error.textContent = '';
    const params = { name: name.value, role: role.value };
    if (displayName.value) params.display_name = displayName.value;
    if (trigger.value) params.trigger = trigger.value;
    try {
      const { agent } = await rpc('agents.create', params);
      navigate(`/agents/${agent.name}`);
    } catch (err) {
      error.textContent = errorText(err);
    }
  });
  return page(el('h2', { text: 'New agent' }), form);
}
