// One agent's page: its settings groups with labels and values as a person wrote them, for its
// owners as one form that sends only what changed (tokens only when typed: they never come
// back), a prompt handed to the agent for its operators, the status switch for managers and
// removal for administrators. The gateway checks every request itself; the page only decides
// which controls to offer.
import { el, page, rpc, errorText, atLeast, navigate, accessLevels, levelAtLeast } from './core.js';
import { removeAgent, setPaused } from './agents.js';
import { evolutionPanel } from './evolution.js';
import { renderMarkdown } from './markdown.js';

// The caller's access to this agent.
const accessTo = async (id) => (await accessLevels())(id);

const ROLES = ['main', 'specialist', 'worker', 'developer', 'qa', 'planner'];

// Each group: its title and fields. `param` is the agents.update parameter, `value` reads the
// current value from agents.inspect, `kind` says how it is shown and edited.
function groups(a, served = []) {
  const m = a.model || {};
  const local = m.local || {};
  const b = a.budget || {};
  const h = a.heartbeat || {};
  const p = a.permissions || {};
  const e = a.evolution || {};
  const s = a.sticker || {};
  const t = a.channel_tokens || {};
  const flag = (param, label, value) => ({ param, label, kind: 'flag', value });
  return [
    { title: 'Identity', fields: [
      { param: 'display_name', label: 'Display name', kind: 'text', value: a.display_name },
      { param: 'role', label: 'Role', kind: 'select', options: ROLES, value: a.role },
      { param: 'status', label: 'Status', kind: 'select', options: ['active', 'paused', 'terminated'], value: a.status },
      { param: 'trigger', label: 'Trigger', kind: 'text', value: a.trigger },
      { param: 'icon', label: 'Icon', kind: 'text', value: a.icon },
      { param: 'reports_to', label: 'Reports to', kind: 'text', value: a.reports_to },
    ] },
    { title: 'Model', fields: [
      { param: 'preferred', label: 'Preferred model', kind: 'select', options: served, value: m.preferred },
      { param: 'fallback', label: 'Fallback model', kind: 'select', options: served, value: m.fallback },
      { param: 'api_mode', label: 'API mode', kind: 'select', options: ['cli', 'direct', 'auto'], value: m.api_mode },
    ] },
    { title: 'Local model', fields: [
      { param: 'local_model', label: 'Model file', kind: 'text', value: m.local ? local.model : null },
      { param: 'local_backend', label: 'Backend', kind: 'select', options: ['llama_cpp', 'openai_compat', 'mistral_rs'], value: m.local ? local.backend : null },
      { param: 'local_context_length', label: 'Context length', kind: 'count', value: m.local ? local.context_length : null },
      { param: 'local_gpu_layers', label: 'GPU layers', kind: 'whole', value: m.local ? local.gpu_layers : null },
      flag('prefer_local', 'Prefer local', m.local ? local.prefer_local : null),
      flag('use_router', 'Use router', m.local ? local.use_router : null),
    ] },
    { title: 'Budget', fields: [
      { param: 'monthly_limit_cents', label: 'Monthly limit (cents)', kind: 'count', value: b.monthly_limit_cents },
      { param: 'warn_threshold_percent', label: 'Warn at (% of the limit)', kind: 'count', max: 100, value: b.warn_threshold_percent },
      flag('hard_stop', 'Stop at the limit', b.hard_stop),
    ] },
    { title: 'Heartbeat', fields: [
      flag('heartbeat_enabled', 'Enabled', h.enabled),
      { param: 'heartbeat_interval', label: 'Interval (seconds)', kind: 'count', value: h.interval_seconds },
    ] },
    { title: 'Permissions', fields: [
      flag('can_create_agents', 'May create agents', p.can_create_agents),
      flag('can_send_cross_agent', 'May message other agents', p.can_send_cross_agent),
      flag('can_modify_own_skills', 'May change its own skills', p.can_modify_own_skills),
      flag('can_modify_own_soul', 'May change its own soul', p.can_modify_own_soul),
      flag('can_schedule_tasks', 'May schedule tasks', p.can_schedule_tasks),
    ] },
    { title: 'Evolution', fields: [
      flag('gvu_enabled', 'Soul evolution', e.gvu_enabled),
      flag('cognitive_memory', 'Cognitive memory', e.cognitive_memory),
      flag('skill_auto_activate', 'Activate new skills on their own', e.skill_auto_activate),
      flag('skill_security_scan', 'Scan new skills', e.skill_security_scan),
      { param: 'max_silence_hours', label: 'Longest silence (hours)', kind: 'number', value: e.max_silence_hours },
    ] },
    { title: 'Stickers', fields: [
      flag('sticker_enabled', 'Enabled', s.enabled),
      { param: 'sticker_probability', label: 'Probability (0 to 1)', kind: 'number', max: 1, value: s.probability },
      { param: 'sticker_intensity_threshold', label: 'Intensity threshold (0 to 1)', kind: 'number', max: 1, value: s.intensity_threshold },
      { param: 'sticker_cooldown_messages', label: 'Messages between stickers', kind: 'count', max: 100, value: s.cooldown_messages },
      { param: 'sticker_expressiveness', label: 'Expressiveness', kind: 'select', options: ['minimal', 'moderate', 'expressive'], value: s.expressiveness },
    ] },
    { title: 'Own bots', fields: [
      { param: 'telegram_bot_token', label: 'Telegram bot token', kind: 'secret', value: t.telegram_bot_token },
      { param: 'discord_bot_token', label: 'Discord bot token', kind: 'secret', value: t.discord_bot_token },
      { param: 'slack_bot_token', label: 'Slack bot token', kind: 'secret', value: t.slack_bot_token },
      { param: 'slack_app_token', label: 'Slack app token', kind: 'secret', value: t.slack_app_token },
    ] },
  ];
}

