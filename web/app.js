// The dashboard shell: sign-in, token refresh, the dashboard WebSocket with its connect
// handshake, and the live log view. Client routes: /login, /settings, / for the log view, and a
// "not found" view for any other path.

const root = document.getElementById('root');
const MAX_LOG_LINES = 500;
const REFRESH_MARGIN_MS = 60_000;
// Browsers keep a timer's delay in 32 bits and run a longer one at once; a token that lasts
// longer than this (about 24 days) is renewed when it comes round, early but harmlessly.
const MAX_TIMER_MS = 2 ** 31 - 1;

// The session outlives a reload and is shared by the tabs of this browser: each tab signing in
// on its own would spend sign-in attempts. Only tokens and the user's public profile are kept,
// never the password.
const session = {
  get access() { return localStorage.getItem('access_token'); },
  get refresh() { return localStorage.getItem('refresh_token'); },
  get user() { const u = localStorage.getItem('user'); return u ? JSON.parse(u) : null; },
  store(access, refresh, user) {
    localStorage.setItem('access_token', access);
    if (refresh) localStorage.setItem('refresh_token', refresh);
    if (user) localStorage.setItem('user', JSON.stringify(user));
  },
  clear() { for (const k of ['access_token', 'refresh_token', 'user']) localStorage.removeItem(k); },
};

// Shown once on the sign-in view, for example why the user was sent there.
let loginNotice = '';
// Seconds since the epoch at which a JWT expires, read from its payload.
function expiry(token) {
  try {
    const part = token.split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
    return JSON.parse(atob(part)).exp || 0;
  } catch { return 0; }
}

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'text') node.textContent = v;
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c);
  return node;
}

let refreshTimer = null;
function scheduleRefresh() {
  clearTimeout(refreshTimer);
  const token = session.access;
  if (!token || !session.refresh) return;
  const wait = Math.min(Math.max(expiry(token) * 1000 - Date.now() - REFRESH_MARGIN_MS, 1000), MAX_TIMER_MS);
  refreshTimer = setTimeout(refreshNow, wait);
}

// Gets a new access token with the refresh token: true when it did, false when the session is
// over (signed out with a notice), null when the gateway could not be reached (tried again).
async function refreshNow() {
  clearTimeout(refreshTimer);
  if (!session.refresh) return false;
  const res = await fetch('/api/refresh', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ refresh_token: session.refresh }),
  }).catch(() => null);
  if (res && res.ok) {
    const body = await res.json();
    session.store(body.access_token);
    scheduleRefresh();
    return true;
  }
  if (res && res.status === 401) {
    signOut('Your session has expired. Please sign in again.');
    return false;
  }
  refreshTimer = setTimeout(refreshNow, 10_000);
  return null;
}

function signOut(notice = '') {
  clearTimeout(refreshTimer);
  socket.stop();
  session.clear();
  loginNotice = notice;
  navigate('/login');
}

// One socket per tab, reconnecting while signed in.
const socket = {
  ws: null,
  state: 'disconnected',
  nextId: 1,
  listeners: new Set(),
  retry: null,
  refused: 0,
  setState(s) { this.state = s; for (const f of this.listeners) f({ kind: 'state', state: s }); },
  start() {
    if (this.ws || !session.access) return;
    clearTimeout(this.retry);
    this.setState('connecting');
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(`${scheme}//${location.host}/ws`);
    this.ws = ws;
    ws.addEventListener('open', () => this.send('connect', { jwt: session.access }));
    ws.addEventListener('message', (e) => this.receive(JSON.parse(e.data)));
    ws.addEventListener('close', () => {
      this.ws = null;
      this.setState('disconnected');
      if (session.access) this.retry = setTimeout(() => this.start(), 2000);
    });
  },
  stop() { clearTimeout(this.retry); const ws = this.ws; this.ws = null; if (ws) ws.close(); },
  send(method, params) {
    const id = String(this.nextId++);
    this.ws.send(JSON.stringify({ type: 'req', id, method, params }));
    return id;
  },
  receive(frame) {
    if (frame.type === 'res' && this.state === 'connecting') {
      if (frame.ok) {
        this.refused = 0;
        this.setState('connected');
        this.send('logs.subscribe', { filter: '*' });
      } else {
        for (const f of this.listeners) f({ kind: 'error', message: String(frame.error) });
        // A refused token (run out while the tab slept, or signed with a key the gateway no
        // longer has) is renewed once before the next attempt; a session that cannot be renewed
        // ends at the sign-in view.
        this.refused += 1;
        if (this.refused === 1) refreshNow();
      }
      return;
    }
    for (const f of this.listeners) f({ kind: 'frame', frame });
  },
};

