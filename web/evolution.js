// The agent page's evolution panel (managers): whether the agent's soul evolves, the version
// under observation and the version history, with the agent's heartbeat and a run started now.
import { el, rpc, errorText, atLeast, timeText } from './core.js';

export function evolutionPanel(id) {
  const section = el('section', { id: 'evolution-panel', class: 'group' });
  if (!atLeast('manager')) return section;
  const error = el('p', { id: 'evolution-error', class: 'error', role: 'alert' });
  const state = el('p', { id: 'evolution-state' });
  const body = el('tbody', { id: 'evolution-history' });
  const beat = el('p', { id: 'heartbeat-state' });
  const run = el('button', { id: 'heartbeat-run', type: 'button', text: 'Run heartbeat now' });
  run.addEventListener('click', () => rpc('heartbeat.trigger', { agent_id: id })
    .then(() => { beat.textContent = 'Heartbeat started.'; }).catch((e) => { error.textContent = errorText(e); }));
  rpc('evolution.status').then((s) => {
    const mine = s.agents.find((a) => a.agent_id === id);
    if (!mine) return;
    state.textContent = `${mine.gvu_enabled ? 'Evolves' : 'Does not evolve'}; ` +
      (mine.observing ? `version ${mine.observing.version_id} under observation until ${mine.observing.observation_end}.` : 'no version under observation.');
  }).catch((e) => { error.textContent = errorText(e); });
  rpc('evolution.history', { agent_id: id, limit: 20 }).then((h) => {
    body.replaceChildren(...h.versions.map((v) => el('tr', { 'data-version': v.version_id },
      el('td', {}, timeText(v.applied_at)), el('td', { text: v.status }), el('td', { text: v.soul_summary }),
      el('td', { text: v.post_metrics ? `${(v.post_metrics.positive_feedback_ratio * 100).toFixed(0)}% positive` : '—' }))));
  }).catch((e) => { error.textContent = errorText(e); });
  rpc('heartbeat.status').then((s) => {
    const agents = Array.isArray(s) ? s : (s.agents || []);
    const mine = agents.find((a) => a.agent_id === id || a.name === id);
    beat.textContent = mine ? `Heartbeat: ${mine.enabled === false ? 'off' : 'on'}${mine.last_run ? `, last run ${mine.last_run}` : ''}.` : 'No heartbeat for this agent.';
  }).catch((e) => { beat.textContent = errorText(e); });
  section.append(el('h3', { text: 'Soul evolution' }), error, state,
    el('table', { class: 'grid' }, el('thead', {}, el('tr', {}, ...['Applied', 'Status', 'Summary', 'After'].map((t) => el('th', { text: t })))), body),
    el('div', { class: 'toolbar' }, run), beat);
  return section;
}
