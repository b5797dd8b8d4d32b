// The chat with an agent in the browser, over the gateway's /ws/chat socket: each connection is
// handed a session of its own; a message may name the session to continue (one this browser was
// handed before) and the agent to talk to. The socket answers one message at a time, so the stop
// word goes over a second connection of the same session while a turn runs.
import { el, page, rpc, errorText, session } from './core.js';

const STOP_WORD = '!STOP';
const NEW_COMMAND = '/new';
const KEPT_SESSIONS = 30;
const KEPT_MESSAGES = 200;

// The transcripts of this browser's chats, newest first, kept apart for each signed-in user:
// { key, id (the socket's session id), agent, started, ended, messages: [{ role, text }] }.
const transcripts = {
  name() { return `chat_sessions:${(session.user || {}).email || ''}`; },
  all() {
    try { return JSON.parse(localStorage.getItem(this.name()) || '[]'); } catch { return []; }
  },
  put(t) {
    const rest = this.all().filter((o) => o.key !== t.key);
    t.messages = t.messages.slice(-KEPT_MESSAGES);
    localStorage.setItem(this.name(), JSON.stringify([t, ...rest].slice(0, KEPT_SESSIONS)));
  },
};

function chatSocket(onFrame, onClose) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  // Browsers cannot set headers on a WebSocket: the access token travels as a subprotocol.
  const ws = new WebSocket(`${scheme}//${location.host}/ws/chat`, ['vellomar-chat', `bearer.${session.access}`]);
  ws.addEventListener('message', (e) => { try { onFrame(JSON.parse(e.data)); } catch { /* not ours */ } });
  ws.addEventListener('close', onClose);
  return ws;
}

