// The page's elements and the two writes every module uses. Bottom layer:
// imports nothing.
export const $ = (id) => document.getElementById(id);

// Writes only what changed: an update that finds everything as it was costs
// no style, layout or paint work.
export function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}
export function setClass(node, name) {
  if (node.className !== name) node.className = name;
}

export const el = {
  picture: $('picture'),
  message: $('camera-message'),
  messageText: $('camera-text'),
  label: $('label'),
  runInfo: $('run-info'),
  chipCapture: $('chip-capture'),
  chipLink: $('chip-link'),
  chipRecording: $('chip-recording'),
  chipShare: $('chip-share'),
  select: $('camera-select'),
  runSelect: $('run-select'),
  toggle: $('capture-toggle'),
  wave: $('wave'),
  hint: $('wave-hint'),
  hover: $('wave-hover'),
  player: $('player'),
  playToggle: $('play-toggle'),
  playTime: $('play-time'),
  audio: $('audio'),
  pictureAge: $('picture-age'),
  cameraRetry: $('camera-retry'),
  notice: $('notice'),
  episodesToggle: $('episodes-toggle'),
  episodes: $('episodes'),
  episodeList: $('episode-list'),
  zoomReset: $('zoom-reset'),
  strip: $('photo-strip'),
};
