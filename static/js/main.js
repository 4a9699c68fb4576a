// The live page: polls the service, shows the latest picture, draws the whole
// session's sound with its loud episodes and plays the recording from any
// moment of it. Each job lives in a module of its own; this one wires them
// up and starts polling.
import { state } from './state.js';
import { every } from './service.js';
import { initStatus, refreshStatus } from './status.js';
import { initCamera, pictureTick, refreshCameras, renderCamera } from './camera.js';
import { initWaveform, refreshLevels } from './waveform.js';
import { initPlayer, updatePlayTime } from './player.js';
import { initEpisodes, refreshEvents } from './episodes.js';

initStatus();
initCamera();
initWaveform();
initPlayer();
initEpisodes();

every(() => 2000, refreshStatus);
every(() => 1000, async () => {
  await refreshLevels();
  updatePlayTime();
  renderCamera(); // the picture's age
});
every(() => 3000, refreshEvents);
every(() => Math.min(10000, Math.max(100, 1000 / state.cameraFps)), pictureTick);
every(() => 15000, refreshCameras);
document.addEventListener('visibilitychange', () => {
  if (!document.hidden) pictureTick();
});
