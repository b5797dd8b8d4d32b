// The dashboard shell: sign-in, token refresh, the dashboard WebSocket with its connect
// handshake, and the live log view. Client routes: /login, /settings, and / for the log view.

const root = document.getElementById('root');
const MAX_LOG_LINES = 500;
const REFRESH_MARGIN_MS = 60_000;

const session = {
  get access() { return sessionStorage.getItem('access_token'); },
  get refresh() { return sessionStorage.getItem('refresh_token'); },
  get user() { const u = sessionStorage.getItem('user'); return u ? JSON.parse(u) : null; },
  store(access, refresh, user) {
    sessionStorage.setItem('access_token', access);
    if (refresh) sessionStorage.setItem('refresh_token', refresh);
    if (user) sessionStorage.setItem('user', JSON.stringify(user));
  },
  clear() { sessionStorage.clear(); },
};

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
  const wait = Math.max(expiry(token) * 1000 - Date.now() - REFRESH_MARGIN_MS, 1000);
  refreshTimer = setTimeout(refreshNow, wait);
}

async function refreshNow() {
  const res = await fetch('/api/refresh', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ refresh_token: session.refresh }),
  }).catch(() => null);
  if (res && res.ok) {
    const body = await res.json();
    session.store(body.access_token);
    scheduleRefresh();
  } else if (res && res.status === 401) {
    signOut();
  } else {
    refreshTimer = setTimeout(refreshNow, 10_000);
  }
}

function signOut() {
  clearTimeout(refreshTimer);
  socket.stop();
  session.clear();
  navigate('/login');
}

// One socket per tab, reconnecting while signed in.
const socket = {
  ws: null,
  state: 'disconnected',
  nextId: 1,
  listeners: new Set(),
  retry: null,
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
        this.setState('connected');
        this.send('logs.subscribe', { filter: '*' });
      } else {
        for (const f of this.listeners) f({ kind: 'error', message: String(frame.error) });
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
  const add = (entry) => {
    const level = String(entry.level || 'info');
    list.append(el('li', { class: 'log-entry' },
      el('span', { class: `level level-${level}`, text: level }),
      el('span', { class: 'muted', text: `${entry.timestamp || ''} ${entry.target || ''} ` }),
      el('span', { class: 'message', text: String(entry.message ?? entry) })));
    while (list.children.length > MAX_LOG_LINES) list.firstChild.remove();
  };
  listen((ev) => {
    if (ev.kind === 'state') { h.state.dataset.state = ev.state; h.state.textContent = ev.state; }
    else if (ev.kind === 'error') note.textContent = ev.message;
    else if (ev.frame.type === 'event' && ev.frame.event === 'logs.entry') add(ev.frame.payload);
  });
  socket.start();
  return el('div', {}, h.node, el('main', {}, el('h2', { text: 'Live log' }), note, list));
}

function settingsView() {
  const h = header();
  const user = session.user || {};
  const exp = expiry(session.access || '');
  const out = el('button', { id: 'sign-out', type: 'button', text: 'Sign out' });
  out.addEventListener('click', signOut);
  listen((ev) => {
    if (ev.kind === 'state') { h.state.dataset.state = ev.state; h.state.textContent = ev.state; }
  });
  socket.start();
  return el('div', {}, h.node, el('main', {},
    el('h2', { text: 'Settings' }),
    el('dl', { class: 'settings' },
      el('dt', { text: 'Signed in as' }), el('dd', { id: 'settings-email', text: user.email || '' }),
      el('dt', { text: 'Role' }), el('dd', { text: user.role || '' }),
      el('dt', { text: 'Access token expires' }), el('dd', { text: exp ? new Date(exp * 1000).toLocaleString() : '' })),
    out));
}

function render() {
  viewGeneration += 1;
  let path = location.pathname;
  if (!session.access && path !== '/login') { history.replaceState(null, '', '/login'); path = '/login'; }
  const view = path === '/login' ? loginView() : path === '/settings' ? settingsView() : logsView();
  root.replaceChildren(view);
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

scheduleRefresh();
render();
