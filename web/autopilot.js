// Autopilot rules (administrators): each rule with its trigger, action and firings, switched on
// and off or removed; a form for the three kinds of action; and the history of firings.
import { el, page, rpc, errorText, timeText } from './core.js';

const TRIGGERS = ['task_created', 'task_updated', 'task_status_changed', 'activity_new', 'channel_message', 'agent_idle', 'cron_tick'];
const ACTION_FIELDS = { notify: ['channel', 'chat_id', 'text'], delegate: ['target_agent', 'prompt'], run_skill: ['target_agent', 'skill_name'] };

export function autopilotView() {
  const error = el('p', { id: 'autopilot-error', class: 'error', role: 'alert' });
  const showError = (t) => { error.textContent = t; };
  const body = el('tbody', { id: 'rules-body' });
  const history = el('tbody', { id: 'history-body' });
  const load = async () => {
    try {
      const [{ rules }, { entries }] = await Promise.all([rpc('autopilot.list'), rpc('autopilot.history', { limit: 50 })]);
      body.replaceChildren(...rules.map((r) => {
        const toggle = el('button', { type: 'button', 'data-rule-toggle': r.id, text: r.enabled ? 'Switch off' : 'Switch on' });
        toggle.addEventListener('click', () => rpc('autopilot.update', { rule_id: r.id, enabled: !r.enabled }).then(load).catch((e) => showError(errorText(e))));
        const remove = el('button', { type: 'button', class: 'danger', 'data-rule-remove': r.id, text: 'Remove' });
        remove.addEventListener('click', () => {
          if (window.confirm(`Remove rule ${r.name} and its history?`)) rpc('autopilot.remove', { rule_id: r.id }).then(load).catch((e) => showError(errorText(e)));
        });
        return el('tr', { 'data-rule': r.name }, el('td', { text: r.name }), el('td', { text: r.trigger_event }),
          el('td', { text: JSON.stringify(r.conditions) }), el('td', { text: JSON.stringify(r.action) }),
          el('td', { text: r.enabled ? 'on' : 'off' }), el('td', {}, document.createTextNode(`${r.trigger_count}${r.last_triggered_at ? ', last ' : ''}`), timeText(r.last_triggered_at)),
          el('td', { class: 'actions' }, toggle, remove));
      }));
      history.replaceChildren(...entries.map((h) => el('tr', { 'data-history': h.id }, el('td', {}, timeText(h.triggered_at)),
        el('td', { text: h.rule_name }), el('td', { text: h.result }), el('td', { text: h.details || '' }))));
    } catch (e) { showError(errorText(e)); }
  };

  const name = el('input', { id: 'rule-name', placeholder: 'Name', required: '' });
  const trigger = el('select', { id: 'rule-trigger', 'aria-label': 'Trigger' }, ...TRIGGERS.map((t) => el('option', { value: t, text: t })));
  const type = el('select', { id: 'rule-action-type', 'aria-label': 'Action' }, ...Object.keys(ACTION_FIELDS).map((t) => el('option', { value: t, text: t })));
  const conditions = el('input', { id: 'rule-conditions', placeholder: 'Conditions as JSON (optional)' });
  const fields = el('span', { id: 'rule-action-fields' });
  const inputs = new Map();
  const showFields = () => {
    inputs.clear();
    fields.replaceChildren(...ACTION_FIELDS[type.value].map((f) => {
      const input = el('input', { placeholder: f, required: '', 'data-action-field': f });
      inputs.set(f, input);
      return input;
    }));
  };
  type.addEventListener('change', showFields);
  showFields();
  const form = el('form', { id: 'rule-form', class: 'inline' }, name, trigger, type, fields, conditions, el('button', { type: 'submit', text: 'Add rule' }));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const action = { type: type.value };
    for (const [f, input] of inputs) action[f] = input.value;
    const params = { name: name.value, trigger_event: trigger.value, action };
    if (conditions.value.trim()) {
      try { params.conditions = JSON.parse(conditions.value); } catch { showError('Conditions are not valid JSON'); return; }
    }
    try { await rpc('autopilot.create', params); form.reset(); showFields(); error.textContent = ''; load(); } catch (err) { showError(errorText(err)); }
  });
  load();
  return page(el('h2', { text: 'Autopilot' }), form, error,
    el('table', { id: 'rules-table', class: 'grid' },
      el('thead', {}, el('tr', {}, ...['Rule', 'Trigger', 'Conditions', 'Action', 'State', 'Firings', ''].map((t) => el('th', { text: t })))), body),
    el('h2', { text: 'History' }),
    el('table', { id: 'history-table', class: 'grid' },
      el('thead', {}, el('tr', {}, ...['When', 'Rule', 'Result', 'Details'].map((t) => el('th', { text: t })))), history));
}
