/*
 * Serves a relay control page and a description of its JSON API from strings built into the
 * program, so neither needs a file at run time. The markup loads the style sheet and the script,
 * which must therefore be served as /app.css and /app.js. The three depend on one another by name:
 * the script finds elements of the markup by id and builds the server and board cards with classes
 * the style sheet matches. In the browser, state comes in through an event stream into one servers
 * array and from there onto the page, while clicks go out as requests.
 */
#include "WebPage.h"

namespace kestrova::gateway {

// The reference is to a string that lives until the program ends, so a caller may keep it or send
// from it without a copy. The ids in the markup are a contract with PageScript: it looks up
// status, account, who, logout, login, user, password, login-error, fleet, pulse-seconds and
// servers. A renamed id makes that lookup return null, and for login or logout this stops the
// script while it loads, before its closing start() call runs.
const std::string& PageHtml() {
  // A raw string ends at the first closing parenthesis followed by HTML and a quote, so quotes and
  // parentheses in the markup need no escapes. The login form, the account box and the fleet
  // section begin hidden, because which of them to show depends on the answer to /me; without that
  // a logged-in user would see the form flash by. The script element stands last in the body since
  // the script attaches its handlers as it loads and needs the elements to exist by then. The
  // pulse field allows 0.1 to 25.5 seconds in steps of 0.1, and the script reads it at each click
  // on a Pulse button.
  static const std::string html = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>Kestrova relays</title>
<link rel="stylesheet" href="/app.css">
</head>
<body>
<header>
  <h1>Kestrova relays</h1>
  <p id="status" role="status" aria-live="polite">Starting…</p>
  <div id="account" hidden>
    <span id="who"></span>
    <button type="button" id="logout">Log out</button>
  </div>
</header>
<main>
  <form id="login" hidden>
    <h2>Log in</h2>
    <label for="user">User name</label>
    <input id="user" name="user" autocomplete="username" required>
    <label for="password">Password</label>
    <input id="password" name="password" type="password" autocomplete="current-password" required>
    <button type="submit" id="login-button">Log in</button>
    <p id="login-error" role="alert"></p>
  </form>
  <section id="fleet" hidden aria-label="Servers and boards">
    <p class="pulse-setting">
      <label for="pulse-seconds">Pulse length (seconds)</label>
      <input id="pulse-seconds" type="number" min="0.1" max="25.5" step="0.1" value="1">
    </p>
    <div id="servers"></div>
  </section>
</main>
<script src="/app.js"></script>
</body>
</html>
)HTML";
  // The language guards the first initialisation of a static local, so several threads may make
  // the first call at once: one builds the string and the others wait for it. After that the
  // string is read through a const reference and needs no lock. The same holds for the other three
  // functions here.
  return html;
}

