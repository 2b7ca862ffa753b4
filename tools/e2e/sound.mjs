// A PulseAudio server of a test's own, with a null sink as its default output, and a recorder of that
// sink's monitor that tells whether sound was made. The page tests and the desktop tests of reading
// aloud share it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Why sound cannot be checked here, or '' when it can.
export function soundSkip() {
  if (!fs.existsSync('/usr/bin/speech-dispatcher')) return 'speech-dispatcher is not installed (package speech-dispatcher)';
  if (!fs.existsSync('/usr/bin/pulseaudio')) return 'pulseaudio is not installed (package pulseaudio)';
  if (!fs.existsSync('/usr/bin/parec')) return 'parec is not installed (package pulseaudio-utils)';
  return '';
}

// Starts the server with its socket in dir; resolves once the socket is there. stop() ends it (by pid).
export async function startPulse(dir) {
  const sock = path.join(dir, 'pulse.sock');
  const proc = spawn('/usr/bin/pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no',
    '--disallow-module-loading', '--log-target=stderr',
    '-L', 'module-null-sink sink_name=mqnull', '-L', 'module-native-protocol-unix socket=' + sock,
    '-L', 'module-always-sink'], { env: { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, PULSE_RUNTIME_PATH: dir }, stdio: 'ignore' });
  let ended = false;
  proc.once('exit', () => (ended = true));
  const end = Date.now() + 15000;
  while (!fs.existsSync(sock)) {
    if (ended || Date.now() > end) {
      proc.kill('SIGKILL');
      throw new Error('the sound server did not start');
    }
    await sleep(50);
  }
  return { proc, server: 'unix:' + sock, stop() { if (!ended) proc.kill(); } };
}

// Records the sink's monitor until stop(), which gives the number of samples that were not silent.
export function recordMonitor(server) {
  const rec = spawn('/usr/bin/parec', ['-d', 'mqnull.monitor', '--format=s16le', '--rate=8000', '--channels=1', '--raw'],
    { env: { ...process.env, PULSE_SERVER: server }, stdio: ['ignore', 'pipe', 'ignore'] });
  let loud = 0;
  rec.stdout.on('data', (b) => {
    for (let i = 0; i + 1 < b.length; i += 2) if (Math.abs(b.readInt16LE(i)) > 200) loud++;
  });
  return { stop() { rec.kill(); return loud; } };
}