export function chatView() {
  const wanted = new URLSearchParams(location.search).get('agent');
  const error = el('p', { id: 'chat-error', class: 'error', role: 'alert' });
  const agentSelect = el('select', { id: 'chat-agent', name: 'agent' });
  const newButton = el('button', { id: 'chat-new', type: 'button', text: 'New session' });
  const stopButton = el('button', { id: 'chat-stop', type: 'button', class: 'danger', text: 'Stop', disabled: '' });
  const sessionList = el('ul', { id: 'chat-sessions' });
  const log = el('div', { id: 'chat-log', 'aria-live': 'polite' });
  const progress = el('p', { id: 'chat-progress', class: 'muted', role: 'status' });
  const input = el('textarea', { id: 'chat-input', rows: '3', placeholder: `Message (${NEW_COMMAND} starts a new session)` });
  const send = el('button', { id: 'chat-send', type: 'submit', text: 'Send' });
  const state = el('span', { id: 'chat-state', class: 'state', 'data-state': 'connecting', text: 'connecting' });
  const form = el('form', { id: 'chat-form', class: 'chat-form' }, input, send);

  let ws = null;
  let handed = null;      // the session id this connection was handed
  let current = null;     // the transcript shown
  let running = false;
  let closed = false;

  const setState = (s) => {
    state.dataset.state = s;
    state.textContent = s;
    send.disabled = s !== 'connected' || running;
  };
  const bubble = (role, text) => el('div', { class: `chat-msg chat-${role}`, 'data-role': role, text });
  const showTranscript = () => {
    log.replaceChildren(...current.messages.map((m) => bubble(m.role, m.text)));
    if (current.ended) log.append(el('p', { class: 'muted', text: 'This session was cleared with /new.' }));
    input.disabled = Boolean(current.ended);
    log.scrollTop = log.scrollHeight;
  };
  const add = (role, text) => {
    current.messages.push({ role, text });
    transcripts.put(current);
    log.append(bubble(role, text));
    log.scrollTop = log.scrollHeight;
  };
  const fresh = (id) => ({ key: `${id}#${Date.now()}`, id, agent: agentSelect.value, started: new Date().toISOString(), ended: false, messages: [] });
  const setRunning = (on) => {
    running = on;
    stopButton.disabled = !on;
    send.disabled = on || state.dataset.state !== 'connected';
    if (!on) progress.textContent = '';
  };
  const listSessions = () => {
    const earlier = transcripts.all().filter((t) => t.agent === agentSelect.value && t.messages.length && (!current || t.key !== current.key));
    sessionList.replaceChildren(...earlier.map((t) => {
      const first = (t.messages.find((m) => m.role === 'user') || {}).text || '';
      const open = el('button', { type: 'button', class: 'link', 'data-session': t.id, text: `${new Date(t.started).toLocaleString()} — ${first.slice(0, 40)}` });
      open.addEventListener('click', () => { if (!running) { current = t; showTranscript(); listSessions(); } });
      return el('li', {}, open);
    }));
  };
  const message = (content, t = current) => {
    const frame = { type: 'user_message', content, session_id: t.id };
    if (t.agent) frame.agent = t.agent;
    return JSON.stringify(frame);
  };

  const onFrame = (frame) => {
    if (frame.type === 'session_info') {
      handed = frame.session_id;
      if (!current) { current = fresh(handed); showTranscript(); }
      setState('connected');
    } else if (frame.type === 'progress') {
      progress.textContent = frame.content;
      progress.dataset.seen = String(Number(progress.dataset.seen || 0) + 1);
      log.append(el('div', { class: 'chat-msg chat-progress', 'data-role': 'progress', text: frame.content }));
      log.scrollTop = log.scrollHeight;
    } else if (frame.type === 'assistant_done') {
      // Progress lines belong to the turn in flight only.
      for (const p of log.querySelectorAll('.chat-progress')) p.remove();
      add('agent', frame.content);
      if (current.pendingNew) {
        delete current.pendingNew;
        current.ended = true;
        transcripts.put(current);
        current = fresh(current.id);
        showTranscript();
        listSessions();
      }
      setRunning(false);
    } else if (frame.type === 'error' && current) {
      add('error', frame.message);
      setRunning(false);
    } else if (frame.type === 'computer_use_text' && current) {
      add('agent', frame.text);
    } else if (frame.type === 'computer_use_photo') {
      log.append(el('figure', { class: 'chat-msg chat-photo', 'data-role': 'photo' },
        el('img', { src: `data:image/png;base64,${frame.image_base64}`, alt: frame.caption }),
        el('figcaption', { text: frame.caption })));
      log.scrollTop = log.scrollHeight;
    } else if (frame.type === 'computer_use_confirm') {
      // The question waits on the busy connection's turn: its answer goes beside it.
      const yes = el('button', { type: 'button', text: 'Yes' });
      const no = el('button', { type: 'button', class: 'danger', text: 'No' });
      const answer = (value) => {
        yes.disabled = true;
        no.disabled = true;
        beside(JSON.stringify({ type: 'computer_use_confirm', session_id: frame.session_id, answer: value }));
      };
      yes.addEventListener('click', () => answer(true));
      no.addEventListener('click', () => answer(false));
      log.append(el('div', { class: 'chat-msg chat-confirm', 'data-role': 'confirm' }, el('p', { text: frame.prompt }), yes, no));
      log.scrollTop = log.scrollHeight;
    }
  };
  const connect = () => {
    if (closed || !session.access) return;
    setState('connecting');
    let mine = null;
    // A socket replaced on purpose (another agent) is heard no more.
    mine = chatSocket((frame) => { if (ws === mine) onFrame(frame); }, () => {
      if (ws !== mine) return;
      ws = null;
      setState('disconnected');
      if (running) { add('error', 'The connection to the gateway was lost.'); setRunning(false); }
      if (!closed) setTimeout(connect, 2000);
    });
    ws = mine;
  };
  const reconnect = () => {
    const old = ws;
    ws = null;
    if (old) old.close();
    connect();
  };
  // Each connection holds one of the few places an address has: leaving the page gives it back.
  const leave = () => {
    closed = true;
    if (ws) ws.close();
    window.removeEventListener('vellomar:navigate', leave);
    window.removeEventListener('popstate', leave);
  };
  window.addEventListener('vellomar:navigate', leave);
  window.addEventListener('popstate', leave);
  const submit = (text) => {
    if (!text || running || !ws || ws.readyState !== WebSocket.OPEN || current.ended) return;
    if (text.trim().toLowerCase() === NEW_COMMAND) current.pendingNew = true;
    add('user', text);
    listSessions();
    setRunning(true);
    ws.send(message(text));
  };
  // Stopping and answering a question are sent beside the busy connection, for the same
  // session, and say what they did.
  const beside = (payload) => {
    let side = null;
    side = chatSocket((frame) => {
      if (frame.type === 'session_info') side.send(payload);
      else if (frame.type === 'assistant_done' || frame.type === 'error') {
        add(frame.type === 'error' ? 'error' : 'agent', frame.content || frame.message);
        side.close();
      }
    }, () => {});
  };
  const stop = () => beside(message(STOP_WORD, current));

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const text = input.value.trim();
    input.value = '';
    submit(text);
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); form.requestSubmit(); }
  });
  newButton.addEventListener('click', () => submit(NEW_COMMAND));
  stopButton.addEventListener('click', stop);
  // Another agent talks in a session of its own: a new connection hands one out.
  agentSelect.addEventListener('change', () => {
    if (running) return;
    current = null;
    log.replaceChildren();
    input.disabled = false;
    listSessions();
    reconnect();
  });

  rpc('agents.list').then(({ agents }) => {
    agentSelect.replaceChildren(...agents.map((a) => el('option', { value: a.name, text: a.display_name || a.name })));
    const main = agents.find((a) => a.role === 'main');
    agentSelect.value = agents.some((a) => a.name === wanted) ? wanted : (main ? main.name : (agents[0] || {}).name || '');
    if (current && !current.messages.length) current.agent = agentSelect.value;
    listSessions();
  }).catch((e) => { error.textContent = errorText(e); });

  const root = el('div', { class: 'chat-layout' },
    el('aside', { class: 'chat-side' }, el('h3', { text: 'Earlier sessions' }), sessionList),
    el('section', { class: 'chat-main' },
      el('div', { class: 'toolbar' }, el('label', { for: 'chat-agent', text: 'Agent' }), agentSelect, newButton, stopButton, state),
      error, log, progress, form));
  connect();
  return page(el('h2', { text: 'Chat' }), root);
}
