// The task board: every task by status, kept current by the gateway's "task.*" events, with the
// activity feed beside it ("activity.new"). Anyone sees the board; giving an agent work, moving a
// card or removing it needs operator access to the agent, which the gateway checks: the page
// offers those controls only for the agents the user may operate.
import { el, page, rpc, errorText, listen, timeText, accessLevels, levelAtLeast } from './core.js';

const COLUMNS = ['todo', 'in_progress', 'blocked', 'done'];
const FEED_SIZE = 50;

export function tasksView() {
  const error = el('p', { id: 'tasks-error', class: 'error', role: 'alert' });
  const showError = (t) => { error.textContent = t; };
  const tasks = new Map();
  const columns = new Map(COLUMNS.concat(['other']).map((s) => [s, el('ul', { class: 'cards', 'data-column': s })]));
  const board = el('div', { id: 'task-board', class: 'board' },
    ...[...columns].map(([s, list]) => el('section', { 'data-status': s }, el('h3', { text: s.replace('_', ' ') }), list)));
  const feed = el('ul', { id: 'activity-feed' });
  let levelOf = () => 'viewer';  // until the user's access is known
  const mayOperate = (agent) => levelAtLeast(levelOf(agent), 'operator');

  const card = (t) => {
    const head = [el('strong', { 'data-task-title': t.id, text: t.title }),
      el('div', { class: 'muted', text: `${t.assigned_to} · ${t.priority}${t.tags.length ? ` · ${t.tags.join(', ')}` : ''}` }),
      ...(t.description ? [el('p', { text: t.description })] : []),
      ...(t.blocked_reason ? [el('p', { class: 'error', text: t.blocked_reason })] : [])];
    if (!mayOperate(t.assigned_to)) return el('li', { class: 'card', 'data-task': t.id }, ...head);
    const status = el('select', { 'data-task-status': t.id, 'aria-label': `Status of ${t.title || t.id}` },
      ...[...new Set(COLUMNS.concat([t.status]))].map((s) => el('option', { value: s, text: s })));
    status.value = t.status;
    status.addEventListener('change', () => rpc('tasks.update', { task_id: t.id, status: status.value }).catch((e) => { showError(errorText(e)); draw(); }));
    const remove = el('button', { type: 'button', class: 'danger', 'data-task-remove': t.id, text: 'Remove' });
    remove.addEventListener('click', () => rpc('tasks.remove', { task_id: t.id }).catch((e) => showError(errorText(e))));
    return el('li', { class: 'card', 'data-task': t.id }, ...head, el('div', { class: 'actions' }, status, remove));
  };
  const draw = () => {
    for (const list of columns.values()) list.replaceChildren();
    const sorted = [...tasks.values()].sort((a, b) => b.updated_at.localeCompare(a.updated_at));
    for (const t of sorted) (columns.get(t.status) || columns.get('other')).append(card(t));
  };
  const feedItem = (a) => el('li', { 'data-activity': a.id },
    el('span', { class: 'muted' }, timeText(a.timestamp), document.createTextNode(' ')), el('strong', { text: a.type }), el('span', { text: ` ${a.agent_id}: ${a.summary}` }));

  const load = async () => {
    try {
      const [{ tasks: list }, { events }] = await Promise.all([rpc('tasks.list'), rpc('activity.list', { limit: FEED_SIZE })]);
      tasks.clear();
      for (const t of list) tasks.set(t.id, t);
      draw();
      feed.replaceChildren(...events.map(feedItem));
    } catch (e) { showError(errorText(e)); }
  };
  listen((ev) => {
    if (ev.kind === 'state' && ev.state === 'connected') { load(); return; }
    if (ev.kind !== 'frame' || ev.frame.type !== 'event') return;
    const { event, payload } = ev.frame;
    if (event === 'task.created' || event === 'task.updated') { tasks.set(payload.id, payload); draw(); }
    else if (event === 'task.removed') { tasks.delete(payload.task_id); draw(); }
    else if (event === 'activity.new') {
      feed.prepend(feedItem(payload));
      while (feed.children.length > FEED_SIZE) feed.lastChild.remove();
    }
  });

  const title = el('input', { id: 'task-title', placeholder: 'Title', required: '' });
  const assignee = el('select', { id: 'task-assignee', required: '', 'aria-label': 'Assignee' });
  const priority = el('select', { id: 'task-priority', 'aria-label': 'Priority' }, ...['medium', 'high', 'critical', 'low'].map((p) => el('option', { value: p, text: p })));
  const description = el('input', { id: 'task-description', placeholder: 'Description' });
  const form = el('form', { id: 'task-form', class: 'inline', hidden: '' }, title, assignee, priority, description, el('button', { type: 'submit', text: 'Add task' }));
  const formNote = el('p', { id: 'task-form-note', class: 'muted', hidden: '', text: 'Giving an agent work needs operator access to it, which your account has for none.' });
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    try {
      await rpc('tasks.create', { title: title.value, assigned_to: assignee.value, priority: priority.value, description: description.value });
      title.value = '';
      description.value = '';
      error.textContent = '';
    } catch (err) { showError(errorText(err)); }
  });
  Promise.all([rpc('agents.list'), accessLevels()]).then(([{ agents }, level]) => {
    levelOf = level;
    const mine = agents.map((a) => a.name).filter(mayOperate).sort();
    assignee.replaceChildren(...mine.map((n) => el('option', { value: n, text: n })));
    form.hidden = !mine.length;
    formNote.hidden = mine.length > 0;
    draw();
  }).catch((e) => showError(errorText(e)));
  load();
  return page(el('h2', { text: 'Tasks' }), form, formNote, error, board, el('h2', { text: 'Activity' }), feed);
}
