// Shared by every page: the focus state kept in localStorage, the timer rules, formatting, and a
// thin wrapper around the native bridge that the Mac pill and card pages get injected.
'use strict';

(function () {
  const KEY = 'orvel:v1';
  const DEFAULT_MINUTES = 50;
  const MIN_MINUTES = 1;
  const MAX_MINUTES = 180;
  const MAX_SESSIONS = 200;
  const MAX_THOUGHTS = 200;

  // Used only when localStorage is unusable (private mode, disabled storage): the page keeps
  // working on its own, without sharing.
  let memory = null;

  function blank() {
    return {
      timer: { running: false, startedAt: null, lengthMs: DEFAULT_MINUTES * 60000 },
      sessions: [],
      thoughts: [],
      settings: { minutes: DEFAULT_MINUTES, shortcuts: null },
    };
  }

  function clampMinutes(value) {
    const n = Math.round(Number(value));
    if (!Number.isFinite(n)) return DEFAULT_MINUTES;
    return Math.min(MAX_MINUTES, Math.max(MIN_MINUTES, n));
  }

  // Accepts whatever is stored and returns a well-formed state; another tab or an older page may
  // have written something partial.
  function normalize(raw) {
    const s = blank();
    if (!raw || typeof raw !== 'object') return s;
    if (raw.settings && typeof raw.settings === 'object') {
      s.settings.minutes = clampMinutes(raw.settings.minutes);
      if (typeof raw.settings.shortcuts === 'boolean') s.settings.shortcuts = raw.settings.shortcuts;
    }
    const t = raw.timer;
    if (t && typeof t === 'object' && t.running === true && Number.isFinite(t.startedAt) &&
        Number.isFinite(t.lengthMs) && t.lengthMs > 0) {
      s.timer = { running: true, startedAt: t.startedAt, lengthMs: t.lengthMs };
    } else {
      s.timer.lengthMs = s.settings.minutes * 60000;
    }
    if (Array.isArray(raw.sessions)) {
      s.sessions = raw.sessions.filter((x) => x && Number.isFinite(x.startedAt) &&
        Number.isFinite(x.endedAt) && Number.isFinite(x.focusedMs)).slice(0, MAX_SESSIONS);
    }
    if (Array.isArray(raw.thoughts)) {
      s.thoughts = raw.thoughts.filter((x) => x && typeof x.text === 'string' &&
        typeof x.id === 'string').slice(0, MAX_THOUGHTS);
    }
    return s;
  }

  function load() {
    try {
      const text = window.localStorage.getItem(KEY);
      return normalize(text ? JSON.parse(text) : null);
    } catch (e) {
      return normalize(memory);
    }
  }

  function save(state) {
    memory = JSON.parse(JSON.stringify(state));
    try {
      window.localStorage.setItem(KEY, JSON.stringify(state));
    } catch (e) {
      console.warn('orvel: state not saved to localStorage:', e);
    }
  }

  // Always mutates a fresh copy so that a change made meanwhile by another window is kept.
  function update(mutate) {
    const state = load();
    mutate(state);
    save(state);
    return state;
  }

  function remainingMs(state, now) {
    const t = state.timer;
    if (!t.running) return t.lengthMs;
    return Math.max(0, t.lengthMs - (now - t.startedAt));
  }

  function start(state, now) {
    if (state.timer.running) return false;
    state.timer = { running: true, startedAt: now, lengthMs: state.settings.minutes * 60000 };
    return true;
  }

  function finish(state, endedAt) {
    const t = state.timer;
    const focusedMs = Math.max(0, Math.min(t.lengthMs, endedAt - t.startedAt));
    const id = 's' + t.startedAt;
    // Two windows may notice the end at the same moment; one entry per session is enough.
    if (!state.sessions.some((x) => x.id === id)) {
      state.sessions.unshift({
        id,
        startedAt: t.startedAt,
        endedAt,
        plannedMs: t.lengthMs,
        focusedMs,
        completed: focusedMs >= t.lengthMs,
      });
      state.sessions.length = Math.min(state.sessions.length, MAX_SESSIONS);
    }
    state.timer = { running: false, startedAt: null, lengthMs: state.settings.minutes * 60000 };
  }

  function stop(state, now) {
    if (!state.timer.running) return false;
    finish(state, Math.min(now, state.timer.startedAt + state.timer.lengthMs));
    return true;
  }

  // Ends a session whose time is up; true when the state changed and needs saving.
  function settle(state, now) {
    const t = state.timer;
    if (!t.running || now - t.startedAt < t.lengthMs) return false;
    finish(state, t.startedAt + t.lengthMs);
    return true;
  }

  function setMinutes(state, minutes) {
    state.settings.minutes = clampMinutes(minutes);
    if (!state.timer.running) state.timer.lengthMs = state.settings.minutes * 60000;
  }

  function addThought(state, text, now) {
    const clean = String(text).replace(/\s+/g, ' ').trim().slice(0, 500);
    if (!clean) return null;
    const thought = { id: 't' + now.toString(36) + Math.random().toString(36).slice(2, 7), text: clean, at: now };
    state.thoughts.unshift(thought);
    state.thoughts.length = Math.min(state.thoughts.length, MAX_THOUGHTS);
    return thought;
  }

  function removeThought(state, id) {
    const before = state.thoughts.length;
    state.thoughts = state.thoughts.filter((x) => x.id !== id);
    return state.thoughts.length !== before;
  }

  // "mm:ss", rounding up so a fresh 50-minute session reads 50:00 and the last second reads 00:01.
  function clock(ms) {
    const total = Math.max(0, Math.ceil(ms / 1000));
    const m = Math.floor(total / 60);
    const s = total % 60;
    return String(m).padStart(2, '0') + ':' + String(s).padStart(2, '0');
  }

  function duration(ms) {
    const minutes = Math.floor(ms / 60000);
    if (minutes < 1) return '<1m';
    const h = Math.floor(minutes / 60);
    const m = minutes % 60;
    if (!h) return m + 'm';
    return m ? h + 'h ' + m + 'm' : h + 'h';
  }

  function timeOfDay(ms) {
    return new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  }

  function dayLabel(ms) {
    const d = new Date(ms);
    const today = new Date();
    if (d.toDateString() === today.toDateString()) return 'Today';
    const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
    if (d.toDateString() === yesterday.toDateString()) return 'Yesterday';
    return d.toLocaleDateString([], { weekday: 'short', month: 'short', day: 'numeric' });
  }

  function version() {
    const v = window.orvelMacVersion;
    return typeof v === 'string' && v ? v : 'dev';
  }

  function showVersion() {
    for (const el of document.querySelectorAll('[data-version]')) {
      el.textContent = version() === 'dev' ? 'dev' : 'v' + version();
    }
  }

  function bridgeAvailable() {
    return typeof window.orvelMacInvoke === 'function';
  }

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    try {
      return JSON.stringify(e);
    } catch (_) {
      return String(e);
    }
  }

  // The bridge may hand back either the decoded reply or its JSON text; accept both.
  function decodeReply(reply) {
    if (typeof reply !== 'string') return reply === undefined ? null : reply;
    try {
      return JSON.parse(reply);
    } catch (_) {
      return reply;
    }
  }

  // Every call is kept (the last 50) for debugging and for end-to-end tests to inspect.
  const calls = [];
  window.__orvelCalls = calls;

  // Resolves with the decoded reply; rejects with an error string, also when there is no bridge.
  function invoke(command, args) {
    const entry = { command, args: args || {}, at: Date.now() };
    calls.push(entry);
    if (calls.length > 50) calls.shift();
    if (!bridgeAvailable()) {
      entry.error = 'native bridge unavailable';
      return Promise.reject(entry.error);
    }
    let pending;
    try {
      pending = Promise.resolve(window.orvelMacInvoke(command, entry.args));
    } catch (e) {
      pending = Promise.reject(e);
    }
    return pending.then(
      (reply) => {
        entry.reply = decodeReply(reply);
        return entry.reply;
      },
      (e) => {
        entry.error = errorText(e);
        throw entry.error;
      });
  }

  // One parked thought as a list item: its text, when it was parked, and `button`, which removes
  // it from the shared state and then calls `onRemoved`.
  function thoughtItem(thought, whenText, whenClass, button, onRemoved) {
    const li = document.createElement('li');
    li.dataset.id = thought.id;
    const text = document.createElement('span');
    text.className = 'text';
    text.textContent = thought.text;
    const when = document.createElement('span');
    when.className = whenClass;
    when.textContent = whenText;
    button.type = 'button';
    button.addEventListener('click', () => {
      update((s) => removeThought(s, thought.id));
      onRemoved();
    });
    li.append(text, when, button);
    return li;
  }

  // Fires when another window of the same origin changed the shared state (browsers only; the
  // native app says "sync" instead).
  function onStorage(handler) {
    window.addEventListener('storage', (event) => {
      if (event.key === KEY || event.key === null) handler();
    });
  }

  window.Orvel = {
    KEY, MIN_MINUTES, MAX_MINUTES,
    load, save, update, normalize,
    remainingMs, start, stop, settle, setMinutes, addThought, removeThought,
    clock, duration, timeOfDay, dayLabel, thoughtItem,
    version, showVersion, bridgeAvailable, invoke, errorText, onStorage,
  };
})();
