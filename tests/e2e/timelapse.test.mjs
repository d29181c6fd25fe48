// Timelapses in a real browser against the real program and the simulator: a timelapse made on
// its page and ticked on a schedule "* * * * *" captures every camera at the next minute; the
// gallery shows the day and its pictures; deleting one camera's day removes exactly its files
// and the folders left empty; requests that name paths outside the tree are refused.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import {
  adminPassword, adminUser, login, screenshot, simCall, startStack, stopStack, until,
} from './harness.mjs';

const entrance = '{1d3f5a7c-9e0b-4d2f-8a4c-6e8a0c2e4a6c}';
const lobby = '{5b7d9f1b-3d4f-4b6d-8e8a-0c2e4a6c8e0a}';

// Every file below `root`, relative to it, sorted.
function filesBelow(root) {
  if (!fs.existsSync(root)) return [];
  return fs.readdirSync(root, { recursive: true })
    .filter((name) => fs.statSync(path.join(root, name)).isFile())
    .sort();
}

test('a schedule captures a timelapse that the gallery shows and deletes by camera and day', async () => {
  const stack = await startStack();
  try {
    const page = await stack.context.newPage();
    await login(page, stack, adminUser, adminPassword);

    await page.goto(`${stack.base}/timelapse.html?new`);
    assert.equal(await page.inputValue('#timelapse_id'), 'New_Timelapse');
    const storage = await page.locator('#storage_id option:checked').textContent();
    assert.match(storage, /\/storage\/main\/ \(.* free\)/);
    await page.fill('#timelapse_id', 'Site');
    await page.check(`tr[data-camera-id="${entrance}"] input[name=timelapse_camera]`);
    await page.check(`tr[data-camera-id="${lobby}"] input[name=timelapse_camera]`);
    await screenshot(page, 'timelapse-form');
    await Promise.all([page.waitForURL(`${stack.base}/timelapse.html`), page.click('#save-timelapse')]);
    assert.equal(await page.locator('#Site .timelapse-count').textContent(), '2 cameras');

    await page.goto(`${stack.base}/schedule.html?new`);
    await page.fill('#schedule_name', 'Snap');
    await page.fill('#cron_string', '* * * * *');
    await page.check('input[name=schedule_include][value=Site]');
    await Promise.all([page.waitForURL(`${stack.base}/schedule.html`), page.click('#save-schedule')]);

    const tree = path.join(stack.dir, 'storage', 'main', 'timelapse', 'Site');
    const pictures = () => filesBelow(tree).filter((f) => f.endsWith('.jpg') && !f.startsWith('.capture-staging'));
    const captured = await until(async () => pictures(), (p) => p.length >= 4, 75000);
    assert.equal(captured.length, 4, captured.join('\n'));
    // No further captures: the cameras stop answering, so later runs fail and add nothing.
    await simCall(stack, 'faults', {
      method: 'POST', body: { endpoint: 'rest/v4/devices/*/image', type: 'status', status: 503, times: 0 },
    });
    const run = path.basename(captured[0], '.jpg');
    const day = `${run.slice(0, 4)}-${run.slice(5, 7)}-${run.slice(8, 10)}`;
    const datePath = path.join(run.slice(0, 4), run.slice(5, 7), run.slice(8, 10));
    assert.deepEqual(pictures(), [
      path.join('Entrance', 'hi', datePath, `${run}.jpg`), path.join('Entrance', 'low', datePath, `${run}.jpg`),
      path.join('Lobby', 'hi', datePath, `${run}.jpg`), path.join('Lobby', 'low', datePath, `${run}.jpg`),
    ]);

    // The gallery: today is open, a camera panel loads its pictures when opened.
    await page.goto(`${stack.base}/timelapse-gallery.html?name=Site`);
    const dayPanel = page.locator(`details.gallery-day[data-key="${day}"]`);
    await dayPanel.waitFor();
    assert.equal(await dayPanel.evaluate((d) => d.open), true);
    assert.equal(await dayPanel.locator('.unit-count').first().textContent(), '2 pictures');
    const camera = page.locator(`details.gallery-camera[data-key="${day}/Entrance"]`);
    await camera.locator('summary').click();
    const preview = camera.locator('img.snapshot-preview');
    await preview.waitFor();
    await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, await preview.elementHandle());
    assert.equal(await preview.evaluate((img) => img.naturalWidth), 320);
    assert.equal(await camera.locator('.snapshot-time').textContent(), run.slice(11).replaceAll('_', ':'));
    await screenshot(page, 'timelapse-gallery');
    await preview.click();
    await page.waitForSelector('#snapshot-dialog.show');
    await page.waitForFunction(() => document.getElementById('snapshot-dialog-image').naturalWidth === 1920);
    assert.match(await page.textContent('#snapshot-dialog-caption'), new RegExp(`Entrance · ${day} · .* · 1 / 1`));
    // Bootstrap ignores a close while the dialog is still fading in (a slow machine makes that
    // window wide): close until it is gone.
    const closed = await until(async () => {
      await page.click('#snapshot-dialog .btn-close', { timeout: 2000 }).catch(() => {});
      return page.isHidden('#snapshot-dialog');
    }, (hidden) => hidden, 30000);
    assert.equal(closed, true);

    // The picture route answers as the gallery needs it, and refuses paths outside the tree.
    const imageUrl = (folder, resolution, runStamp) =>
      `${stack.base}/api/v1/?timelapseSnapshotImage&name=Site&folder=${folder}&resolution=${resolution}&run=${runStamp}`;
    const ok = await page.request.get(imageUrl('Entrance', 'hi', run));
    assert.equal(ok.status(), 200);
    assert.equal(ok.headers()['content-type'], 'image/jpeg');
    assert.equal(Number(ok.headers()['content-length']), fs.statSync(path.join(tree, captured[0])).size);
    assert.match(ok.headers()['cache-control'], /max-age/);
    for (const [folder, resolution, runStamp, status] of [
      ['..', 'hi', run, 400], ['..%2F..%2F..', 'hi', run, 400], ['Entrance', '..', run, 400],
      ['Entrance', 'hi', '2024_02_30_00_00_00', 400], ['Entrance', 'hi', '2001_01_01_00_00_00', 404],
    ]) {
      const res = await page.request.get(imageUrl(folder, resolution, runStamp));
      assert.equal(res.status(), status, `${folder} ${resolution} ${runStamp}`);
    }
    const stranger = await fetch(imageUrl('Entrance', 'hi', run));
    assert.equal(stranger.status, 401);
    assert.deepEqual(await stranger.json(), { error: 'authentication required' });

    // Deleting the camera's day removes exactly its files and prunes its empty folders.
    page.once('dialog', (dialog) => {
      assert.match(dialog.message(), new RegExp(`Delete 1 picture of camera Entrance on ${day}\\?`));
      dialog.accept();
    });
    await camera.locator('summary .unit-delete').click();
    await page.locator(`details.gallery-camera[data-key="${day}/Entrance"]`).waitFor({ state: 'detached' });
    assert.deepEqual(pictures(), [
      path.join('Lobby', 'hi', datePath, `${run}.jpg`), path.join('Lobby', 'low', datePath, `${run}.jpg`),
    ]);
    assert.equal(fs.existsSync(path.join(tree, 'Entrance')), false);
    assert.equal(await page.locator(`details.gallery-camera[data-key="${day}/Lobby"]`).count(), 1);

    // The schedule page's recent actions name the capture; the later runs failed.
    await page.goto(`${stack.base}/schedule-status.html`);
    const recent = await page.locator('#recent-actions tbody tr').allTextContents();
    assert.ok(recent.some((t) => t.includes('Snap') && t.includes('timelapse:Site') && t.includes('Success')),
      recent.join('\n'));
    await page.close();
  } finally {
    await stopStack(stack);
  }
});
