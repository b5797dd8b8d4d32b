// The agent list: the agents the user may see, with role, status, model and budget. Managers
// pause and resume, administrators create and remove; others only open an agent's page.
import { el, page, rpc, errorText, atLeast } from './core.js';

function cents(n) { return `$${(Number(n || 0) / 100).toFixed(2)}`; }

// Asks before an agent goes to the trash; true when it went.
export async function removeAgent(id, onError) {
  if (!window.confirm(`Move agent ${id} to the trash?`)) return false;
  try {
    await rpc('agents.remove', { agent_id: id });
    return true;
  } catch (e) {
    onError(errorText(e));
    return false;
  }
}

export async function setPaused(id, paused) {
  return rpc(paused ? 'agents.pause' : 'agents.resume', { agent_id: id });
}

function agentRow(agent, reload, showError) {
  const status = el('td', { class: `status status-${agent.status}`, 'data-agent-status': agent.name, text: agent.status });
  const actions = el('td', { class: 'actions' },
    el('a', { href: `/chat?agent=${encodeURIComponent(agent.name)}`, 'data-link': '', class: 'button chat-link', 'data-agent': agent.name, text: 'Chat' }));
  if (atLeast('manager')) {
    const paused = agent.status === 'paused';
    const toggle = el('button', { type: 'button', class: 'pause-toggle', 'data-agent': agent.name, text: paused ? 'Resume' : 'Pause' });
    toggle.addEventListener('click', async () => {
      try { await setPaused(agent.name, !paused); reload(); } catch (e) { showError(errorText(e)); }
    });
    actions.append(toggle);
  }
  if (atLeast('admin')) {
    const remove = el('button', { type: 'button', class: 'remove danger', 'data-agent': agent.name, text: 'Remove' });
    remove.addEventListener('click', async () => { if (await removeAgent(agent.name, showError)) reload(); });
    actions.append(remove);
  }
  const budget = agent.budget || {};
  return el('tr', { 'data-agent-row': agent.name },
    el('td', {}, el('a', { href: `/agents/${agent.name}`, 'data-link': '', class: 'agent-link', text: `${agent.icon || ''} ${agent.display_name || agent.name}`.trim() }),
      el('div', { class: 'muted', text: agent.name })),
    el('td', { text: agent.role }),
    status,
    el('td', { text: (agent.model || {}).preferred || '' }),
    el('td', { text: `${cents(budget.spent_cents)} / ${cents(budget.monthly_limit_cents)}` }),
    actions);
}

export function agentsView() {
  const error = el('p', { id: 'agents-error', class: 'error', role: 'alert' });
  const body = el('tbody', { id: 'agents-body' });
  const empty = el('p', { id: 'agents-empty', class: 'muted', hidden: '' });
  const showError = (text) => { error.textContent = text; };
  const load = async () => {
    try {
      const { agents } = await rpc('agents.list');
      agents.sort((a, b) => a.name.localeCompare(b.name));
      body.replaceChildren(...agents.map((a) => agentRow(a, load, showError)));
      empty.textContent = agents.length ? '' : 'No agents to show.';
      empty.hidden = agents.length > 0;
    } catch (e) { showError(errorText(e)); }
  };
  const tools = el('div', { class: 'toolbar' });
  if (atLeast('admin')) {
    const create = el('a', { id: 'agent-create-link', href: '/agents/new', 'data-link': '', class: 'button', text: 'New agent' });
    tools.append(create);
  }
  load();
  return page(
    el('h2', { text: 'Agents' }), tools, error,
    el('table', { id: 'agents-table', class: 'grid' },
      el('thead', {}, el('tr', {}, ...['Agent', 'Role', 'Status', 'Model', 'Budget (spent / limit)', ''].map((t) => el('th', { text: t })))),
      body),
    empty);
}


