// Cron tasks (administrators): every scheduled task with its last run and what that run answered,
// a form to add one, and pause, resume and remove. The scheduler takes each change at once.
import { el, page, rpc, errorText, timeText } from './core.js';

export function cronView() {
  const error = el('p', { id: 'cron-error', class: 'error', role: 'alert' });
  const body = el('tbody', { id: 'cron-body' });
  const output = el('section', { id: 'cron-output', 'aria-live': 'polite' });
  const showError = (t) => { error.textContent = t; };
  const load = async () => {
    try {
      const { tasks } = await rpc('cron.list');
      body.replaceChildren(...tasks.map((t) => {
        const toggle = el('button', { type: 'button', 'data-cron-toggle': t.name, text: t.enabled ? 'Pause' : 'Resume' });
        toggle.addEventListener('click', () => rpc(t.enabled ? 'cron.pause' : 'cron.resume', { id: t.id }).then(load).catch((e) => showError(errorText(e))));
        const remove = el('button', { type: 'button', class: 'danger', 'data-cron-remove': t.name, text: 'Remove' });
        const show = el('button', { type: 'button', 'data-cron-output': t.name, text: 'Last output' });
        show.addEventListener('click', () => rpc('cron.output', { id: t.id }).then((r) => {
          output.replaceChildren(el('h3', { text: `Last output of ${t.name}` }),
            r.output === null ? el('p', { class: 'muted', text: 'It has not run yet.' })
              : el('div', {}, el('p', { class: 'muted' }, document.createTextNode('Finished '), timeText(r.finished_at)),
                el('pre', { id: 'cron-output-text', class: 'preview', text: r.output })));
        }).catch((e) => showError(errorText(e))));
        remove.addEventListener('click', () => {
          if (window.confirm(`Remove cron task ${t.name}?`)) rpc('cron.remove', { id: t.id }).then(load).catch((e) => showError(errorText(e)));
        });
        const last = t.last_run_at
          ? [timeText(t.last_run_at), document.createTextNode(` (${t.last_status || ''})`)] : [document.createTextNode('never')];
        return el('tr', { 'data-cron-row': t.name }, el('td', { text: t.name }), el('td', { text: t.cron + (t.cron_timezone ? ` ${t.cron_timezone}` : '') }),
          el('td', { text: t.agent_id }), el('td', { text: t.task }), el('td', { 'data-cron-enabled': t.name, text: t.enabled ? 'on' : 'paused' }),
          el('td', {}, ...last, document.createTextNode(`, ${t.run_count} runs`),
            ...(t.last_error ? [el('div', { class: 'error', 'data-cron-error': t.name, text: t.last_error })] : [])), el('td', { class: 'actions' }, show, toggle, remove));
      }));
    } catch (e) { showError(errorText(e)); }
  };
  const name = el('input', { id: 'cron-name', placeholder: 'Name', required: '' });
  const expr = el('input', { id: 'cron-expr', placeholder: 'Cron, e.g. 0 9 * * *', required: '' });
  // Only an agent that exists can be picked; the gateway refuses any other name too.
  const agent = el('select', { id: 'cron-agent', 'aria-label': 'Agent', required: '' });
  rpc('agents.list').then(({ agents }) => {
    agent.replaceChildren(...agents.map((a) => el('option', { value: a.name, text: a.display_name && a.display_name !== a.name ? `${a.display_name} (${a.name})` : a.name })));
    const main = agents.find((a) => a.role === 'main');
    if (main) agent.value = main.name;
  }).catch((e) => showError(errorText(e)));
  const task = el('input', { id: 'cron-task', placeholder: 'Instruction for the agent' });
  const zone = el('input', { id: 'cron-zone', placeholder: 'Time zone (optional)' });
  const form = el('form', { id: 'cron-form', class: 'inline' }, name, expr, agent, task, zone, el('button', { type: 'submit', text: 'Add' }));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const params = { name: name.value, cron: expr.value, agent_id: agent.value };
    if (task.value) params.task = task.value;
    if (zone.value) params.cron_timezone = zone.value;
    try { await rpc('cron.add', params); name.value = ''; expr.value = ''; task.value = ''; zone.value = ''; error.textContent = ''; load(); } catch (err) { showError(errorText(err)); }
  });
  load();
  return page(el('h2', { text: 'Cron tasks' }), form, error,
    el('table', { id: 'cron-table', class: 'grid' },
      el('thead', {}, el('tr', {}, ...['Name', 'Schedule', 'Agent', 'Task', 'State', 'Last run', ''].map((t) => el('th', { text: t })))), body),
    output);
}
