// Result strings: "ok:<reply as JSON>", "error:<message>", or "unavailable" when this frame has
// no window.orvelMacInvoke at all.
'use strict';

(function () {
  const params = new URLSearchParams(location.search);
  const command = params.get('cmd') || 'pill_show';
  let args = {};
  try {
    args = JSON.parse(params.get('args') || '{}');
  } catch (_) {
    args = {};
  }
  document.getElementById('call-command').textContent = command + ' ' + JSON.stringify(args);
  window.__result = null;

  function report(text) {
    window.__result = text;
    document.title = text;
    document.getElementById('call-result').textContent = text;
    if (window.parent !== window) window.parent.postMessage({ orvelCall: text }, '*');
  }

  function message(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  if (typeof window.orvelMacInvoke !== 'function') {
    report('unavailable');
    return;
  }
  let pending;
  try {
    pending = Promise.resolve(window.orvelMacInvoke(command, args));
  } catch (e) {
    pending = Promise.reject(e);
  }
  pending.then(
    (reply) => report('ok:' + JSON.stringify(reply === undefined ? null : reply)),
    (e) => report('error:' + message(e)));
})();