// A value as a person reads it.
function shown(field) {
  const v = field.value;
  if (field.kind === 'secret') return v ? 'set' : 'not set';
  if (v === null || v === undefined || v === '') return '—';
  if (field.kind === 'flag') return v ? 'Yes' : 'No';
  return String(v);
}

function display(group) {
  const list = el('dl', { class: 'settings' });
  for (const f of group.fields)
    list.append(el('dt', { text: f.label }), el('dd', { text: shown(f), 'data-field': f.param }));
  return el('section', { class: 'group', 'data-group': group.title }, el('h3', { text: group.title }), list);
}

// The input of one field, and how to read what it now asks for (undefined: unchanged).
function input(field, admin) {
  const id = `field-${field.param}`;
  const current = field.value;
  if (field.kind === 'flag') {
    const box = el('input', { id, type: 'checkbox', name: field.param });
    box.checked = Boolean(current);
    return { node: box, read: () => (box.checked !== Boolean(current) ? box.checked : undefined) };
  }
  if (field.kind === 'select') {
    const choices = field.options.filter((o) => o !== 'main' || admin || current === 'main');
    const select = el('select', { id, name: field.param });
    if (!choices.includes(current)) select.append(el('option', { value: '', text: current ? String(current) : '—' }));
    for (const o of choices) select.append(el('option', { value: o, text: o }));
    select.value = choices.includes(current) ? current : '';
    return { node: select, read: () => (select.value && select.value !== current ? select.value : undefined) };
  }
  if (field.kind === 'secret') {
    const box = el('input', { id, type: 'password', name: field.param, autocomplete: 'off', placeholder: current ? 'set' : 'not set' });
    return { node: box, read: () => (box.value ? box.value : undefined), clear: () => { box.value = ''; } };
  }
  const numeric = field.kind !== 'text';
  const attrs = { id, name: field.param, type: numeric ? 'number' : 'text' };
  if (field.kind === 'count') Object.assign(attrs, { min: '0', step: '1' });
  if (field.kind === 'whole') attrs.step = '1';
  if (field.kind === 'number') Object.assign(attrs, { min: '0', step: 'any' });
  if (field.max !== undefined) attrs.max = String(field.max);
  const box = el('input', attrs);
  box.value = current === null || current === undefined ? '' : String(current);
  return {
    node: box,
    read: () => {
      if (box.value === (current === null || current === undefined ? '' : String(current))) return undefined;
      if (!numeric) return box.value;
      if (box.value === '') return undefined;
      return Number(box.value);
    },
  };
}

