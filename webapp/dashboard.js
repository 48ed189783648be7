// The dashboard. It has no native bridge: it reads and writes the shared state, and learns about
// changes from other windows through the storage event or the native side's "sync" word.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const el = {
    label: $('timer-label'), time: $('timer-time'), toggle: $('timer-toggle'),
    stats: $('stats-today'), sessions: $('session-list'), sessionEmpty: $('session-empty'),
    form: $('thought-form'), input: $('thought-input'), thoughts: $('thought-list'),
    thoughtEmpty: $('thought-empty'), length: $('length-input'), preview: $('preview-links'),
  };
  let tickTimer = null;

  Orvel.showVersion();
  // The panel previews only make sense in a browser; inside the app the panels are real windows.
  el.preview.hidden = typeof window.orvelMacVersion === 'string';

  function renderTimer(state, now) {
    const running = state.timer.running;
    el.time.textContent = Orvel.clock(Orvel.remainingMs(state, now));
    el.label.textContent = running
      ? 'Deep work · until ' + Orvel.timeOfDay(state.timer.startedAt + state.timer.lengthMs)
      : 'Ready for deep work';
    el.toggle.textContent = running ? 'Stop deep work' : 'Start deep work';
    document.body.classList.toggle('running', running);
    clearTimeout(tickTimer);
    if (running) tickTimer = setTimeout(tick, (Orvel.remainingMs(state, now) % 1000 || 1000) + 5);
  }

  function tick() {
    const now = Date.now();
    const state = Orvel.load();
    if (Orvel.settle(state, now)) {
      Orvel.save(state);
      render();
      return;
    }
    renderTimer(state, now);
  }

  function renderSessions(state, now) {
    el.sessions.replaceChildren();
    const todayKey = new Date(now).toDateString();
    let count = 0;
    let focused = 0;
    for (const s of state.sessions) {
      if (new Date(s.startedAt).toDateString() === todayKey) {
        count += 1;
        focused += s.focusedMs;
      }
    }
    el.stats.textContent = count
      ? 'Today: ' + count + (count === 1 ? ' session' : ' sessions') + ' · ' + Orvel.duration(focused) + ' focused'
      : 'No sessions today yet.';

    const recent = state.sessions.slice().sort((a, b) => b.startedAt - a.startedAt).slice(0, 50);
    for (const s of recent) {
      const li = document.createElement('li');
      const when = document.createElement('span');
      when.className = 'when';
      when.textContent = Orvel.dayLabel(s.startedAt) + ' ' + Orvel.timeOfDay(s.startedAt);
      const what = document.createElement('span');
      what.className = 'text';
      what.textContent = Orvel.duration(s.focusedMs) + ' of ' + Orvel.duration(s.plannedMs);
      const how = document.createElement('span');
      how.className = s.completed ? 'tag done' : 'tag';
      how.textContent = s.completed ? 'completed' : 'stopped early';
      li.append(when, what, how);
      el.sessions.append(li);
    }
    el.sessionEmpty.hidden = state.sessions.length > 0;
  }

  function renderThoughts(state) {
    el.thoughts.replaceChildren();
    for (const t of state.thoughts) {
      const done = document.createElement('button');
      done.className = 'small';
      done.textContent = 'Done';
      el.thoughts.append(Orvel.thoughtItem(
          t, Orvel.dayLabel(t.at) + ' ' + Orvel.timeOfDay(t.at), 'when', done, render));
    }
    el.thoughtEmpty.hidden = state.thoughts.length > 0;
  }

  function render() {
    const now = Date.now();
    const state = Orvel.load();
    if (Orvel.settle(state, now)) Orvel.save(state);
    renderTimer(state, now);
    renderSessions(state, now);
    renderThoughts(state);
    // Leave the field alone while someone is typing in it.
    if (document.activeElement !== el.length) el.length.value = String(state.settings.minutes);
  }

  el.toggle.addEventListener('click', () => {
    const now = Date.now();
    Orvel.update((s) => {
      if (!Orvel.stop(s, now)) Orvel.start(s, now);
    });
    render();
  });

  el.form.addEventListener('submit', (event) => {
    event.preventDefault();
    let saved = null;
    Orvel.update((s) => { saved = Orvel.addThought(s, el.input.value, Date.now()); });
    if (saved) el.input.value = '';
    el.input.focus();
    render();
  });

  el.length.addEventListener('change', () => {
    Orvel.update((s) => Orvel.setMinutes(s, el.length.value));
    el.length.blur();
    render();
  });

  Orvel.onStorage(render);
  // The native side may tell this window to refresh as well; other words mean nothing here.
  window.orvelMac = function (word) {
    if (word !== 'sync') return false;
    render();
    return true;
  };

  render();
})();
