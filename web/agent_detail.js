// One agent's page: its persona previews and every settings group, read-only, with the status
// switch for managers and removal for administrators.
import { el, page, rpc, errorText, atLeast, navigate } from './core.js';
import { removeAgent, setPaused } from './agents.js';
import { evolutionPanel } from './evolution.js';

function show(value) {
  if (value === null || value === undefined) return '—';
  if (Array.isArray(value)) return value.join(', ') || '—';
  if (typeof value === 'object') return Object.entries(value).map(([k, v]) => `${k}: ${show(v)}`).join('; ');
  return String(value);
}

function group(title, values) {
  const list = el('dl', { class: 'settings' });
  for (const [k, v] of Object.entries(values || {})) list.append(el('dt', { text: k }), el('dd', { text: show(v) }));
  return el('section', { class: 'group', 'data-group': title }, el('h3', { text: title }), list);
}

function text(title, id, value) {
  return el('section', { class: 'group' }, el('h3', { text: title }),
    el('pre', { id, class: 'preview', text: value === null || value === undefined ? 'None' : value }));
}

export function agentDetailView(id) {
  const error = el('p', { id: 'agent-error', class: 'error', role: 'alert' });
  const body = el('div', { id: 'agent-detail' });
  const title = el('h2', { id: 'agent-title', text: id });
  const load = async () => {
    try {
      const a = await rpc('agents.inspect', { agent_id: id });
      title.textContent = `${a.icon || ''} ${a.display_name || a.name}`.trim();
      const status = el('span', { id: 'agent-status', class: `status status-${a.status}`, text: a.status });
      const controls = el('div', { class: 'toolbar' });
      if (atLeast('manager')) {
        const paused = a.status === 'paused';
        const toggle = el('button', { id: 'agent-pause-toggle', type: 'button', text: paused ? 'Resume' : 'Pause' });
        toggle.addEventListener('click', async () => {
          try { await setPaused(id, !paused); load(); } catch (e) { error.textContent = errorText(e); }
        });
        controls.append(toggle);
      }
      if (atLeast('admin')) {
        const remove = el('button', { id: 'agent-remove', type: 'button', class: 'danger', text: 'Remove' });
        remove.addEventListener('click', async () => {
          if (await removeAgent(id, (t) => { error.textContent = t; })) navigate('/agents');
        });
        controls.append(remove);
      }
      const knows = el('div', { class: 'toolbar' },
        el('a', { id: 'agent-chat-link', class: 'button', href: `/chat?agent=${encodeURIComponent(id)}`, 'data-link': '', text: 'Chat' }),
        el('a', { id: 'agent-memory-link', class: 'button', href: `/agents/${id}/memory`, 'data-link': '', text: 'Memory' }),
        el('a', { id: 'agent-wiki-link', class: 'button', href: `/agents/${id}/wiki`, 'data-link': '', text: 'Wiki' }));
      body.replaceChildren(
        el('p', {}, el('span', { text: `${a.name} · ${a.role} · ` }), status),
        controls,
        knows,
        group('agent', { name: a.name, display_name: a.display_name, role: a.role, status: a.status, trigger: a.trigger, icon: a.icon, reports_to: a.reports_to }),
        group('model', a.model), group('budget', a.budget), group('heartbeat', a.heartbeat),
        group('permissions', a.permissions), group('evolution', a.evolution), group('sticker', a.sticker),
        group('skills', { skills: a.skills }),
        text('Soul', 'soul-preview', a.soul_preview),
        text('Identity', 'identity-preview', a.identity_preview),
        text('Memory', 'memory-summary', a.memory_summary));
    } catch (e) { error.textContent = errorText(e); }
  };
  load();
  return page(el('a', { href: '/agents', 'data-link': '', text: '← Agents' }), title, error, body, evolutionPanel(id));
}