function settingsForm(id, a, served, reload, showError) {
  const admin = atLeast('admin');
  const readers = [];
  const form = el('form', { id: 'agent-settings-form', class: 'stack' });
  for (const g of groups(a, served)) {
    const set = el('fieldset', { 'data-group': g.title }, el('legend', { text: g.title }));
    for (const f of g.fields) {
      const made = input(f, admin);
      readers.push([f.param, made]);
      set.append(el('label', { for: made.node.id, text: f.label }), made.node);
    }
    form.append(set);
  }
  const saved = el('p', { id: 'agent-settings-saved', class: 'muted', role: 'status' });
  form.append(el('button', { id: 'agent-settings-save', type: 'submit', text: 'Save settings' }), saved);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const params = { agent_id: id };
    for (const [param, made] of readers) {
      const v = made.read();
      if (v !== undefined) params[param] = v;
    }
    // Typed tokens leave the page with this request and nowhere else.
    for (const [, made] of readers) if (made.clear) made.clear();
    if (Object.keys(params).length === 1) { saved.textContent = 'Nothing changed.'; return; }
    try {
      const r = await rpc('agents.update', params);
      showError('');
      // The page is drawn again from the saved file; the confirmation is drawn with it.
      reload(r.message || 'Settings saved.');
    } catch (err) { saved.textContent = ''; showError(errorText(err)); }
  });
  return el('section', { class: 'group', id: 'agent-settings' }, el('h3', { text: 'Settings' }), form);
}

// A queued prompt's answer is looked for every few seconds while the page is open; the dispatcher
// keeps it on the bus for a day.
const ANSWER_POLL_MS = 3000;
const ANSWER_POLL_FOR_MS = 30 * 60 * 1000;

function showAnswer(result, response) {
  result.dataset.status = 'answered';
  result.replaceChildren(renderMarkdown(String(response), { path: '', openPage: null }));
}

function awaitQueuedAnswer(id, messageId, result) {
  const until = Date.now() + ANSWER_POLL_FOR_MS;
  const look = async () => {
    if (!result.isConnected) return;
    try {
      const r = await rpc('agents.delegate_answer', { agent_id: id, message_id: messageId });
      if (r.status === 'answered') { showAnswer(result, r.response); return; }
    } catch (_) { /* the next look tries again */ }
    if (Date.now() < until) setTimeout(look, ANSWER_POLL_MS);
    else result.textContent = `Queued (message ${messageId}); no answer yet. It shows here when you open this page again within a day.`;
  };
  setTimeout(look, ANSWER_POLL_MS);
}

function delegateForm(id, showError) {
  const prompt = el('textarea', { id: 'delegate-prompt', rows: '3', required: '', placeholder: 'What should the agent do?' });
  const wait = el('input', { id: 'delegate-wait', type: 'checkbox' });
  const result = el('div', { id: 'delegate-result', 'aria-live': 'polite' });
  const form = el('form', { id: 'delegate-form', class: 'stack' }, prompt,
    el('label', { for: 'delegate-wait' }, wait, el('span', { text: ' Wait for the answer' })),
    el('button', { id: 'delegate-submit', type: 'submit', text: 'Hand to the agent' }), result);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    result.textContent = wait.checked ? 'Waiting for the answer…' : '';
    try {
      // The model may take minutes; the gateway gives up after 300 s.
      const r = await rpc('agents.delegate', { agent_id: id, prompt: prompt.value, wait_for_response: wait.checked }, wait.checked ? 310_000 : 15_000);
      result.dataset.status = r.status;
      if (r.status === 'queued') {
        result.textContent = `Queued (message ${r.message_id}); the answer shows here when the agent gives it.`;
        awaitQueuedAnswer(id, r.message_id, result);
      } else {
        showAnswer(result, r.response);
      }
      prompt.value = '';
      showError('');
    } catch (err) { result.textContent = ''; showError(errorText(err)); }
  });
  return el('section', { class: 'group', id: 'agent-delegate' }, el('h3', { text: 'Hand a prompt to the agent' }), form);
}

