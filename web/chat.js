// The chat with an agent in the browser, over the gateway's /ws/chat socket: each connection is
// handed a session of its own; a message may name the session to continue (one this browser was
// handed before) and the agent to talk to. The socket runs one turn at a time and reads the safety
// words beside it, so Stop and Resume go over the chat's own socket: no second connection, which
// the per-user limit could refuse. Whether the chat is stopped is the gateway's to say (the
// `halted` of its answers), never read from their wording. A conversation whose agent was removed
// stays to be read, beside the agents that remain; it never goes on with another agent. Answers
// are model output and render as Markdown through markdown.js, which builds text nodes only.
import { el, page, rpc, errorText, session, timeText } from './core.js';
import { renderMarkdown } from './markdown.js';
import { transcriptStore } from './transcripts.js';

const STOP_WORD = '!STOP';
const RESUME_WORD = '!RESUME';
const NEW_COMMAND = '/new';
const REFUSED = 'too_many_connections';

const transcripts = transcriptStore(localStorage, () => `chat_sessions:${(session.user || {}).email || ''}`);
// A slash command or a safety word: not what a conversation is listed by.
const isCommand = (text) => /^\s*[/!]/.test(text || '');

function chatSocket(onFrame, onClose) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  // Browsers cannot set headers on a WebSocket: the access token travels as a subprotocol.
  const ws = new WebSocket(`${scheme}//${location.host}/ws/chat`, ['vellomar-chat', `bearer.${session.access}`]);
  ws.addEventListener('message', (e) => {
    let frame;
    try { frame = JSON.parse(e.data); } catch { return; /* not ours */ }
    // A fault while showing a frame is the page's, and is said so rather than lost.
    try { onFrame(frame); } catch (err) { console.error('chat frame not handled', frame.type, err); }
  });
  ws.addEventListener('close', onClose);
  return ws;
}

// An answer as formatted text; anything else as it was typed. An answer the renderer cannot
// take is shown as its raw text, never dropped.
function bubble(role, text) {
  const node = el('div', { class: `chat-msg chat-${role}`, 'data-role': role });
  if (role === 'agent') {
    try {
      node.append(renderMarkdown(String(text), { path: '', openPage: null }));
    } catch (e) {
      console.error('chat answer shown as plain text: it could not be rendered', e);
      node.replaceChildren();
      node.classList.add('chat-raw');
      node.textContent = text;
    }
  } else node.textContent = text;
  return node;
}

