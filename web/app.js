// The dashboard shell: sign-in, the live log view, settings (with the password change) and the
// client routes; each other page is a module of its own. Routes: /login, / (live log),
// /settings, /chat, /agents, /agents/new, /agents/<id> (with /memory and /wiki), /users, /accounts, /models, /channels, /mcp, /mcp/oauth, /wiki/trust,
// /shared-wiki, /skills, /cron, /tasks, /autopilot, /system, /security, /usage, /redaction, /odoo,
// /partner, and a "not found" view for any other
// path.
import {
  el, session, expiry, socket, listen, header, showState, page, rpc, errorText, navigate, signOut,
  scheduleRefresh, stopRefresh, refreshNow, notice, view, timeText, PAGE_ROLES, mayOpen,
} from './core.js';

const root = document.getElementById('root');
const MAX_LOG_LINES = 500;

function loginView() {
  const error = el('p', { id: 'login-error', class: 'error' });
  const form = el('form', { id: 'login-form', class: 'login' },
    el('h1', { text: 'Sign in' }),
    el('input', { id: 'email', type: 'email', name: 'email', placeholder: 'E-mail', autocomplete: 'username', required: '' }),
    el('input', { id: 'password', type: 'password', name: 'password', placeholder: 'Password', autocomplete: 'current-password', required: '' }),
    el('button', { id: 'login-submit', type: 'submit', text: 'Sign in' }),
    error);
  if (notice.login) {
    form.insertBefore(el('p', { id: 'login-notice', class: 'notice', text: notice.login }), form.children[1]);
    notice.login = '';
  }
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    error.textContent = '';
    const res = await fetch('/api/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: form.email.value, password: form.password.value }),
    }).catch(() => null);
    const body = res ? await res.json().catch(() => ({})) : {};
    if (!res || !res.ok) { error.textContent = body.error || 'The gateway could not be reached.'; return; }
    session.store(body.access_token, body.refresh_token, body.user);
    scheduleRefresh();
    navigate('/');
  });
  return el('main', {}, form);
}

function logsView() {
  const h = header();
  const list = el('ul', { id: 'log-list' });
  const note = el('p', { id: 'conn-error', class: 'error' });
  let level = 'warn';
  const shown = el('p', { id: 'log-level', class: 'muted' });
  const empty = el('p', { id: 'log-empty', class: 'muted' });
  const describe = () => {
    shown.textContent = `Showing entries at ${level} level and above (the gateway's log level).`;
    empty.textContent = list.children.length ? '' : `Nothing at ${level} level or above yet.`;
    empty.hidden = list.children.length > 0;
  };
  const add = (entry) => {
    const lvl = String(entry.level || 'info');
    list.append(el('li', { class: 'log-entry' },
      el('span', { class: `level level-${lvl}`, text: lvl }),
      el('span', { class: 'muted' }, timeText(entry.timestamp), document.createTextNode(` ${entry.target || ''} `)),
      el('span', { class: 'message', text: String(entry.message ?? entry) })));
    while (list.children.length > MAX_LOG_LINES) list.firstChild.remove();
    describe();
  };
  listen((ev) => {
    if (ev.kind === 'state') {
      showState(h.state, ev.state);
      // A problem reported while reconnecting is over once the socket is back.
      if (ev.state === 'connected') note.textContent = '';
    } else if (ev.kind === 'error') {
      note.textContent = ev.message;
      note.dataset.last = ev.message;  // kept after the line clears, for whoever looks into it
    }
    else if (ev.frame.type === 'res' && ev.frame.ok && ev.frame.payload && ev.frame.payload.subscribed && ev.frame.payload.level) {
      level = String(ev.frame.payload.level).toLowerCase();
      describe();
    } else if (ev.frame.type === 'event' && ev.frame.event === 'logs.entry') add(ev.frame.payload);
  });
  describe();
  socket.start();
  return el('div', {}, h.node, el('main', {}, el('h2', { text: 'Live log' }), shown, note, empty, list));
}

