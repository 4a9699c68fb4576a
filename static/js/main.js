// The live page: shows the latest picture, draws the whole session's sound
// with its loud episodes and plays the recording from any moment of it.
// Layers, each importing only those below it:
//   dom.js, format.js, notice.js   helpers
//   state.js                       what the page knows; named changes
//   service.js                     the stream from the service (or polling)
//   status, camera, waveform, player, episodes, runs   what is drawn
// This module wires them up and connects.
import { initStatus } from './status.js';
import { initCamera } from './camera.js';
import { initWaveform } from './waveform.js';
import { initPlayer } from './player.js';
import { initEpisodes } from './episodes.js';
import { initRuns } from './runs.js';
import { connect } from './service.js';

initStatus();
initCamera();
initWaveform();
initPlayer();
initEpisodes();
initRuns();
connect();
