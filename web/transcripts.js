// The transcripts of this browser's chats in localStorage, newest first, kept apart for each
// signed-in user: { key, id (the socket's session id), agent, started, ended, gone, halted,
// messages: [{ role, text }] }. Storage is a convenience, never a condition for seeing an answer:
// a full or refused storage drops the oldest transcripts to make room, and what still does not
// fit is simply not kept (the caller has already shown it).

export const KEPT_SESSIONS = 30;
export const KEPT_MESSAGES = 200;
// The most of one message kept: a long answer is shown whole but stored cut, so that a few of
// them cannot fill the browser's storage.
export const KEPT_MESSAGE_CHARS = 64 * 1024;
export const CUT_MARK = '\n\n[… cut here: the rest was shown but is too long to keep]';

export function transcriptStore(storage, name) {
  const all = () => {
    try {
      const list = JSON.parse(storage.getItem(name()) || '[]');
      return Array.isArray(list) ? list : [];
    } catch { return []; }
  };
  const kept = (t) => ({
    ...t,
    messages: t.messages.slice(-KEPT_MESSAGES).map((m) => (
      typeof m.text === 'string' && m.text.length > KEPT_MESSAGE_CHARS
        ? { ...m, text: m.text.slice(0, KEPT_MESSAGE_CHARS) + CUT_MARK } : m)),
  });
  // True when `t` was stored (perhaps without its oldest messages); false when not even its
  // newest message could be (logged).
  const put = (t) => {
    let list = [kept(t), ...all().filter((o) => o.key !== t.key)].slice(0, KEPT_SESSIONS);
    for (;;) {
      try {
        storage.setItem(name(), JSON.stringify(list));
        return true;
      } catch (e) {
        // The oldest transcripts go first; alone, the oldest half of its own messages.
        if (list.length > 1) list = list.slice(0, -1);
        else if (list[0].messages.length > 1) list = [{ ...list[0], messages: list[0].messages.slice(Math.ceil(list[0].messages.length / 2)) }];
        else {
          console.warn('chat transcript not kept: the browser storage is full or refused it', e);
          return false;
        }
      }
    }
  };
  return { all, put };
}
