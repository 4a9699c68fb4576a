#pragma once

// The relay's own two pages. Labels come from strangers: they are only ever
// set as text, never as markup.

namespace barkline::relayd {

// On a camera host: takes the owner link or a viewer's ticket out of the
// address fragment, removes it from the address bar, and trades it for a
// cookie by a POST.
inline constexpr const char* kEnterPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><meta name="referrer" content="no-referrer">
<title>Opening camera…</title></head>
<body style="font-family:sans-serif"><p id="msg">Opening the camera…</p>
<script>
(async () => {
  const params = new URLSearchParams(location.hash.slice(1));
  history.replaceState(null, '', location.pathname);
  const body = {};
  if (params.get('owner')) body.owner = params.get('owner');
  if (params.get('ticket')) body.ticket = params.get('ticket');
  const r = await fetch('/.barkline/enter', {method: 'POST', credentials: 'same-origin',
    headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)});
  if (r.ok) { location.replace('/'); return; }
  document.getElementById('msg').textContent =
    'This link is not valid any more. Ask for a new one.';
})();
</script></body></html>
)html";

// On the relay's own host: the cameras a person added with share codes.
inline constexpr const char* kViewerPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><meta name="referrer" content="no-referrer">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Barkline cameras</title>
<style>
body{font-family:sans-serif;margin:2em;background:#f6f6f4}
.cam{display:inline-block;margin:0 1em 1em 0;padding:.5em;background:#fff;border-radius:6px;
 width:320px;vertical-align:top}
.cam img{width:320px;height:240px;object-fit:cover;background:#222;display:block}
.off{color:#999}
</style></head>
<body>
<h1>Cameras</h1>
<form id="add"><label>Share code <input id="code" autocomplete="off" maxlength="20"
 placeholder="XXXX-XXXX-XXXX"></label> <button>Add</button> <span id="err"></span></form>
<div id="list"></div>
<script>
const csrf = '{{CSRF}}';
async function post(path, body) {
  return fetch(path, {method: 'POST', credentials: 'same-origin',
    headers: {'Content-Type': 'application/json', 'X-CSRF-Token': csrf},
    body: JSON.stringify(body)});
}
async function load() {
  const r = await fetch('/api/cameras', {credentials: 'same-origin'});
  const list = document.getElementById('list');
  list.replaceChildren();
  if (!r.ok) return;
  for (const c of (await r.json()).cameras) {
    const div = document.createElement('div');
    div.className = 'cam' + (c.online ? '' : ' off');
    const img = document.createElement('img');
    if (c.online) img.src = '/api/picture?slug=' + encodeURIComponent(c.slug) + '&t=' + Date.now();
    img.alt = '';
    const name = document.createElement('div');
    name.textContent = c.label + (c.online ? '' : ' (offline)');
    const open = document.createElement('button');
    open.textContent = 'Open live view';
    open.disabled = !c.online;
    open.onclick = async () => {
      const o = await post('/api/open', {slug: c.slug});
      if (o.ok) location.href = (await o.json()).url;
    };
    div.append(img, name, open);
    list.append(div);
  }
}
document.getElementById('add').onsubmit = async (e) => {
  e.preventDefault();
  const err = document.getElementById('err');
  const r = await post('/api/add', {code: document.getElementById('code').value});
  err.textContent = r.ok ? '' : (await r.json()).error;
  if (r.ok) { document.getElementById('code').value = ''; load(); }
};
load();
setInterval(load, 30000);
</script></body></html>
)html";

}  // namespace barkline::relayd
