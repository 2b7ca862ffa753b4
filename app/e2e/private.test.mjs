// The program's own files (backups, page state, window place, the log) are 0600 in 0700 folders,
// whatever the umask; folders left wider by an older version are tightened at start.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { kxcallPath, makeHome, startApp, until, userEnv } from '../../tools/e2e/harness.mjs';

const mode = (p) => fs.statSync(p).mode & 0o777;

// A home whose program folders an older version made 0755, with a 0644 log.
function wideHome() {
  const home = makeHome();
  const cfg = path.join(home, '.config', 'Marrowquill');
  const local = path.join(home, '.local', 'share', 'Marrowquill');
  for (const d of [path.join(cfg, 'backups'), path.join(local, 'logs')]) fs.mkdirSync(d, { recursive: true });
  for (const d of [cfg, path.join(cfg, 'backups'), local, path.join(local, 'logs')]) fs.chmodSync(d, 0o755);
  fs.writeFileSync(path.join(local, 'logs', 'marrowquill.log'), '');
  fs.chmodSync(path.join(local, 'logs', 'marrowquill.log'), 0o644);
  return { home, cfg, local };
}

describe('private files of the program', () => {
  test('a save through the bridge with umask 022 leaves private backups; user files keep their modes', () => {
    const { home, cfg, local } = wideHome();
    try {
      const secret = path.join(home, 'secret.md');
      const shared = path.join(home, 'shared.md');
      fs.writeFileSync(secret, 'v1 secret');
      fs.chmodSync(secret, 0o600);
      fs.writeFileSync(shared, 'v1 shared');
      fs.chmodSync(shared, 0o644);
      const input = [
        ['kxSave', secret, 'v2 secret', '', true],
        ['kxSave', shared, 'v2 shared', '', true],
        ['kxStateSet', { theme: 'dark' }],
      ].map((l) => JSON.stringify(l) + '\n').join('');
      const r = spawnSync('sh', ['-c', 'umask 022 && exec "$0" -', kxcallPath], { env: userEnv(home), input, encoding: 'utf8', timeout: 120000 });
      assert.equal(r.status, 0, r.stderr);
      const backups = path.join(cfg, 'backups');
      const names = fs.readdirSync(backups).sort();
      assert.equal(names.length, 2, names.join(', '));
      const texts = names.map((n) => fs.readFileSync(path.join(backups, n), 'utf8')).sort();
      assert.deepEqual(texts, ['v1 secret', 'v1 shared']);
      for (const n of names) assert.equal(mode(path.join(backups, n)).toString(8), '600', n);
      for (const d of [cfg, backups, local, path.join(local, 'logs'), path.join(local, 'ui'), path.join(local, 'data')])
        assert.equal(mode(d).toString(8), '700', d);
      assert.equal(mode(path.join(cfg, 'state.json')).toString(8), '600');
      assert.equal(mode(path.join(local, 'logs', 'marrowquill.log')).toString(8), '600');
      // The user's own documents keep the modes they had.
      assert.equal(fs.readFileSync(secret, 'utf8'), 'v2 secret');
      assert.equal(mode(secret).toString(8), '600');
      assert.equal(mode(shared).toString(8), '644');
      // The folders above the program's are the user's.
      assert.equal(mode(path.join(home, '.config')).toString(8), (0o777 & ~0o022 & 0o755).toString(8));
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  test('the real program started with umask 022 keeps its state, window place, log and marker private', async () => {
    const { home, cfg, local } = wideHome();
    const was = process.umask(0o022);
    let app;
    try {
      app = await startApp({ home, keepHome: true });
      const logs = path.join(local, 'logs');
      assert.equal(mode(path.join(logs, 'session.lock')).toString(8), '600');
      assert.equal(mode(path.join(logs, 'marrowquill.log')).toString(8), '600');
      for (const d of [cfg, path.join(cfg, 'backups'), local, logs]) assert.equal(mode(d).toString(8), '700', d);
      await app.page.evaluate(() => kxStateSet({ sidebar: false }));
      await app.stop();
      app = null;
      assert.equal(mode(path.join(cfg, 'state.json')).toString(8), '600');
      const win = path.join(cfg, 'window.json');
      await until(() => fs.existsSync(win), 'window.json', 60000);
      assert.equal(mode(win).toString(8), '600');
    } finally {
      process.umask(was);
      await app?.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
});
