// Behind a relay, the relay says who is looking: a friend with a share code
// may look and listen but change nothing, so the page shows them no controls.
// Served directly (127.0.0.1) there is no relay and the path is unknown: the
// owner is looking.
export async function applyRole() {
  try {
    const r = await fetch('/.barkline/role', {credentials: 'same-origin', cache: 'no-store'});
    if (!r.ok) return 'owner';
    const {role} = await r.json();
    if (role === 'viewer') document.body.classList.add('viewer');
    return role;
  } catch {
    return 'owner';
  }
}

applyRole();
