// The installation as a whole (administrators): status and version, the doctor's checks with
// what to do about each, the configuration with every secret masked, three settings, and the
// update check with the installation of the release it found.
import { el, page, rpc, errorText } from './core.js';

const grid = (id, head, rows) => el('table', { id, class: 'grid' },
  el('thead', {}, el('tr', {}, ...head.map((h) => el('th', { text: h })))), el('tbody', {}, ...rows));

function doctorSection(showError) {
  const out = el('div', { id: 'doctor-checks' });
  const summary = el('p', { id: 'doctor-summary' });
  const run = el('button', { id: 'doctor-run', type: 'button', text: 'Run the doctor' });
  run.addEventListener('click', async () => {
    run.disabled = true;
    try {
      const r = await rpc('system.doctor_repair', {}, 60_000);
      summary.textContent = `${r.summary} (${r.passed} passed, ${r.warned} warned, ${r.failed} failed)`;
      out.replaceChildren(grid('doctor-table', ['Check', 'Result', 'Detail', 'What to do'], r.checks.map((c) => el('tr', { 'data-check': c.name },
        el('td', { text: c.name }), el('td', { class: `check-${c.status}`, text: c.status.toUpperCase() }),
        el('td', { text: c.detail }), el('td', { text: c.repair_hint || '' })))));
    } catch (e) { showError(errorText(e)); } finally { run.disabled = false; }
  });
  return el('section', { class: 'group' }, el('h3', { text: 'Health checks' }), run, summary, out);
}

function settingsForm(showError) {
  const level = el('select', { id: 'setting-log-level', 'aria-label': 'Log level' }, ...['', 'trace', 'debug', 'info', 'warn', 'error'].map((v) => el('option', { value: v, text: v || '(unchanged)' })));
  const rotation = el('select', { id: 'setting-rotation', 'aria-label': 'Account rotation' }, ...['', 'priority', 'round_robin', 'least_cost', 'failover'].map((v) => el('option', { value: v, text: v || '(unchanged)' })));
  const auto = el('select', { id: 'setting-auto-update', 'aria-label': 'Automatic updates' }, ...[['', '(unchanged)'], ['true', 'on'], ['false', 'off']].map(([v, t]) => el('option', { value: v, text: t })));
  const result = el('p', { id: 'settings-result', role: 'status' });
  const form = el('form', { id: 'system-settings', class: 'inline' },
    el('label', { text: 'Log level ' }, level), el('label', { text: 'Account rotation ' }, rotation), el('label', { text: 'Automatic updates ' }, auto),
    el('button', { type: 'submit', id: 'settings-save', text: 'Save settings' }));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const params = {};
    if (level.value) params.log_level = level.value;
    if (rotation.value) params.rotation_strategy = rotation.value;
    if (auto.value) params.auto_update = auto.value === 'true';
    try {
      await rpc('system.update_config', params);
      result.textContent = 'Saved to config.toml.';
    } catch (err) { showError(errorText(err)); }
  });
  return el('section', { class: 'group' }, el('h3', { text: 'Settings' }), form, result);
}

function updateSection(showError) {
  const info = el('p', { id: 'update-info' });
  const install = el('button', { id: 'update-install', type: 'button', text: 'Install', hidden: '' });
  const check = el('button', { id: 'update-check', type: 'button', text: 'Check for updates' });
  check.addEventListener('click', async () => {
    try {
      const r = await rpc('system.check_update', {}, 30_000);
      info.textContent = r.available ? `Version ${r.latest_version} is available (running ${r.current_version}).` : `Up to date (${r.current_version}).`;
      install.hidden = !r.available;
    } catch (e) { showError(errorText(e)); }
  });
  install.addEventListener('click', async () => {
    if (!window.confirm('Install the release found and verified by the check?')) return;
    try {
      const r = await rpc('system.apply_update', {}, 300_000);
      info.textContent = r.message;
      install.hidden = true;
    } catch (e) { showError(errorText(e)); }
  });
  return el('section', { class: 'group' }, el('h3', { text: 'Updates' }), el('div', { class: 'toolbar' }, check, install), info);
}

export function systemView() {
  const error = el('p', { id: 'system-error', class: 'error', role: 'alert' });
  const showError = (t) => { error.textContent = t; };
  const status = el('dl', { id: 'system-status', class: 'settings' });
  const config = el('pre', { id: 'system-config', class: 'preview' });
  Promise.all([rpc('system.status'), rpc('system.version')]).then(([s, v]) => {
    const rows = { Status: s.status, Version: v.current_version, 'Automatic updates': v.auto_update ? 'on' : 'off',
      Uptime: `${s.uptime_seconds} s`, Agents: s.agents, Channels: `${s.channels.connected} of ${s.channels.known} connected` };
    status.replaceChildren(...Object.entries(rows).flatMap(([k, val]) => [el('dt', { text: k }), el('dd', { text: String(val) })]));
  }).catch((e) => showError(errorText(e)));
  rpc('system.config').then((c) => { config.textContent = JSON.stringify(c.config, null, 2); }).catch((e) => showError(errorText(e)));
  return page(el('h2', { text: 'System' }), error, status, doctorSection(showError), settingsForm(showError), updateSection(showError),
    el('section', { class: 'group' }, el('h3', { text: 'Configuration (secrets masked)' }), config));
}