function text(title, id, value) {
  return el('section', { class: 'group' }, el('h3', { text: title }),
    el('pre', { id, class: 'preview', text: value === null || value === undefined ? 'None' : value }));
}

export function agentDetailView(id) {
  const error = el('p', { id: 'agent-error', class: 'error', role: 'alert' });
  const showError = (t) => { error.textContent = t; };
  const body = el('div', { id: 'agent-detail' });
  const title = el('h2', { id: 'agent-title', text: id });
  const load = async (savedNotice = '') => {
    try {
      const [a, level, listed] = await Promise.all([rpc('agents.inspect', { agent_id: id }), accessTo(id),
        rpc('models.list').catch(() => ({ models: [] }))]);
      const served = (listed.models || []).map((m) => m.id);
      title.textContent = `${a.icon || ''} ${a.display_name || a.name}`.trim();
      const status = el('span', { id: 'agent-status', class: `status status-${a.status}`, text: a.status });
      const controls = el('div', { class: 'toolbar' });
      if (atLeast('manager')) {
        const paused = a.status === 'paused';
        const toggle = el('button', { id: 'agent-pause-toggle', type: 'button', text: paused ? 'Resume' : 'Pause' });
        toggle.addEventListener('click', async () => {
          try { await setPaused(id, !paused); showError(''); load(); } catch (e) { showError(errorText(e)); }
        });
        controls.append(toggle);
      }
      if (atLeast('admin')) {
        const remove = el('button', { id: 'agent-remove', type: 'button', class: 'danger', text: 'Remove' });
        remove.addEventListener('click', async () => {
          if (await removeAgent(id, showError)) navigate('/agents');
        });
        controls.append(remove);
      }
      const knows = el('div', { class: 'toolbar' },
        el('a', { id: 'agent-chat-link', class: 'button', href: `/chat?agent=${encodeURIComponent(id)}`, 'data-link': '', text: 'Chat' }),
        el('a', { id: 'agent-memory-link', class: 'button', href: `/agents/${id}/memory`, 'data-link': '', text: 'Memory' }),
        el('a', { id: 'agent-wiki-link', class: 'button', href: `/agents/${id}/wiki`, 'data-link': '', text: 'Wiki' }));
      const parts = [el('p', {}, el('span', { text: `${a.name} · ${a.role} · ` }), status), controls, knows];
      if (levelAtLeast(level, 'operator')) parts.push(delegateForm(id, showError));
      if (levelAtLeast(level, 'owner')) parts.push(settingsForm(id, a, served, load, showError));
      parts.push(...groups(a).map(display), display({ title: 'Skills', fields: [{ param: 'skills', label: 'Skills', kind: 'text', value: (a.skills || []).join(', ') }] }),
        text('Soul', 'soul-preview', a.soul_preview),
        text('Identity', 'identity-preview', a.identity_preview),
        text('Memory', 'memory-summary', a.memory_summary));
      body.replaceChildren(...parts);
      const saved = body.querySelector('#agent-settings-saved');
      if (saved && savedNotice) saved.textContent = savedNotice;
    } catch (e) { showError(errorText(e)); }
  };
  load();
  return page(el('a', { href: '/agents', 'data-link': '', text: '← Agents' }), title, error, body, evolutionPanel(id));
}