function notFoundView() {
  const h = header();
  listen((ev) => { if (ev.kind === 'state') showState(h.state, ev.state); });
  socket.start();
  return el('div', {}, h.node, el('main', { id: 'not-found' },
    el('h2', { text: 'Page not found' }),
    el('p', { text: `There is no page at ${location.pathname}.` }),
    el('a', { id: 'not-found-home', href: '/', 'data-link': '', text: 'Go to the live log' })));
}

// A page of a role above the user's, opened by its address: whose it is, and no forms.
function notYoursView(path) {
  const whose = PAGE_ROLES[path] === 'admin' ? 'administrators' : 'managers and administrators';
  return page(el('h2', { text: 'Not available' }),
    el('p', { id: 'page-not-yours', class: 'notice', text: `This page is for ${whose}. Ask an administrator if you need what it does.` }),
    el('a', { href: '/agents', 'data-link': '', text: 'Go to your agents' }));
}

function passwordForm() {
  const result = el('p', { id: 'password-result', role: 'status' });
  const current = el('input', { id: 'current-password', type: 'password', placeholder: 'Current password', autocomplete: 'current-password', required: '' });
  const next = el('input', { id: 'new-password', type: 'password', placeholder: 'New password (at least 8 characters)', autocomplete: 'new-password', minlength: '8', required: '' });
  const confirm = el('input', { id: 'confirm-password', type: 'password', placeholder: 'New password again', autocomplete: 'new-password', required: '' });
  const form = el('form', { id: 'password-form', class: 'stack' },
    el('h3', { text: 'Change password' }), current, next, confirm,
    el('button', { id: 'password-submit', type: 'submit', text: 'Change password' }),
    result);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    result.className = '';
    if (next.value !== confirm.value) {
      result.className = 'error';
      result.textContent = 'The two new passwords differ.';
      return;
    }
    try {
      const changed = await rpc('users.update', { password: next.value, current_password: current.value });
      // The change ends every other session of this user; this one goes on with the tokens the
      // gateway issued after it (the tabs of this browser share them).
      if (changed && changed.refresh_token) {
        session.store(changed.access_token, changed.refresh_token);
        scheduleRefresh();
      }
      form.reset();
      result.textContent = 'Password changed.';
    } catch (err) {
      result.className = 'error';
      result.textContent = errorText(err);
    }
  });
  return form;
}

function settingsView() {
  const user = session.user || {};
  const exp = expiry(session.access || '');
  const out = el('button', { id: 'sign-out', type: 'button', text: 'Sign out' });
  out.addEventListener('click', () => signOut());
  return page(
    el('h2', { text: 'Settings' }),
    el('dl', { class: 'settings' },
      el('dt', { text: 'Signed in as' }), el('dd', { id: 'settings-email', text: user.email || '' }),
      el('dt', { text: 'Role' }), el('dd', { text: user.role || '' }),
      el('dt', { text: 'Access token expires' }), el('dd', { text: exp ? new Date(exp * 1000).toLocaleString() : '' })),
    out,
    passwordForm());
}