export function chatView() {
  const wanted = new URLSearchParams(location.search).get('agent');
  const error = el('p', { id: 'chat-error', class: 'error', role: 'alert' });
  const agentSelect = el('select', { id: 'chat-agent', name: 'agent' });
  const newButton = el('button', { id: 'chat-new', type: 'button', text: 'New session' });
  const stopButton = el('button', { id: 'chat-stop', type: 'button', class: 'danger', text: 'Stop', disabled: '' });
  const sessionList = el('ul', { id: 'chat-sessions' });
  const log = el('div', { id: 'chat-log', role: 'log', 'aria-live': 'polite', 'aria-label': 'Conversation', tabindex: '0' });
  const progress = el('p', { id: 'chat-progress', class: 'muted', role: 'status' });
  const resumeButton = el('button', { id: 'chat-resume', type: 'button', text: 'Resume' });
  const halted = el('p', { id: 'chat-halted', class: 'notice', hidden: '' },
    el('span', { text: '🛑 This chat is stopped: the agent answers again once you press Resume. ' }), resumeButton);
  const retryButton = el('button', { id: 'chat-retry', type: 'button', text: 'Connect again' });
  const refusedNote = el('span', { id: 'chat-refused-text' });
  const refused = el('p', { id: 'chat-refused', class: 'notice', role: 'alert', hidden: '' }, refusedNote, retryButton);
  const startNew = el('button', { id: 'chat-start-new', type: 'button', text: 'Start a new session' });
  const gone = el('p', { id: 'chat-gone', class: 'notice', hidden: '' },
    el('span', { text: 'This conversation has ended and cannot be continued. ' }), startNew);
  // The agent of the conversation shown was removed: the conversation stays, and the agents that
  // remain are offered, each in a session of its own; no other agent takes it over unasked.
  const removedAgents = el('span', { id: 'chat-removed-agents' });
  const removed = el('p', { id: 'chat-removed', class: 'notice', role: 'alert', hidden: '' },
    el('span', { text: 'This agent was removed. ' }), removedAgents);
  const input = el('textarea', { id: 'chat-input', rows: '3', 'aria-label': 'Message', placeholder: `Message (${NEW_COMMAND} starts a new session)` });
  const send = el('button', { id: 'chat-send', type: 'submit', text: 'Send' });
  const state = el('span', { id: 'chat-state', class: 'state', 'data-state': 'connecting', text: 'connecting' });
  const sendNote = el('p', { id: 'chat-send-note', class: 'notice', role: 'status' });
  const form = el('form', { id: 'chat-form', class: 'chat-form' }, input, send);

  let ws = null;
  let current = null;     // the transcript shown
  let running = false;
  let closed = false;
  let refusedNow = false; // the gateway refused this tab a connection (too many open)
  let working = null;     // the working indicator of the turn in flight
  let workingTimer = null;
  let agentsNow = null;   // the agents as last listed; none before the first list

  const connected = () => ws && ws.readyState === WebSocket.OPEN && state.dataset.state === 'connected';
  const isHalted = () => Boolean(current && current.halted);
  // One place decides what may be pressed: nothing is sent while a turn runs, and a stopped chat
  // offers Resume only.
  const showControls = () => {
    halted.hidden = !isHalted();
    gone.hidden = !(current && current.gone);
    const agentLeft = Boolean(current && agentGone(current.agent));
    removed.hidden = !agentLeft;
    const closedChat = Boolean(current && (current.ended || current.gone)) || agentLeft;
    input.disabled = closedChat || isHalted();
    send.disabled = running || closedChat || isHalted();
    newButton.disabled = running;
    stopButton.disabled = !running;
    resumeButton.disabled = running;
  };
  const setState = (s) => {
    state.dataset.state = s;
    state.textContent = s;
    if (s === 'connected') sendNote.textContent = '';
    showControls();
  };
  // The newest line stays in view, and so does the message box below the log (on a phone the
  // page itself scrolls, and an answer would push the box out of sight).
  const scroll = () => {
    log.scrollTop = log.scrollHeight;
    if (form.getBoundingClientRect().bottom > window.innerHeight) form.scrollIntoView({ block: 'end' });
  };
  // Kept after it is shown: storage that is full or refused costs the transcript, not the answer.
  const keep = (t) => { try { transcripts.put(t); } catch (e) { console.warn('chat transcript not kept', e); } };
  const showTranscript = () => {
    log.replaceChildren();
    for (const m of current.messages) log.append(bubble(m.role, m.text));
    if (current.ended) log.append(el('p', { class: 'muted', text: 'This session was cleared with /new.' }));
    showControls();
    scroll();
  };
  const add = (role, text) => {
    current.messages.push({ role, text });
    log.append(bubble(role, text));
    scroll();
    keep(current);
  };
  const fresh = (id) => ({ key: `${id}#${Date.now()}`, id, agent: agentSelect.value, started: new Date().toISOString(), ended: false, messages: [] });
  const stopWorking = () => {
    clearInterval(workingTimer);
    workingTimer = null;
    if (working) working.remove();
    working = null;
  };
  // While a turn runs the log says so, with the time it has taken, until its answer comes.
  const startWorking = () => {
    stopWorking();
    const began = Date.now();
    const label = el('span', { text: 'Working…' });
    working = el('div', { id: 'chat-working', class: 'chat-msg chat-working', role: 'status', 'data-role': 'working' },
      el('span', { class: 'spinner', 'aria-hidden': 'true' }), label);
    workingTimer = setInterval(() => { label.textContent = `Working… ${Math.round((Date.now() - began) / 1000)} s`; }, 1000);
    log.append(working);
    scroll();
  };
  const setRunning = (on) => {
    running = on;
    if (on) startWorking();
    else { stopWorking(); progress.textContent = ''; for (const p of log.querySelectorAll('.chat-progress')) p.remove(); }
    showControls();
  };
  const setHalted = (on) => {
    if (!current) return;
    current.halted = on;
    keep(current);
    showControls();
  };
  // A conversation is listed by what the user said in it: one of only commands (a /new right
  // after the start, a Resume) is no conversation to go back to. Those of a removed agent stay
  // listed, to be read.
  const spoken = (t) => t.messages.find((m) => m.role === 'user' && !isCommand(m.text));
  const agentGone = (name) => Boolean(agentsNow && name && !agentsNow.some((a) => a.name === name));
  const listSessions = () => {
    const earlier = transcripts.all().filter((t) => (t.agent === agentSelect.value || agentGone(t.agent)) && spoken(t)
      && (!current || t.key !== current.key));
    sessionList.replaceChildren();
    sessionList.append(...earlier.map((t) => {
      const first = spoken(t).text;
      const open = el('button', { type: 'button', class: 'link', 'data-session': t.id },
        timeText(t.started), document.createTextNode(` — ${first.slice(0, 40)}`));
      if (t.gone) open.append(el('span', { class: 'muted', text: ' (ended)' }));
      else if (agentGone(t.agent)) open.append(el('span', { class: 'muted', text: ' (agent removed)' }));
      open.addEventListener('click', () => {
        if (running) return;
        current = t;
        showTranscript();
        listSessions();
        // Whether it can go on is the gateway's to say: a send box is offered only if it can.
        if (!t.gone && !t.ended && !agentGone(t.agent) && connected()) ws.send(JSON.stringify({ type: 'session_open', session_id: t.id }));
      });
      return el('li', {}, open);
    }));
  };
  const message = (content, t = current) => {
    const frame = { type: 'user_message', content, session_id: t.id };
    if (t.agent) frame.agent = t.agent;
    return JSON.stringify(frame);
  };
  // The remaining agents, each a way on: a new session with it.
  const offerAgents = () => {
    const left = agentsNow || [];
    const picks = left.map((a) => {
      const pick = el('button', { type: 'button', class: 'link', 'data-removed-pick': a.name, text: a.display_name || a.name });
      pick.addEventListener('click', () => { agentSelect.value = a.name; startFresh(); });
      return pick;
    });
    removedAgents.replaceChildren(document.createTextNode(left.length ? 'Talk to: ' : 'No other agent is left.'), ...picks);
  };
  // What went nowhere goes back into the box.
  const takeBack = () => {
    const last = current.messages[current.messages.length - 1];
    if (last && last.role === 'user') { current.messages.pop(); input.value = last.text; showTranscript(); }
  };
  const markGone = (id) => {
    const t = current && current.id === id ? current : transcripts.all().find((o) => o.id === id);
    if (!t) return;
    t.gone = true;
    keep(t);
    if (t === current) showControls();
    listSessions();
  };
  let lastSent = '';

  const onFrame = (frame) => {
    if (frame.type === 'session_info') {
      if (!current) { current = fresh(frame.session_id); showTranscript(); }
      setState('connected');
      // A conversation carried over a reconnection may have been stopped or resumed meanwhile.
      if (current.id !== frame.session_id && current.messages.length && !current.ended && !current.gone)
        ws.send(JSON.stringify({ type: 'session_open', session_id: current.id }));
    } else if (frame.type === 'session_state') {
      if (!frame.available) markGone(frame.session_id);
      else if (current && current.id === frame.session_id && typeof frame.halted === 'boolean') setHalted(frame.halted);
    } else if (frame.type === 'progress') {
      progress.textContent = frame.content;
      progress.dataset.seen = String(Number(progress.dataset.seen || 0) + 1);
      const line = el('div', { class: 'chat-msg chat-progress', 'data-role': 'progress', text: frame.content });
      if (working) log.insertBefore(line, working); else log.append(line);
      scroll();
    } else if (frame.type === 'assistant_done') {
      // Progress lines belong to the turn in flight only.
      setRunning(false);
      const stopAnswer = frame.halted === true && lastSent.startsWith(STOP_WORD);
      if (typeof frame.halted === 'boolean') setHalted(frame.halted);
      // A stop is told by the stopped banner and its Resume button; an empty answer (the end of
      // a stopped turn) has nothing to show.
      if (frame.content && !stopAnswer) {
        const began = performance.now();
        add('agent', frame.content);
        log.dataset.renderMs = String(performance.now() - began);
      }
      if (current.pendingNew) {
        delete current.pendingNew;
        current.ended = true;
        keep(current);
        current = fresh(current.id);
        showTranscript();
        listSessions();
      }
    } else if (frame.type === 'error' && frame.code === REFUSED) {
      // Past the limit of open chats: the gateway closes this socket next, and trying again on
      // its own would only be refused again.
      refusedNow = true;
      refusedNote.textContent = `${frame.message} `;
      refused.hidden = false;
    } else if (frame.type === 'error' && current) {
      if (frame.code !== 'busy') setRunning(false);
      if (frame.message === 'unknown session') {
        takeBack();
        markGone(current.id);
      } else if (frame.code === 'unknown_agent') {
        // Removed before the page knew: the message waits in the box for an agent that remains.
        takeBack();
        loadAgents();
      } else add('error', frame.message);
    } else if (frame.type === 'computer_use_text' && current) {
      add('agent', frame.text);
    } else if (frame.type === 'computer_use_photo') {
      log.append(el('figure', { class: 'chat-msg chat-photo', 'data-role': 'photo' },
        el('img', { src: `data:image/png;base64,${frame.image_base64}`, alt: frame.caption }),
        el('figcaption', { text: frame.caption })));
      scroll();
    } else if (frame.type === 'computer_use_confirm') {
      // The question waits on the busy connection's turn: its answer goes beside it.
      const yes = el('button', { type: 'button', text: 'Yes' });
      const no = el('button', { type: 'button', class: 'danger', text: 'No' });
      const answer = (value) => {
        yes.disabled = true;
        no.disabled = true;
        if (connected()) ws.send(JSON.stringify({ type: 'computer_use_confirm', session_id: frame.session_id, answer: value }));
      };
      yes.addEventListener('click', () => answer(true));
      no.addEventListener('click', () => answer(false));
      log.append(el('div', { class: 'chat-msg chat-confirm', 'data-role': 'confirm' }, el('p', { text: frame.prompt }), yes, no));
      scroll();
    }
  };
  let away = false; // the page was left (it may come back from the browser's back/forward cache)
  const connect = () => {
    if (closed || away || ws || !session.access) return;
    refusedNow = false;
    refused.hidden = true;
    setState('connecting');
    let mine = null;
    // A socket replaced on purpose (another agent) is heard no more.
    mine = chatSocket((frame) => { if (ws === mine) onFrame(frame); }, () => {
      if (ws !== mine) return;
      ws = null;
      if (refusedNow) { setState('refused'); return; }
      setState('disconnected');
      if (running) { add('error', 'The connection to the gateway was lost.'); setRunning(false); }
      if (!closed) setTimeout(connect, 2000);
    });
    ws = mine;
  };
  retryButton.addEventListener('click', () => { if (!ws) connect(); });
  const reconnect = () => {
    const old = ws;
    ws = null;
    if (old) old.close();
    connect();
  };
  // Each connection holds one of the few places an address has: leaving the page gives it back,
  // however it is left (a link of the app, Back, another address typed or a bookmark).
  const leave = () => {
    closed = true;
    stopWorking();
    if (ws) ws.close();
    window.removeEventListener('vellomar:navigate', leave);
    window.removeEventListener('popstate', leave);
    window.removeEventListener('pagehide', hide);
    window.removeEventListener('pageshow', show);
    document.removeEventListener('keydown', onEscape);
    document.removeEventListener('visibilitychange', onVisible);
  };
  // A page the browser keeps in its back/forward cache would keep its socket open: it closes it
  // on the way out, and connects again when the browser brings it back.
  const hide = () => {
    if (closed) return;
    away = true;
    const old = ws;
    ws = null;
    if (old) old.close();
    setState('disconnected');
    if (running) setRunning(false);
    stopWorking();
  };
  const show = (e) => {
    if (closed || !e.persisted) return;
    away = false;
    connect();
  };
  window.addEventListener('vellomar:navigate', leave);
  window.addEventListener('popstate', leave);
  window.addEventListener('pagehide', hide);
  window.addEventListener('pageshow', show);
  // True when the text went out; otherwise it stays where it was, and the page says why.
  const submit = (text) => {
    if (!text || running || !current || current.ended || current.gone || agentGone(current.agent)) return false;
    if (isHalted() && text.trim().toUpperCase() !== RESUME_WORD) return false;
    if (!connected()) {
      sendNote.textContent = 'Not connected to the gateway: your message was not sent. It stays in the box; press Send again once the chat shows connected.';
      return false;
    }
    sendNote.textContent = '';
    const isNew = text.trim().toLowerCase() === NEW_COMMAND;
    if (isNew) current.pendingNew = true;
    lastSent = text.trim().toUpperCase();
    // "/new" starts afresh: it is no part of the conversation it ends.
    if (!isNew) add('user', text);
    listSessions();
    setRunning(true);
    ws.send(message(text));
    return true;
  };
  // On the chat's own socket, beside the running turn: the gateway reads it at once.
  const stop = () => {
    if (!running || !connected()) return;
    lastSent = STOP_WORD;
    ws.send(message(STOP_WORD));
  };

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const text = input.value.trim();
    if (submit(text)) input.value = '';
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); form.requestSubmit(); }
  });
  newButton.addEventListener('click', () => submit(NEW_COMMAND));
  stopButton.addEventListener('click', stop);
  // Esc stops a running turn, as Stop does, wherever the focus is on the page (not while the
  // phone menu is open: Esc folds that first).
  const onEscape = (e) => {
    if (e.key !== 'Escape' || closed || !running || document.querySelector('#nav.open, #nav-more[open]')) return;
    e.preventDefault();
    stop();
  };
  document.addEventListener('keydown', onEscape);
  resumeButton.addEventListener('click', () => submit(RESUME_WORD));
  const startFresh = () => {
    if (running) return;
    current = null;
    log.replaceChildren();
    showControls();
    listSessions();
    reconnect();
  };
  startNew.addEventListener('click', startFresh);
  // Another agent talks in a session of its own: a new connection hands one out.
  agentSelect.addEventListener('change', startFresh);

  // The agents as they are now: read again whenever the picker is about to be used or the tab
  // comes back, so an agent made since shows and a removed one goes.
  let firstList = true;
  const loadAgents = () => rpc('agents.list').then(({ agents }) => {
    agentsNow = agents;
    const before = agentSelect.value;
    // Rebuilt only when the agents changed: replacing the options of an open picker closes it.
    const shown = [...agentSelect.options].map((o) => `${o.value}\n${o.textContent}`).join('\n');
    if (shown !== agents.map((a) => `${a.name}\n${a.display_name || a.name}`).join('\n')) {
      agentSelect.replaceChildren();
      for (const a of agents) agentSelect.append(el('option', { value: a.name, text: a.display_name || a.name }));
    }
    const main = agents.find((a) => a.role === 'main');
    const fallback = main ? main.name : (agents[0] || {}).name || '';
    const has = (name) => agents.some((a) => a.name === name);
    agentSelect.value = firstList ? (has(wanted) ? wanted : fallback) : (has(before) ? before : fallback);
    if (current && !current.messages.length) current.agent = agentSelect.value;
    error.textContent = '';
    offerAgents();
    firstList = false;
    listSessions();
    showControls();
  }).catch((e) => { error.textContent = errorText(e); });
  agentSelect.addEventListener('focus', loadAgents);
  const onVisible = () => { if (document.visibilityState === 'visible' && !closed) loadAgents(); };
  document.addEventListener('visibilitychange', onVisible);
  loadAgents();

  const root = el('div', { class: 'chat-layout' },
    el('section', { class: 'chat-side', 'aria-label': 'Earlier sessions' }, el('h3', { text: 'Earlier sessions' }), sessionList),
    el('section', { class: 'chat-main', 'aria-label': 'Chat' },
      el('div', { class: 'toolbar' }, el('label', { for: 'chat-agent', text: 'Agent' }), agentSelect, newButton, stopButton, state),
      error, refused, log, progress, halted, gone, removed, form, sendNote));
  connect();
  return page(el('h2', { text: 'Chat' }), root);
}