// Each render starts a new view; listeners of an older one remove themselves.
let viewGeneration = 0;
function listen(onEvent) {
  const generation = viewGeneration;
  const listener = (ev) => {
    if (generation !== viewGeneration) { socket.listeners.delete(listener); return; }
    onEvent(ev);
  };
  socket.listeners.add(listener);
}

function header() {
  const state = el('span', { id: 'conn-state', class: 'state', 'data-state': socket.state, text: socket.state });
  const nav = el('nav', {}, el('a', { href: '/', 'data-link': '', text: 'Logs' }), el('a', { href: '/settings', 'data-link': '', text: 'Settings' }));
  return { node: el('header', {}, el('h1', { text: 'Vellomar' }), state, nav), state };
}

function loginView() {
  const error = el('p', { id: 'login-error', class: 'error' });
  const form = el('form', { id: 'login-form', class: 'login' },
    el('h1', { text: 'Sign in' }),
    el('input', { id: 'email', type: 'email', name: 'email', placeholder: 'E-mail', autocomplete: 'username', required: '' }),
    el('input', { id: 'password', type: 'password', name: 'password', placeholder: 'Password', autocomplete: 'current-password', required: '' }),
    el('button', { id: 'login-submit', type: 'submit', text: 'Sign in' }),
    error);
  if (loginNotice) {
    form.insertBefore(el('p', { id: 'login-notice', class: 'notice', text: loginNotice }), form.children[1]);
    loginNotice = '';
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
  return form;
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
      el('span', { class: 'muted', text: `${entry.timestamp || ''} ${entry.target || ''} ` }),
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

function showState(node, state) {
  node.dataset.state = state;
  node.textContent = state;
}

function settingsView() {
  const h = header();
  const user = session.user || {};
  const exp = expiry(session.access || '');
  const out = el('button', { id: 'sign-out', type: 'button', text: 'Sign out' });
  out.addEventListener('click', () => signOut());
  listen((ev) => { if (ev.kind === 'state') showState(h.state, ev.state); });
  socket.start();
  return el('div', {}, h.node, el('main', {},
    el('h2', { text: 'Settings' }),
    el('dl', { class: 'settings' },
      el('dt', { text: 'Signed in as' }), el('dd', { id: 'settings-email', text: user.email || '' }),
      el('dt', { text: 'Role' }), el('dd', { text: user.role || '' }),
      el('dt', { text: 'Access token expires' }), el('dd', { text: exp ? new Date(exp * 1000).toLocaleString() : '' })),
    out));
}

const VIEWS = { '/': logsView, '/login': loginView, '/settings': settingsView };

function render() {
  viewGeneration += 1;
  let path = location.pathname;
  if (!session.access && path !== '/login') { history.replaceState(null, '', '/login'); path = '/login'; }
  if (session.access && path === '/login') { history.replaceState(null, '', '/'); path = '/'; }
  root.replaceChildren((VIEWS[path] || notFoundView)());
}

function navigate(path) {
  history.pushState(null, '', path);
  render();
}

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
  if (!session.refresh) { clearTimeout(refreshTimer); socket.stop(); render(); }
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
