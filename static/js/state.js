// What the page knows, shared by its modules: the elements it drives and the
// latest readings from the service.
export const $ = (id) => document.getElementById(id);

// Writes only what changed: a poll that finds everything as it was costs no
// style, layout or paint work.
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
  chipCapture: $('chip-capture'),
  chipLink: $('chip-link'),
  chipRecording: $('chip-recording'),
  chipShare: $('chip-share'),
  select: $('camera-select'),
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
};

export const state = {
  status: null,
  waveform: [],
  duration: 0,
  recording: true,
  cameraFps: 1,
  cameraTs: 0,
  pictureUrl: null, // object URL of the picture on screen
  offline: false,
  busy: false,
  srcDuration: -1, // session duration when the audio source was last set
  srcPart: 0, // the recording part in the player (1 is audio.wav)
  hoverX: null,
  // What the waveform shows: the whole session, or a stretch of it (seconds).
  view: null, // null, or { from, to, live } where live keeps the end at now
  // The drawn data: values from `from`, each covering `step` seconds.
  wave: { from: 0, step: 0.2, values: [] },
  events: [], // loud episodes: { start, end, peak }
  pictureAt: 0, // Date.now() when the picture on screen arrived
  currentEvent: -1, // the episode picked last
  playFromAt: null, // the session moment playback last started from
};
