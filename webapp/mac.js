// The Mac panels. The pill is the always-there capsule timer; the card is where thoughts get
// parked and the app's few settings live. Both talk to the native side through Orvel.invoke and
// hear from it through window.orvelMac(word).
'use strict';

(function () {
  const view = new URLSearchParams(location.search).get('view') === 'card' ? 'card' : 'pill';
  const root = document.documentElement;
  root.dataset.view = view;
  // Without the bridge (a plain browser) there is no glass behind the page; mac.css paints one.
  root.classList.toggle('no-bridge', !Orvel.bridgeAvailable());

  const keep = document.getElementById(view);
  const drop = document.getElementById(view === 'card' ? 'pill' : 'card');
  if (drop) drop.remove();
  keep.hidden = false;
  document.title = view === 'card' ? 'Orvel card' : 'Orvel pill';
  Orvel.showVersion();

  const $ = (id) => document.getElementById(id);

  // Tells the other windows that the shared state changed. Never called from a "sync" handler,
  // so a sync cannot bounce back and forth between windows.
  function syncWindows() {
    if (!Orvel.bridgeAvailable()) return;
    Orvel.invoke('sync_windows', {}).catch((e) => console.warn('orvel: sync_windows:', e));
  }

  // Mousedown outside the controls moves the window; the native side follows the pointer.
  function dragRegion(el) {
    el.addEventListener('mousedown', (event) => {
      if (event.button !== 0 || event.target.closest('button, input, a, label, textarea')) return;
      if (!Orvel.bridgeAvailable()) return;
      event.preventDefault();
      Orvel.invoke('start_dragging', {}).catch((e) => console.warn('orvel: start_dragging:', e));
    });
  }

  function pill() {
    const el = {
      pill: $('pill'), time: $('pill-time'), label: $('pill-label'), toggle: $('pill-toggle'),
      card: $('pill-card'), dashboard: $('pill-dashboard'), note: $('pill-note'),
    };
    let tickTimer = null;
    let lastSize = null;
    let lastTray = null;
    let noteTimer = null;

    function note(text, sticky) {
      el.note.textContent = text;
      el.note.hidden = !text;
      clearTimeout(noteTimer);
      if (text && !sticky) noteTimer = setTimeout(() => note(''), 5000);
    }

    // The window takes the size of the capsule's content: wider while a session runs.
    function fit() {
      if (!Orvel.bridgeAvailable()) return;
      const rect = el.pill.getBoundingClientRect();
      const size = { w: Math.ceil(rect.width), h: Math.ceil(rect.height) };
      if (!size.w || !size.h) return;
      if (lastSize && lastSize.w === size.w && lastSize.h === size.h) return;
      lastSize = size;
      // Failures are only logged: showing them would change the size and ask again.
      Orvel.invoke('pill_size', size).catch((e) => console.warn('orvel: pill_size:', e));
    }

    function tray(state, now, force) {
      if (!Orvel.bridgeAvailable()) return;
      const running = state.timer.running;
      const left = Orvel.clock(Orvel.remainingMs(state, now));
      const args = running
        ? { title: left, line: 'Deep work · ' + left + ' left', primary: 'Pause deep work', running: true }
        : { title: '', line: 'Ready for deep work · ' + Orvel.duration(state.timer.lengthMs),
            primary: 'Start deep work', running: false };
      const key = JSON.stringify(args);
      if (!force && key === lastTray) return;
      lastTray = key;
      Orvel.invoke('tray_state', args).catch((e) => note('tray: ' + e));
    }

    function schedule(state, now) {
      clearTimeout(tickTimer);
      tickTimer = null;
      if (!state.timer.running) return;
      // Wake when the shown second changes rather than drifting on a plain interval.
      const ms = Orvel.remainingMs(state, now);
      const delay = ms % 1000 || 1000;
      tickTimer = setTimeout(() => render(false), delay + 5);
    }

    function render(forceTray) {
      const now = Date.now();
      const state = Orvel.load();
      if (Orvel.settle(state, now)) {
        Orvel.save(state);
        syncWindows();
      }
      const running = state.timer.running;
      el.pill.classList.toggle('running', running);
      el.time.textContent = Orvel.clock(Orvel.remainingMs(state, now));
      el.label.hidden = !running;
      el.toggle.textContent = running ? 'Stop' : 'Start';
      el.toggle.title = running ? 'Stop deep work' : 'Start deep work';
      el.toggle.setAttribute('aria-pressed', running ? 'true' : 'false');
      tray(state, now, forceTray);
      schedule(state, now);
      requestAnimationFrame(fit);
    }

    function toggle() {
      const now = Date.now();
      Orvel.update((s) => {
        if (!Orvel.stop(s, now)) Orvel.start(s, now);
      });
      render(false);
      syncWindows();
    }

    function stop() {
      let changed = false;
      Orvel.update((s) => { changed = Orvel.stop(s, Date.now()); });
      render(false);
      if (changed) syncWindows();
    }

    el.toggle.addEventListener('click', toggle);
    el.card.addEventListener('click', () => {
      Orvel.invoke('card_show', { show: true }).catch((e) => note(e));
    });
    el.dashboard.addEventListener('click', () => {
      Orvel.invoke('open_dashboard', { path: '/' }).catch((e) => note(e));
    });
    dragRegion(el.pill);
    if (typeof ResizeObserver === 'function') new ResizeObserver(() => fit()).observe(el.pill);
    if (document.fonts && document.fonts.ready) document.fonts.ready.then(fit);
    Orvel.onStorage(() => render(false));

    window.orvelMac = function (word) {
      switch (word) {
        case 'toggle': toggle(); return true;
        case 'stop': stop(); return true;
        case 'sync': render(true); return true;
        default: return false;
      }
    };

    if (!Orvel.bridgeAvailable()) {
      note('native bridge unavailable', true);
    } else {
      // A user who turned the shortcuts off keeps them off across restarts.
      const stored = Orvel.load().settings.shortcuts;
      if (stored === false) {
        Orvel.invoke('shortcuts_on', { on: false }).catch((e) => console.warn('orvel: shortcuts_on:', e));
      }
    }
    render(true);
  }

  function card() {
    const el = {
      card: $('card'), head: $('card-drag'), close: $('card-close'), dashboard: $('card-dashboard'),
      timer: $('card-timer'), frontApp: $('front-app'), form: $('thought-form'),
      input: $('thought-input'), list: $('thought-list'), empty: $('thought-empty'),
      login: $('login-toggle'), loginStatus: $('login-status'), shortcuts: $('shortcuts-toggle'),
      pillShow: $('pill-show'), pillHide: $('pill-hide'), pillHome: $('pill-home'),
      updateCheck: $('update-check'), updateInstall: $('update-install'),
      updateStatus: $('update-status'), updateNotes: $('update-notes'),
      status: $('card-status'), bridge: $('card-bridge'),
    };
    let tickTimer = null;
    let statusTimer = null;

    function status(text) {
      el.status.textContent = text;
      clearTimeout(statusTimer);
      if (text) statusTimer = setTimeout(() => { el.status.textContent = ''; }, 6000);
    }

    function renderThoughts(state) {
      el.list.replaceChildren();
      for (const t of state.thoughts) {
        const done = document.createElement('button');
        done.className = 'done';
        done.title = 'Done with it';
        done.setAttribute('aria-label', 'Remove “' + t.text + '”');
        done.textContent = '×';
        el.list.append(Orvel.thoughtItem(t, Orvel.timeOfDay(t.at), 'when muted small', done, () => {
          render();
          syncWindows();
        }));
      }
      el.empty.hidden = state.thoughts.length > 0;
    }

    function renderTimer(state, now) {
      clearTimeout(tickTimer);
      if (state.timer.running) {
        el.timer.textContent = 'Deep work · ' + Orvel.clock(Orvel.remainingMs(state, now)) + ' left';
        tickTimer = setTimeout(tick, (Orvel.remainingMs(state, now) % 1000 || 1000) + 5);
      } else {
        el.timer.textContent = 'Timer idle · sessions are ' + Orvel.duration(state.timer.lengthMs);
      }
    }

    // The shared state with a finished session closed off, told to the other panel.
    function settled(now) {
      const state = Orvel.load();
      if (Orvel.settle(state, now)) {
        Orvel.save(state);
        syncWindows();
      }
      return state;
    }

    // Only the timer line changes every second; the rest waits for real changes.
    function tick() {
      const now = Date.now();
      const state = settled(now);
      renderTimer(state, now);
    }

    function render() {
      const now = Date.now();
      const state = settled(now);
      renderTimer(state, now);
      renderThoughts(state);
      el.shortcuts.checked = state.settings.shortcuts !== false;
    }

    function park(event) {
      if (event) event.preventDefault();
      let saved = null;
      Orvel.update((s) => { saved = Orvel.addThought(s, el.input.value, Date.now()); });
      if (!saved) {
        el.input.focus();
        return;
      }
      el.input.value = '';
      render();
      status('Parked.');
      syncWindows();
    }

    function refreshFrontApp() {
      if (!Orvel.bridgeAvailable()) return;
      Orvel.invoke('front_app', {}).then((name) => {
        const shown = typeof name === 'string' && name.trim() !== '';
        el.frontApp.hidden = !shown;
        el.frontApp.textContent = shown ? 'You were in: ' + name : '';
      }, (e) => {
        el.frontApp.hidden = true;
        console.warn('orvel: front_app:', e);
      });
    }

    function showLogin(on) {
      el.login.indeterminate = typeof on !== 'boolean';
      el.login.checked = on === true;
      el.loginStatus.textContent = typeof on === 'boolean' ? '' : '(unknown)';
    }

    function refreshLogin() {
      if (!Orvel.bridgeAvailable()) return;
      Orvel.invoke('login_item', {}).then(showLogin, (e) => {
        showLogin(null);
        el.loginStatus.textContent = '(' + e + ')';
      });
    }

    el.login.addEventListener('change', () => {
      const wanted = el.login.checked;
      el.login.disabled = true;
      Orvel.invoke('login_item', { on: wanted }).then((on) => {
        showLogin(typeof on === 'boolean' ? on : wanted);
      }, (e) => {
        showLogin(!wanted);
        status('Launch at login: ' + e);
      }).finally(() => { el.login.disabled = !Orvel.bridgeAvailable(); });
    });

    el.shortcuts.addEventListener('change', () => {
      const wanted = el.shortcuts.checked;
      el.shortcuts.disabled = true;
      Orvel.invoke('shortcuts_on', { on: wanted }).then(() => {
        Orvel.update((s) => { s.settings.shortcuts = wanted; });
        syncWindows();
      }, (e) => {
        el.shortcuts.checked = !wanted;
        status('Shortcuts: ' + e);
      }).finally(() => { el.shortcuts.disabled = !Orvel.bridgeAvailable(); });
    });

    function simple(button, command, args) {
      button.addEventListener('click', () => {
        Orvel.invoke(command, args).catch((e) => status(e));
      });
    }
    simple(el.close, 'card_show', { show: false });
    simple(el.dashboard, 'open_dashboard', { path: '/' });
    simple(el.pillShow, 'pill_show', {});
    simple(el.pillHide, 'pill_hide', {});
    simple(el.pillHome, 'pill_home', {});

    el.updateCheck.addEventListener('click', () => {
      el.updateCheck.disabled = true;
      el.updateInstall.hidden = true;
      el.updateNotes.hidden = true;
      el.updateStatus.textContent = 'Checking…';
      Orvel.invoke('update_check', {}).then((update) => {
        if (!update || typeof update !== 'object') {
          el.updateStatus.textContent = 'Orvel is up to date (v' + Orvel.version() + ').';
          return;
        }
        el.updateStatus.textContent = 'Version ' + String(update.version || '?') + ' is available.';
        const notes = typeof update.notes === 'string' ? update.notes.trim() : '';
        el.updateNotes.textContent = notes;
        el.updateNotes.hidden = !notes;
        el.updateInstall.hidden = false;
      }, (e) => {
        el.updateStatus.textContent = 'Update check failed: ' + e;
      }).finally(() => { el.updateCheck.disabled = !Orvel.bridgeAvailable(); });
    });

    el.updateInstall.addEventListener('click', () => {
      el.updateInstall.disabled = true;
      el.updateStatus.textContent = 'Installing…';
      Orvel.invoke('update_install', {}).then(() => {
        el.updateStatus.textContent = 'Installed. Orvel restarts with the new version.';
      }, (e) => {
        el.updateStatus.textContent = 'Install failed: ' + e;
        el.updateInstall.disabled = false;
      });
    });

    el.form.addEventListener('submit', park);
    dragRegion(el.head);
    Orvel.onStorage(render);

    window.orvelMac = function (word) {
      switch (word) {
        case 'park':
          el.input.focus();
          el.input.select();
          return true;
        case 'sync':
          render();
          refreshFrontApp();
          refreshLogin();
          return true;
        default:
          return false;
      }
    };

    if (!Orvel.bridgeAvailable()) {
      el.bridge.hidden = false;
      for (const c of [el.close, el.dashboard, el.login, el.shortcuts, el.pillShow, el.pillHide,
        el.pillHome, el.updateCheck]) c.disabled = true;
    }
    render();
    refreshFrontApp();
    refreshLogin();
  }

  if (view === 'card') card(); else pill();
})();
