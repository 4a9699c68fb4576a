// The notice over the waveform: a standing message (the service's state) and
// a passing one (a click that cannot play, say) that wins for a few seconds.
import { el, setText } from './dom.js';

let standing = null;
let passing = null;
let passingTimer = null;

function render() {
  const text = passing || standing;
  el.notice.hidden = !text;
  if (text) setText(el.notice, text);
}

export function setStandingNotice(text) {
  standing = text || null;
  render();
}

export function showNotice(text, ms) {
  passing = text;
  clearTimeout(passingTimer);
  passingTimer = setTimeout(() => {
    passing = null;
    render();
  }, ms);
  render();
}