// Each page's module is fetched when its page is first opened, so the first page waits for its
// own module only. The import names stay literal: the build gives each module a hashed name.
const lazy = (load, name) => (...args) => load().then((m) => m[name](...args));
const VIEWS = {
  '/': logsView,
  '/login': loginView,
  '/settings': settingsView,
  '/chat': lazy(() => import('./chat.js'), 'chatView'),
  '/agents': lazy(() => import('./agents.js'), 'agentsView'),
  '/agents/new': lazy(() => import('./agent_new.js'), 'agentNewView'),
  '/users': lazy(() => import('./users.js'), 'usersView'),
  '/wiki/trust': lazy(() => import('./knowledge.js'), 'trustView'),
  '/shared-wiki': lazy(() => import('./knowledge.js'), 'sharedWikiView'),
  '/accounts': lazy(() => import('./accounts.js'), 'accountsView'),
  '/models': lazy(() => import('./models.js'), 'modelsView'),
  '/channels': lazy(() => import('./channels.js'), 'channelsView'),
  '/mcp': lazy(() => import('./mcp.js'), 'mcpView'),
  '/mcp/oauth': lazy(() => import('./mcp_oauth.js'), 'mcpOAuthView'),
  '/skills': lazy(() => import('./skills.js'), 'skillsView'),
  '/cron': lazy(() => import('./cron.js'), 'cronView'),
  '/tasks': lazy(() => import('./tasks.js'), 'tasksView'),
  '/autopilot': lazy(() => import('./autopilot.js'), 'autopilotView'),
  '/system': lazy(() => import('./system.js'), 'systemView'),
  '/security': lazy(() => import('./security.js'), 'securityView'),
  '/usage': lazy(() => import('./usage.js'), 'usageView'),
  '/redaction': lazy(() => import('./redaction.js'), 'redactionView'),
  '/odoo': lazy(() => import('./odoo.js'), 'odooView'),
  '/partner': lazy(() => import('./partner.js'), 'partnerView'),
};
const AGENT_PAGE = /^\/agents\/([a-z0-9-]{1,64})$/;
const AGENT_SUBPAGES = { memory: lazy(() => import('./knowledge.js'), 'memoryView'), wiki: lazy(() => import('./knowledge.js'), 'wikiView') };
const AGENT_SUBPAGE = /^\/agents\/([a-z0-9-]{1,64})\/(memory|wiki)$/;
const agentDetailView = lazy(() => import('./agent_detail.js'), 'agentDetailView');

function viewFor(path) {
  if (!mayOpen(path)) return notYoursView(path);
  if (VIEWS[path]) return VIEWS[path]();
  const agent = AGENT_PAGE.exec(path);
  if (agent) return agentDetailView(agent[1]);
  const sub = AGENT_SUBPAGE.exec(path);
  if (sub) return AGENT_SUBPAGES[sub[2]](sub[1]);
  return notFoundView();
}

function render() {
  view.generation += 1;
  let path = location.pathname;
  if (!session.access && path !== '/login') { history.replaceState(null, '', '/login'); path = '/login'; }
  if (session.access && path === '/login') { history.replaceState(null, '', '/'); path = '/'; }
  const generation = view.generation;
  // The dashboard's socket opens while the page's module is on its way, not after it.
  if (session.access && path !== '/login') socket.start();
  const shown = viewFor(path);
  if (!(shown instanceof Promise)) { root.replaceChildren(shown); return; }
  // A page whose module is still on its way: a later navigation wins over it.
  shown.then((node) => { if (generation === view.generation) root.replaceChildren(node); })
    .catch((e) => {
      if (generation !== view.generation) return;
      root.replaceChildren(page(el('p', { id: 'page-error', class: 'error', role: 'alert', text: `This page could not be loaded: ${errorText(e)}` })));
    });
}

window.addEventListener('vellomar:navigate', render);

document.addEventListener('click', (e) => {
  const a = e.target.closest('a[data-link]');
  if (!a) return;
  e.preventDefault();
  navigate(a.getAttribute('href'));
});
window.addEventListener('popstate', render);

// Another tab signed in or out: follow it.
window.addEventListener('storage', (e) => {
  if (e.key !== 'refresh_token' && e.key !== null) return;
  if (!session.refresh) { stopRefresh(); socket.stop(); render(); }
  else if (location.pathname === '/login') { scheduleRefresh(); navigate('/'); }
});

// A reload or a new tab finds the session kept; an access token that has run out is renewed
// first, and a session that cannot be renewed ends at the sign-in view, saying why.
async function boot() {
  if (session.refresh && expiry(session.access || '') * 1000 <= Date.now() + 5_000) {
    if (await refreshNow() === false) return;
  }
  scheduleRefresh();
  render();
}
boot();
