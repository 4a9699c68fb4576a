// What the page knows, shared by its modules: the elements it drives and the
// latest readings from the service.
export const $ = (id) => document.getElementById(id);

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
  hoverX: null,
};