// The rules take most of their state from what the script sets: the class gone on boards and
// badges, idle on countdowns, aria-checked on switches and data-on on momentary buttons. A switch
// gets its colour from the same attribute a screen reader announces, so the two cannot disagree;
// showRelay must go on writing it as the text true or false. Shared colours are custom properties
// on the root, and the dark scheme redefines card, bg, text and off while on and gone keep one
// value in both schemes.
const std::string& PageCss() {
  // The rule for [hidden] needs its !important: form#login sets display to grid, which would
  // otherwise beat the browser's own rule for hidden elements, and the login form would stay on
  // screen after a login. Space is reserved for texts that come and go. An idle countdown is made
  // invisible, not removed, and has a minimum width, because a momentary button that slid away
  // from a resting finger would get a pointerleave event and let its relay go. The minimum height
  // of last-change keeps the rows below from jumping when a relay's first history entry arrives.
  static const std::string css = R"CSS(
:root { --on: #1f8a4c; --off: #8a8f98; --gone: #b3261e; --card: #ffffff; --bg: #f2f4f7; --text: #1b1f24; }
@media (prefers-color-scheme: dark) {
  :root { --card: #1e2227; --bg: #111418; --text: #e6e8eb; --off: #6b7280; }
}
* { box-sizing: border-box; }
[hidden] { display: none !important; }
body { margin: 0; font: 16px/1.4 system-ui, sans-serif; background: var(--bg); color: var(--text); }
header { display: flex; flex-wrap: wrap; align-items: center; gap: .5rem 1rem; padding: .75rem 1rem;
         background: #243447; color: #fff; }
header h1 { font-size: 1.2rem; margin: 0; flex: 1 1 auto; }
header p { margin: 0; }
main { padding: 1rem; max-width: 60rem; margin: 0 auto; }
button { font: inherit; min-height: 2.75rem; min-width: 2.75rem; padding: .4rem .9rem; border-radius: .5rem;
         border: 1px solid #6b7280; background: #e5e7eb; color: #111; cursor: pointer; }
button:focus-visible, input:focus-visible { outline: 3px solid #2563eb; outline-offset: 2px; }
button:disabled { opacity: .5; cursor: not-allowed; }
form#login { display: grid; gap: .5rem; max-width: 20rem; background: var(--card); padding: 1rem; border-radius: .75rem; }
input { font: inherit; padding: .5rem; border-radius: .4rem; border: 1px solid #6b7280; }
.server h2 { font-size: 1.1rem; display: flex; gap: .5rem; align-items: center; }
.boards { display: grid; gap: 1rem; grid-template-columns: repeat(auto-fill, minmax(17rem, 1fr)); }
.board { background: var(--card); border-radius: .75rem; padding: .75rem 1rem; border: 2px solid transparent; }
.board.gone { border-color: var(--gone); }
.board.gone .relays { opacity: .5; }
.board h3 { margin: 0 0 .5rem; font-size: 1rem; display: flex; justify-content: space-between; gap: .5rem; }
.badge { font-size: .8rem; padding: .1rem .5rem; border-radius: 1rem; color: #fff; background: var(--on); white-space: nowrap; }
.badge.gone { background: var(--gone); }
.relays { list-style: none; margin: 0; padding: 0; display: grid; gap: .4rem; }
.relay { display: flex; flex-wrap: wrap; align-items: center; gap: .5rem; }
.relay .name { flex: 1 1 auto; overflow-wrap: anywhere; }
button.switch[aria-checked="true"] { background: var(--on); color: #fff; border-color: var(--on); }
button.switch[aria-checked="false"] { background: var(--off); color: #fff; border-color: var(--off); }
button.momentary[data-on="true"] { background: var(--on); color: #fff; }
/* A held finger must not turn into a scroll or a text selection, which would cancel the hold. */
button.momentary { touch-action: none; -webkit-user-select: none; user-select: none; }
.pulse-setting { display: flex; gap: .5rem; align-items: center; }
.pulse-setting input { width: 6rem; }
.for-minutes { width: 4.5rem; }
/* A countdown keeps its place while idle: a control must never move under a held pointer. */
.countdown { font-variant-numeric: tabular-nums; font-size: .9rem; padding: .1rem .5rem; border-radius: 1rem;
             background: #fde68a; color: #1b1f24; white-space: nowrap; min-width: 7.5rem; text-align: center; }
.countdown.idle { visibility: hidden; }
#login-error { color: var(--gone); min-height: 1.4em; margin: 0; }
.last-change { flex: 1 0 100%; font-size: .8rem; opacity: .75; margin: 0; min-height: 1.1em; overflow-wrap: anywhere; }
/* Below everything else in the row, so that its coming and going moves no control. */
.next-run { flex: 1 0 100%; font-size: .8rem; opacity: .75; margin: 0; overflow-wrap: anywhere; }
.next-run:empty { display: none; }
.history { margin-top: .75rem; }
.history summary { cursor: pointer; min-height: 2.75rem; display: flex; align-items: center; }
.history ol { list-style: none; margin: 0; padding: 0; display: grid; gap: .2rem; font-size: .85rem; }
.history li { overflow-wrap: anywhere; }
.history .when { font-variant-numeric: tabular-nums; opacity: .75; margin-right: .4rem; }
)CSS";
  // Opacities multiply through nested elements. A button on a gone board is dimmed once as
  // disabled and once through its relay list, 0.5 times 0.5, so it shows at a quarter strength;
  // for a read-only user on an available board the same button is merely disabled and shows at
  // half. The rule for an empty next-run works because showNextRun writes an empty text when there
  // is no run, which leaves the element with no child nodes; even a single space there would bring
  // the line back.
  return css;
}

// The script begins with start(), which asks /me. A 401 shows the login form, another failure
// tries again after 3 seconds, and success calls connect(). A snapshot replaces the servers array
// and render() rebuilds all the cards; a relay, board, timer, history or schedule event changes
// one entry and updates its elements in place. These are found by ids made from positions: board 2
// of the first server has b-0-2, and its relay 5 has b-0-2-r5, with -countdown, -last and -next
// added for its texts. The array's order may therefore change only together with a render().
const std::string& PageScript() {
  // In holdButton the next hold goes out 500 ms after the last one was answered. The 1.5 second
  // lease then has about 1 second left, which is how long that request may take before the relay
  // drops. Requests are chained on one promise; act() turns failures into false instead of
  // throwing, so a failed hold cannot block the release queued behind it. A failed hold also sends
  // a release, since a lost answer does not tell whether the relay went on. The held flag makes
  // press() ignore the repeated keydown events of a key kept down, which would otherwise start
  // more renewal loops.
  static const std::string script = R"JS('use strict';
// The page follows the gateway's event stream: a snapshot at the start and
// after a server comes back, then single changes. Switching goes through the
// JSON API; the controls change when the stream reports the new state.
// A switch the server owes a relay (the end of an "on for", a pulse, an
// auto-off) shows as a countdown that runs here between the stream's reports.
// Under each relay its last change: when, and who (or what) made it, from the
// server's history; a board's "History" lists its recent changes on demand.
// Under a relay that a schedule of the server switches: its soonest run.
// Every text from the gateway goes in as text, never as markup.
const api = '/api/v1';
const $ = (id) => document.getElementById(id);
let servers = [];
let role = 'read-only';
let source = null;
let retryTimer = null;

function request(method, path, body) {
  const headers = { 'X-Requested-With': 'kestrova-page' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  return fetch(api + path, { method, headers, credentials: 'same-origin',
                             body: body === undefined ? undefined : JSON.stringify(body) });
}

function setStatus(text) { $('status').textContent = text; }

function showLogin(message) {
  if (source) { source.close(); source = null; }
  $('fleet').hidden = true;
  $('account').hidden = true;
  $('login').hidden = false;
  $('login-error').textContent = message || '';
  setStatus('Not logged in');
  $('user').focus();
}

async function start() {
  clearTimeout(retryTimer);
  let answer;
  try { answer = await request('GET', '/me'); } catch (e) {
    setStatus('Gateway unreachable, retrying…');
    retryTimer = setTimeout(start, 3000);
    return;
  }
  if (answer.status === 401) { showLogin(); return; }
  if (!answer.ok) { setStatus('Gateway error ' + answer.status + ', retrying…'); retryTimer = setTimeout(start, 3000); return; }
  const me = await answer.json();
  role = me.role;
  $('who').textContent = me.user + ' (' + me.role + ')';
  $('login').hidden = true;
  $('account').hidden = false;
  $('fleet').hidden = false;
  connect();
}

function connect() {
  if (source) source.close();
  setStatus('Connecting…');
  source = new EventSource(api + '/events');
  source.onopen = () => setStatus('Live');
  source.onerror = () => {
    if (source.readyState === EventSource.CLOSED) {
      // Refused (logged out, gateway restarted): find out why and start again.
      source = null;
      setStatus('Connection lost, retrying…');
      retryTimer = setTimeout(start, 2000);
    } else {
      setStatus('Connection lost, reconnecting…');
      markAllGone();
    }
  };
  source.addEventListener('snapshot', (e) => {
    servers = JSON.parse(e.data).servers;
    const now = performance.now();
    servers.forEach((s) => s.boards.forEach((b) => b.relays.forEach((r) => {
      if (r.timer) r.endsAt = now + r.timer.ms_left;
    })));
    render();
  });
  source.addEventListener('server', (e) => {
    const d = JSON.parse(e.data);
    const s = servers.find((x) => x.name === d.server);
    if (!s) return;
    s.online = d.online;
    if (!d.online) s.boards.forEach((b) => { b.available = false; });
    render();
  });
  source.addEventListener('board', (e) => {
    const d = JSON.parse(e.data);
    const b = findBoard(d.server, d.board);
    if (b) { b.available = d.available; updateBoard(d.server, b); }
  });
  source.addEventListener('relay', (e) => {
    const d = JSON.parse(e.data);
    const b = findBoard(d.server, d.board);
    if (!b) return;
    b.relays[d.relay].on = d.on;
    updateRelay(d.server, b, d.relay);
  });
  source.addEventListener('history', (e) => {
    const d = JSON.parse(e.data);
    const b = findBoard(d.server, d.board);
    if (!b) return;
    b.relays[d.relay].last_change = d.last_change || undefined;
    updateRelay(d.server, b, d.relay);
    const card = $(boardId(d.server, b));
    const details = card && card.querySelector('details.history');
    if (details && details.open) loadHistory(d.server, b, details);
  });
  source.addEventListener('schedule', (e) => {
    const d = JSON.parse(e.data);
    const b = findBoard(d.server, d.board);
    if (!b) return;
    b.relays[d.relay].next_run = d.next_run || undefined;
    updateRelay(d.server, b, d.relay);
  });
  source.addEventListener('timer', (e) => {
    const d = JSON.parse(e.data);
    const b = findBoard(d.server, d.board);
    if (!b) return;
    b.relays[d.relay].timer = d.timer;
    b.relays[d.relay].endsAt = d.timer ? performance.now() + d.timer.ms_left : undefined;
    updateRelay(d.server, b, d.relay);
  });
}

function findBoard(server, index) {
  const s = servers.find((x) => x.name === server);
  return s ? s.boards.find((b) => b.index === index) : undefined;
}

function serverOf(name) { return servers.find((x) => x.name === name); }
function boardUsable(serverName, board) { const s = serverOf(serverName); return !!(s && s.online && board.available); }
function boardId(serverName, board) { return 'b-' + servers.indexOf(serverOf(serverName)) + '-' + board.index; }

function markAllGone() {
  servers.forEach((s) => { s.online = false; s.boards.forEach((b) => { b.available = false; }); });
  render();
}

function el(tag, props, children) {
  const node = document.createElement(tag);
  Object.assign(node, props || {});
  (children || []).forEach((c) => node.append(c));
  return node;
}

function render() {
  const root = $('servers');
  root.replaceChildren();
  servers.forEach((s) => {
    const badge = el('span', { className: 'badge' + (s.online ? '' : ' gone'), textContent: s.online ? 'online' : 'offline' });
    const list = el('div', { className: 'boards' });
    s.boards.forEach((b) => list.append(boardCard(s.name, b)));
    root.append(el('section', { className: 'server' }, [el('h2', {}, [s.name, badge]), list]));
  });
}

function boardCard(serverName, b) {
  const card = el('article', { className: 'board', id: boardId(serverName, b) });
  const title = el('h3', {}, [el('span', { textContent: b.name || ('Board ' + b.index) }),
                              el('span', { className: 'badge' })]);
  const relays = el('ul', { className: 'relays' });
  b.relays.forEach((r, i) => relays.append(relayRow(serverName, b, i)));
  card.append(title, relays, historyDetails(serverName, b));
  card.setAttribute('aria-label', 'Board ' + (b.name || b.index));
  updateBoardInto(card, serverName, b);
  return card;
}

function updateBoardInto(card, serverName, b) {
  const usable = boardUsable(serverName, b);
  card.classList.toggle('gone', !usable);
  card.dataset.available = String(usable);
  const badge = card.querySelector('h3 .badge');
  badge.textContent = usable ? 'available' : 'gone';
  badge.classList.toggle('gone', !usable);
  card.querySelectorAll('.relays button, .relays input').forEach((control) => { control.disabled = !usable || role !== 'operate'; });
}

function updateBoard(serverName, b) {
  const card = $(boardId(serverName, b));
  if (card) updateBoardInto(card, serverName, b);
}

function relayPath(serverName, b, i) {
  return '/servers/' + encodeURIComponent(serverName) + '/boards/' + b.index + '/relays/' + i + '/';
}

// Resolves true once the gateway has answered that the server carried it out.
async function act(serverName, b, i, action, body) {
  try {
    const answer = await request('POST', relayPath(serverName, b, i) + action, body);
    if (!answer.ok) {
      const text = await answer.json().catch(() => ({ error: 'error ' + answer.status }));
      setStatus('Could not ' + action + ' ' + relayName(b, i) + ': ' + text.error);
    } else if (source && source.readyState === EventSource.OPEN) {
      setStatus('Live');  // the gateway answers again: an earlier complaint is over
    }
    return answer.ok;
  } catch (e) { setStatus('Gateway unreachable'); return false; }
}

// A momentary relay is held through a lease the server times: the page renews
// it while the button is held, so a page that closes, loses its network or
// never sees the pointer go up lets go within one lease. Each request waits
// for the answer to the one before, so a release can never overtake its press.
const leaseSeconds = 1.5;
const renewMs = 500;
const holders = new Set();  // the let-go functions of buttons being held

function holdButton(control, serverName, b, i) {
  let held = false;
  let timer = null;
  let last = Promise.resolve();
  const send = (action, body) => { last = last.then(() => act(serverName, b, i, action, body)); return last; };
  const renew = () => {
    timer = null;
    if (!held) return;
    if (!control.isConnected) { letGo(); return; }  // the page rebuilt its boards under the pointer
    send('hold', { seconds: leaseSeconds }).then((ok) => {
      if (!ok) { letGo(); return; }
      if (held) timer = setTimeout(renew, renewMs);
    });
  };
  const letGo = () => {
    if (!held) return;
    held = false;
    holders.delete(letGo);
    clearTimeout(timer);
    timer = null;
    send('release');
  };
  const press = () => {
    if (held) return;
    held = true;
    holders.add(letGo);
    renew();
  };
  control.addEventListener('pointerdown', press);
  control.addEventListener('pointerup', letGo);
  control.addEventListener('pointerleave', letGo);
  control.addEventListener('pointercancel', letGo);
  control.addEventListener('keydown', (e) => { if (e.key === ' ' || e.key === 'Enter') { e.preventDefault(); press(); } });
  control.addEventListener('keyup', (e) => { if (e.key === ' ' || e.key === 'Enter') letGo(); });
  control.addEventListener('blur', letGo);
  control.addEventListener('contextmenu', (e) => e.preventDefault());
}

function letGoOfAll() { Array.from(holders).forEach((letGo) => letGo()); }
window.addEventListener('pagehide', letGoOfAll);
window.addEventListener('blur', letGoOfAll);
document.addEventListener('visibilitychange', () => { if (document.hidden) letGoOfAll(); });

function relayName(b, i) { return b.relays[i].name || ('Relay ' + i); }

function relayRow(serverName, b, i) {
  const r = b.relays[i];
  const row = el('li', { className: 'relay' });
  const name = relayName(b, i);
  row.append(el('span', { className: 'name', textContent: name }));
  let control;
  if (r.kind === 'momentary') {
    control = el('button', { type: 'button', className: 'momentary', textContent: 'Press' });
    control.setAttribute('aria-label', 'Press ' + name);
    holdButton(control, serverName, b, i);
  } else {
    control = el('button', { type: 'button', className: 'switch' });
    control.setAttribute('role', 'switch');
    control.setAttribute('aria-label', name);
    control.addEventListener('click', () => act(serverName, b, i, b.relays[i].on ? 'off' : 'on'));
    const pulse = el('button', { type: 'button', className: 'pulse', textContent: 'Pulse' });
    pulse.setAttribute('aria-label', 'Pulse ' + name);
    pulse.addEventListener('click', () => act(serverName, b, i, 'pulse', { seconds: Number($('pulse-seconds').value) }));
    row.append(control, pulse, onForControls(serverName, b, i, name));
  }
  if (r.kind === 'momentary') row.append(control);
  control.id = boardId(serverName, b) + '-r' + i;
  const countdown = el('span', { className: 'countdown idle', id: control.id + '-countdown', textContent: ' ' });
  countdown.setAttribute('role', 'timer');
  const last = el('p', { className: 'last-change', id: control.id + '-last' });
  const next = el('p', { className: 'next-run', id: control.id + '-next' });
  row.append(countdown, last, next);
  showNextRun(next, r);
  showRelay(control, r);
  showCountdown(countdown, r);
  showLastChange(last, r);
  return row;
}

// Who or what a history entry's cause names: the actor a client named
// ("http:anna"), else the client's address ("tcp 10.0.0.2:40312"), else the
// cause itself ("board", "auto-off", "schedule night").
function causeShown(cause) {
  const words = cause.split(' ');
  if (words[0] !== 'tcp' || words.length < 3) return cause;
  return words.length >= 4 ? words.slice(3).join(' ') : words[0] + ' ' + words[1];
}

function agoText(atMs) {
  const seconds = Math.max(0, Math.round((Date.now() - atMs) / 1000));
  if (seconds < 60) return 'just now';
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return minutes + ' min ago';
  const hours = Math.floor(minutes / 60);
  if (hours < 48) return hours + ' h ago';
  return Math.floor(hours / 24) + ' days ago';
}

function showLastChange(node, r) {
  const c = r.last_change;
  node.textContent = c ? (c.value ? 'on ' : 'off ') + agoText(c.at_ms) + ', ' + causeShown(c.cause) : '';
  node.title = c ? c.at + ' ' + c.cause : '';
}

// A scheduled run in local time: the time alone today, with its date otherwise.
function runText(atUnix) {
  const when = new Date(atUnix * 1000);
  const two = (n) => String(n).padStart(2, '0');
  const clock = two(when.getHours()) + ':' + two(when.getMinutes());
  if (when.toDateString() === new Date().toDateString()) return clock;
  return when.getFullYear() + '-' + two(when.getMonth() + 1) + '-' + two(when.getDate()) + ' ' + clock;
}

function showNextRun(node, r) {
  const n = r.next_run;
  node.textContent = n ? 'next: ' + n.name + ' ' + runText(n.at_unix) : '';
  node.title = n ? n.at : '';
}

// The "ago" texts age with the clock, not only with the stream's reports.
setInterval(() => {
  servers.forEach((s) => s.boards.forEach((b) => b.relays.forEach((r, i) => {
    if (!r.last_change) return;
    const node = $(boardId(s.name, b) + '-r' + i + '-last');
    if (node) showLastChange(node, r);
  })));
}, 15000);

const historyLimit = 20;

function historyDetails(serverName, b) {
  const details = el('details', { className: 'history' });
  const summary = el('summary', { textContent: 'History' });
  summary.setAttribute('aria-label', 'History of ' + (b.name || ('board ' + b.index)));
  const list = el('ol');
  details.append(summary, list);
  details.addEventListener('toggle', () => { if (details.open) loadHistory(serverName, b, details); });
  return details;
}

// The board's newest changes, newest first, read afresh each time it opens
// and while it is open when a relay of it changes.
async function loadHistory(serverName, b, details) {
  const list = details.querySelector('ol');
  let entries;
  try {
    const answer = await request('GET', '/servers/' + encodeURIComponent(serverName) + '/history?board=' + b.index +
                                        '&limit=' + historyLimit);
    if (!answer.ok) {
      const text = await answer.json().catch(() => ({ error: 'error ' + answer.status }));
      list.replaceChildren(el('li', { textContent: answer.status === 501 ? 'This server keeps no history' : text.error }));
      return;
    }
    entries = await answer.json();
  } catch (e) { list.replaceChildren(el('li', { textContent: 'Gateway unreachable' })); return; }
  if (entries.length === 0) { list.replaceChildren(el('li', { textContent: 'No changes recorded' })); return; }
  list.replaceChildren(...entries.map((entry) => {
    const when = new Date(entry.at_ms);
    const item = el('li', {}, [el('span', { className: 'when', textContent: when.toLocaleString() }),
                               relayName(b, entry.relay) + ' ' + (entry.value ? 'on' : 'off') + ', ' + causeShown(entry.cause)]);
    item.title = entry.cause;
    return item;
  }));
}

// "On for": minutes in a small entry (fractions allowed), sent as whole
// seconds; the server switches the relay off when they have passed.
const maxTimerSeconds = 604800;
function onForControls(serverName, b, i, name) {
  const minutes = el('input', { type: 'number', className: 'for-minutes', min: '0.1', max: String(maxTimerSeconds / 60),
                                step: 'any', value: '15' });
  minutes.setAttribute('aria-label', 'Minutes on for ' + name);
  const button = el('button', { type: 'button', className: 'on-for', textContent: 'On for' });
  button.setAttribute('aria-label', 'On for minutes: ' + name);
  button.addEventListener('click', () => {
    const seconds = Math.round(Number(minutes.value) * 60);
    if (!(seconds >= 1 && seconds <= maxTimerSeconds)) {
      setStatus('On for: from 1 second to 7 days (' + maxTimerSeconds / 60 + ' minutes)');
      return;
    }
    act(serverName, b, i, 'on', { seconds });
  });
  return el('span', { className: 'on-for-group' }, [minutes, button]);
}

function clockText(ms) {
  const total = Math.max(0, Math.ceil(ms / 1000));
  const days = Math.floor(total / 86400);
  const h = Math.floor(total / 3600) % 24;
  const m = Math.floor(total / 60) % 60;
  const sec = String(total % 60).padStart(2, '0');
  if (days > 0) return days + 'd ' + h + ':' + String(m).padStart(2, '0') + ':' + sec;
  if (h > 0) return h + ':' + String(m).padStart(2, '0') + ':' + sec;
  return m + ':' + sec;
}

function showCountdown(countdown, r) {
  const idle = !r.timer || r.endsAt === undefined;
  countdown.classList.toggle('idle', idle);
  if (idle) return;
  countdown.textContent = (r.timer.value_after ? 'on in ' : 'off in ') + clockText(r.endsAt - performance.now());
}

// The countdowns run on between the stream's reports; at zero they wait for
// the server's word that the switch is done.
setInterval(() => {
  servers.forEach((s) => s.boards.forEach((b) => b.relays.forEach((r, i) => {
    if (!r.timer) return;
    const countdown = $(boardId(s.name, b) + '-r' + i + '-countdown');
    if (countdown) showCountdown(countdown, r);
  })));
}, 250);

function showRelay(control, r) {
  if (control.classList.contains('switch')) {
    control.setAttribute('aria-checked', String(r.on));
    control.textContent = r.on ? 'On' : 'Off';
  } else {
    control.dataset.on = String(r.on);
  }
  control.dataset.state = r.on ? 'on' : 'off';
}

function updateRelay(serverName, b, i) {
  const control = $(boardId(serverName, b) + '-r' + i);
  if (control) showRelay(control, b.relays[i]);
  const countdown = $(boardId(serverName, b) + '-r' + i + '-countdown');
  if (countdown) showCountdown(countdown, b.relays[i]);
  const last = $(boardId(serverName, b) + '-r' + i + '-last');
  if (last) showLastChange(last, b.relays[i]);
  const next = $(boardId(serverName, b) + '-r' + i + '-next');
  if (next) showNextRun(next, b.relays[i]);
}

$('login').addEventListener('submit', async (e) => {
  e.preventDefault();
  $('login-error').textContent = '';
  let answer;
  try {
    answer = await request('POST', '/login', { user: $('user').value, password: $('password').value });
  } catch (err) { $('login-error').textContent = 'Gateway unreachable'; return; }
  $('password').value = '';
  if (!answer.ok) { $('login-error').textContent = answer.status === 401 ? 'Wrong user name or password' : 'Login failed (' + answer.status + ')'; return; }
  start();
});

$('logout').addEventListener('click', async () => {
  await request('POST', '/logout').catch(() => {});
  showLogin();
});

start();
)JS";
  return script;
}

// The text is written by hand and not generated from the handlers, so a change to a route, a field
// or a limit has to be made here as well. Some numbers also stand in PageScript: the 604800
// seconds an "on for" may last is maxTimerSeconds there, and the 1.5 second lease of a hold
// without a body equals leaseSeconds. A board has relays 0 to 7, one bit each, hence the 255 as
// the largest state: with relays 0 and 2 on, the state is 1 + 4 = 5.
const std::string& OpenApiJson() {
  // In a raw string the backslashes before the quotes in the first description reach the client
  // unchanged, where JSON needs them; an ordinary literal would need each of them doubled. Paths
  // are relative to the server entry, so /me means /api/v1/me. Basic authentication is set for the
  // whole document, and the empty security lists on /login and /openapi.json lift it for those
  // two. Failures are described once, under the default response that refers to the shared Error.
  // A relay leaves timer out when no switch is due while the timer event sends null; the page's
  // showCountdown treats both as idle.
  static const std::string json = R"JSON({
  "openapi": "3.0.3",
  "info": {
    "title": "Kestrova gateway",
    "version": "1",
    "description": "Read and switch the relays of every Kestrova server the gateway drives. Authenticate with HTTP Basic credentials from the gateway's users file; switching needs the operate role. Errors are JSON objects {\"error\": text, \"status\": code}."
  },
  "servers": [{"url": "/api/v1"}],
  "security": [{"basic": []}],
  "components": {
    "securitySchemes": {"basic": {"type": "http", "scheme": "basic"}},
    "parameters": {
      "server": {"name": "server", "in": "path", "required": true, "schema": {"type": "string"}, "description": "Server name from the gateway's settings"},
      "board": {"name": "board", "in": "path", "required": true, "schema": {"type": "integer", "minimum": 0}},
      "relay": {"name": "relay", "in": "path", "required": true, "schema": {"type": "integer", "minimum": 0, "maximum": 7}}
    },
    "schemas": {
      "Relay": {"type": "object", "properties": {
        "index": {"type": "integer"}, "name": {"type": "string"}, "on": {"type": "boolean"},
        "kind": {"type": "string", "enum": ["toggling", "momentary"]},
        "timer": {"$ref": "#/components/schemas/Timer"},
        "last_change": {"$ref": "#/components/schemas/LastChange"},
        "next_run": {"$ref": "#/components/schemas/NextRun"}}},
      "NextRun": {"type": "object", "description": "Present while a schedule the server runs on the relay has a next run: the soonest",
        "properties": {"name": {"type": "string", "description": "the schedule's name"},
          "at": {"type": "string", "format": "date-time", "description": "UTC, ISO 8601, to the second"},
          "at_unix": {"type": "integer", "description": "the same time in seconds since 1970 (UTC)"}}},
      "Schedule": {"type": "object", "properties": {
        "board": {"type": "integer"}, "relay": {"type": "integer", "minimum": 0, "maximum": 7},
        "name": {"type": "string"},
        "next_run": {"type": "string", "format": "date-time", "nullable": true, "description": "UTC, ISO 8601; null when the schedule has no next run, or the server does not trust its clock yet"},
        "next_run_unix": {"type": "integer", "nullable": true, "description": "the same time in seconds since 1970 (UTC)"},
        "last_run": {"type": "string", "format": "date-time", "nullable": true, "description": "UTC, ISO 8601; null when it has never run"},
        "last_run_unix": {"type": "integer", "nullable": true}}},
      "LastChange": {"type": "object", "description": "Present once the server's history has an entry for the relay: its newest",
        "properties": {"at": {"type": "string", "format": "date-time", "description": "UTC, ISO 8601, with milliseconds"},
          "at_ms": {"type": "integer", "description": "the same time in milliseconds since 1970 (UTC)"},
          "value": {"type": "boolean", "description": "the relay's state after the change"},
          "cause": {"type": "string", "description": "what made the change: tcp <address>:<port> <command word> [<actor>] for a client's command (actor http:<user> for this API, mqtt for MQTT), or pulse-end, timer-end, auto-off, interlock, board, start, reconnect"}}},
      "HistoryEntry": {"type": "object", "properties": {
        "at": {"type": "string", "format": "date-time", "description": "UTC, ISO 8601, with milliseconds"},
        "at_ms": {"type": "integer"}, "board": {"type": "integer"}, "relay": {"type": "integer", "minimum": 0, "maximum": 7},
        "value": {"type": "boolean"}, "cause": {"type": "string", "description": "as in LastChange"}}},
      "Timer": {"type": "object", "description": "Present only while the server owes the relay a switch: the end of an on or off with seconds, of a pulse or hold, or an auto-off",
        "properties": {"value_after": {"type": "boolean", "description": "the relay's state once the switch is done"},
          "ms_left": {"type": "integer", "minimum": 0, "description": "milliseconds until then, as the response was written"}}},
      "Board": {"type": "object", "properties": {
        "index": {"type": "integer"}, "name": {"type": "string"},
        "link": {"type": "string", "enum": ["answering", "silent", "not-open"]},
        "available": {"type": "boolean"},
        "state": {"type": "integer", "minimum": 0, "maximum": 255, "description": "bit n set: relay n on"},
        "relays": {"type": "array", "items": {"$ref": "#/components/schemas/Relay"}}}},
      "Server": {"type": "object", "properties": {
        "name": {"type": "string"}, "online": {"type": "boolean"},
        "boards": {"type": "array", "items": {"$ref": "#/components/schemas/Board"}}}},
      "Ok": {"type": "object", "properties": {"ok": {"type": "boolean"}}},
      "Error": {"type": "object", "properties": {"error": {"type": "string"}, "status": {"type": "integer"}}}
    },
    "responses": {
      "Error": {"description": "Failure: 400 bad body, duration or query parameter, 401 wrong or missing credentials, 403 read-only user, 404 unknown server, board or relay, 405 wrong method, 413 body too large, 501 the server does not know timers, keeps no history or runs no schedules, 503 server unreachable or board unavailable",
                "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "Ok": {"description": "The server carried out the command", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Ok"}}}}
    }
  },
  "paths": {
    "/servers": {"get": {"summary": "Every server with its boards and relays",
      "responses": {"200": {"description": "All servers", "content": {"application/json": {"schema": {"type": "object", "properties": {"servers": {"type": "array", "items": {"$ref": "#/components/schemas/Server"}}}}}}}, "default": {"$ref": "#/components/responses/Error"}}}},
    "/servers/{server}": {"parameters": [{"$ref": "#/components/parameters/server"}],
      "get": {"summary": "One server", "responses": {"200": {"description": "The server", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Server"}}}}, "default": {"$ref": "#/components/responses/Error"}}}},
    "/servers/{server}/history": {"parameters": [{"$ref": "#/components/parameters/server"}],
      "get": {"summary": "The server's history of relay changes, newest first",
        "parameters": [
          {"name": "board", "in": "query", "required": false, "schema": {"type": "integer", "minimum": 0}, "description": "only this board's changes"},
          {"name": "relay", "in": "query", "required": false, "schema": {"type": "integer", "minimum": 0, "maximum": 7}, "description": "only this relay's changes; needs board"},
          {"name": "limit", "in": "query", "required": false, "schema": {"type": "integer", "minimum": 1, "maximum": 1000, "default": 50}, "description": "at most this many entries"}],
        "responses": {"200": {"description": "The newest entries", "content": {"application/json": {"schema": {"type": "array", "items": {"$ref": "#/components/schemas/HistoryEntry"}}}}}, "default": {"$ref": "#/components/responses/Error"}}}},
    "/servers/{server}/schedules": {"parameters": [{"$ref": "#/components/parameters/server"}],
      "get": {"summary": "The schedules the server runs, in the order of its settings file, with their next and last runs as the gateway last read them (at least once a minute, and right after a next run has passed)",
        "responses": {"200": {"description": "Every schedule", "content": {"application/json": {"schema": {"type": "array", "items": {"$ref": "#/components/schemas/Schedule"}}}}}, "default": {"$ref": "#/components/responses/Error"}}}},
    "/servers/{server}/boards/{board}": {"parameters": [{"$ref": "#/components/parameters/server"}, {"$ref": "#/components/parameters/board"}],
      "get": {"summary": "One board", "responses": {"200": {"description": "The board", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Board"}}}}, "default": {"$ref": "#/components/responses/Error"}}}},
    "/servers/{server}/boards/{board}/state": {"parameters": [{"$ref": "#/components/parameters/server"}, {"$ref": "#/components/parameters/board"}],
      "put": {"summary": "Set every relay of a board at once",
        "requestBody": {"required": true, "content": {"application/json": {"schema": {"type": "object", "required": ["state"], "properties": {"state": {"type": "integer", "minimum": 0, "maximum": 255}}}}}},
        "responses": {"200": {"$ref": "#/components/responses/Ok"}, "default": {"$ref": "#/components/responses/Error"}}}},
    "/servers/{server}/boards/{board}/relays/{relay}": {"parameters": [{"$ref": "#/components/parameters/server"}, {"$ref": "#/components/parameters/board"}, {"$ref": "#/components/parameters/relay"}],
      "get": {"summary": "One relay", "responses": {"200": {"description": "The relay", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Relay"}}}}, "default": {"$ref": "#/components/responses/Error"}}}},
    "/servers/{server}/boards/{board}/relays/{relay}/{action}": {"parameters": [{"$ref": "#/components/parameters/server"}, {"$ref": "#/components/parameters/board"}, {"$ref": "#/components/parameters/relay"},
        {"name": "action", "in": "path", "required": true, "schema": {"type": "string", "enum": ["on", "off", "toggle", "press", "release", "pulse", "hold"]},
         "description": "press holds a momentary relay on until release (and inverts any other relay); pulse switches the relay on for the given seconds; hold switches it on for a lease of the given seconds (1.5 without a body) that the server ends by itself unless the client sends hold again before it runs out, so a client that goes away never leaves the relay on; release or off lets go at once; on and off with seconds switch the relay now and back once they have passed, timed by the server"}],
      "post": {"summary": "Switch one relay",
        "requestBody": {"required": false, "description": "Only for pulse (required), hold (optional; 0.1 to 25.5 seconds in steps of 0.1) and on and off (optional; a whole number of seconds from 1 to 604800, 7 days)", "content": {"application/json": {"schema": {"type": "object", "properties": {"seconds": {"type": "number", "minimum": 0.1, "maximum": 604800}}}}}},
        "responses": {"200": {"$ref": "#/components/responses/Ok"}, "default": {"$ref": "#/components/responses/Error"}}}},
    "/events": {"get": {"summary": "Server-Sent Events: changes as they happen",
      "description": "Events: snapshot (data: {servers: [...]}, first and after a server comes back), relay ({server, board, relay, on}), board ({server, board, available}), server ({server, online}), timer ({server, board, relay, timer: {value_after, ms_left} or null once the switch is done or cancelled}), history ({server, board, relay, last_change}: the relay's newest history entry is another), schedule ({server, board, relay, next_run: {name, at, at_unix} or null}: the relay's soonest scheduled run is another). A comment line every KeepAlive seconds.",
      "responses": {"200": {"description": "An endless event stream", "content": {"text/event-stream": {"schema": {"type": "string"}}}}, "default": {"$ref": "#/components/responses/Error"}}}},
    "/me": {"get": {"summary": "The caller's user name and role",
      "responses": {"200": {"description": "Who you are", "content": {"application/json": {"schema": {"type": "object", "properties": {"user": {"type": "string"}, "role": {"type": "string", "enum": ["read-only", "operate"]}}}}}}, "default": {"$ref": "#/components/responses/Error"}}}},
    "/login": {"post": {"summary": "The page's login: sets a session cookie", "security": [],
      "requestBody": {"required": true, "content": {"application/json": {"schema": {"type": "object", "required": ["user", "password"], "properties": {"user": {"type": "string"}, "password": {"type": "string"}}}}}},
      "responses": {"200": {"description": "Logged in; cookie set"}, "default": {"$ref": "#/components/responses/Error"}}}},
    "/logout": {"post": {"summary": "Ends the page's session", "responses": {"200": {"$ref": "#/components/responses/Ok"}}}},
    "/openapi.json": {"get": {"summary": "This description", "security": [], "responses": {"200": {"description": "OpenAPI 3 document"}}}}
  }
}
)JSON";
  // Nothing here parses the text, so a missing comma or brace still compiles and comes to light
  // only in the client that reads it. The same goes for references: each $ref must spell out a key
  // under components, such as #/components/schemas/Timer, and renaming that key means changing
  // every reference to it. The line breaks inside the literal are part of the string, and JSON
  // allows them between its tokens but not inside a quoted text, so a long description has to stay
  // on one line.
  return json;
}

}  // namespace kestrova::gateway
