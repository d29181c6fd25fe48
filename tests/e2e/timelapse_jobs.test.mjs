// Archive and export jobs in a real browser against the real program, the simulator and the
// host's ffmpeg: a camera's day exported to MP4 and downloaded; the same day archived with
// "remove sources", its progress followed on the Archives tab to the end, the zip downloaded with
// every picture byte for byte, the pictures gone from the tree, and the encode kit of the zip
// run with ffmpeg into a playable video.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import {
  adminPassword, adminUser, login, screenshot, startStack, stopStack,
} from './harness.mjs';

const entrance = '{1d3f5a7c-9e0b-4d2f-8a4c-6e8a0c2e4a6c}';

function filesBelow(root) {
  if (!fs.existsSync(root)) return [];
  return fs.readdirSync(root, { recursive: true })
    .filter((name) => fs.statSync(path.join(root, name)).isFile())
    .sort();
}

const pad = (n) => String(n).padStart(2, '0');

// Frames, width, height and length of a video as ffprobe reads them.
function probe(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0', '-show_entries',
    'stream=nb_read_frames,width,height,duration', '-of', 'json', file]).toString();
  const stream = JSON.parse(out).streams[0];
  return { frames: Number(stream.nb_read_frames), width: stream.width, height: stream.height,
    seconds: Number(stream.duration) };
}

// The three pictures, each on screen for a third of the target length, at ffmpeg's default 25 frames a second.
function assertVideo(video, targetSeconds) {
  const msg = JSON.stringify(video);
  assert.equal(video.width, 640, msg);
  assert.equal(video.height, 360, msg);
  assert.ok(Math.abs(video.seconds - targetSeconds) < 0.1, msg);
  assert.equal(video.frames, Math.round(targetSeconds * 25), msg);
}

test('a day exported to video and archived with its pictures removed, both downloaded', async () => {
  const stack = await startStack();
  try {
    const page = await stack.context.newPage();
    await login(page, stack, adminUser, adminPassword);
    await page.goto(`${stack.base}/timelapse.html?new`);
    await page.fill('#timelapse_id', 'Site');
    await page.check(`tr[data-camera-id="${entrance}"] input[name=timelapse_camera]`);
    await Promise.all([page.waitForURL(`${stack.base}/timelapse.html`), page.click('#save-timelapse')]);

    // Three runs of today, real JPEGs in both sizes.
    const now = new Date();
    const day = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
    const tree = path.join(stack.dir, 'storage', 'main', 'timelapse', 'Site');
    const originals = {};
    for (const minute of ['05', '06', '07']) {
      const run = `${day.replaceAll('-', '_')}_07_${minute}_00`;
      for (const [resolution, size] of [['hi', '640x360'], ['low', '160x90']]) {
        const rel = path.join('Entrance', resolution, ...day.split('-'), `${run}.jpg`);
        fs.mkdirSync(path.dirname(path.join(tree, rel)), { recursive: true });
        execFileSync('ffmpeg', ['-y', '-loglevel', 'error', '-f', 'lavfi', '-i', `testsrc=size=${size}:rate=1`,
          '-frames:v', '1', path.join(tree, rel)]);
        originals[rel] = fs.readFileSync(path.join(tree, rel));
      }
    }

    await page.goto(`${stack.base}/timelapse-gallery.html?name=Site`);
    const dayPanel = page.locator(`details.gallery-day[data-key="${day}"]`);
    await dayPanel.waitFor();
    assert.equal(await page.locator('#no-ffmpeg').count(), 0, 'ffmpeg is on this host');

    // Export the camera's day.
    const camera = page.locator(`details.gallery-camera[data-key="${day}/Entrance"]`);
    await camera.locator('summary .unit-export').click();
    await page.waitForSelector('#export-dialog.show');
    await page.selectOption('#export-duration', '10');
    await page.click('#export-submit');
    await page.waitForSelector('#pane-exports.active');
    const exportRow = page.locator('#exports-rows tr.job-row').first();
    await page.waitForFunction(() => document.querySelector('#exports-rows tr.job-row')?.dataset.status === 'completed',
      null, { timeout: 120000 });
    assert.equal(await exportRow.locator('.job-scope').textContent(), 'camera');
    assert.equal(await exportRow.locator('.job-bucket').textContent(), `${day}_Entrance`);
    const [video] = await Promise.all([page.waitForEvent('download'), exportRow.locator('a.job-download').click()]);
    assert.match(video.suggestedFilename(), new RegExp(`^Site_camera_${day}_Entrance_Entrance_\\d{8}_\\d{6}\\.mp4$`));
    const videoPath = path.join(stack.dir, 'export.mp4');
    await video.saveAs(videoPath);
    assertVideo(probe(videoPath), 10);
    assert.equal(filesBelow(tree).filter((f) => f.endsWith('.jpg')).length, 6, 'an export keeps the pictures');

    // Archive the whole day, removing the pictures; the tab follows the job to its end.
    await page.click('#tab-snapshots');
    await dayPanel.locator(':scope > summary .unit-archive').click();
    await page.waitForSelector('#archive-dialog.show');
    assert.equal(await page.isChecked('#archive-remove'), true);
    assert.equal(await page.isVisible('#archive-remove-warning'), true);
    await page.click('#archive-submit');
    await page.waitForSelector('#pane-archives.active');
    await page.waitForFunction(
      () => document.querySelector('#archives-rows tr.job-row')?.dataset.status === 'completed', null,
      { timeout: 120000 });
    await screenshot(page, 'timelapse-archives');
    const archiveRow = page.locator('#archives-rows tr.job-row').first();
    assert.equal(await archiveRow.locator('.job-bucket').textContent(), day);
    assert.match(await archiveRow.locator('.job-size').textContent(), /^[\d.]+ (B|KB|MB)$/);
    assert.equal(await page.locator('#archives-active').isVisible(), false);

    const [zip] = await Promise.all([page.waitForEvent('download'), archiveRow.locator('a.job-download').click()]);
    assert.match(zip.suggestedFilename(), new RegExp(`^Site_day_${day}_\\d{8}_\\d{6}\\.zip$`));
    const zipPath = path.join(stack.dir, 'archive.zip');
    await zip.saveAs(zipPath);
    const unpacked = path.join(stack.dir, 'unpacked');
    execFileSync('unzip', ['-q', zipPath, '-d', unpacked]);
    for (const [rel, bytes] of Object.entries(originals)) {
      assert.ok(Buffer.compare(fs.readFileSync(path.join(unpacked, rel)), bytes) === 0, rel);
    }
    assert.deepEqual(filesBelow(path.join(unpacked, 'encode')),
      ['Entrance/README.txt', 'Entrance/export.bat', 'Entrance/export.sh', 'Entrance/frames.txt']);

    // The pictures are gone, from the tree and from the gallery.
    assert.deepEqual(filesBelow(tree).filter((f) => f.endsWith('.jpg')), []);
    await page.click('#tab-snapshots');
    await page.waitForSelector('#gallery-empty:not(.d-none)');

    // The kit makes the video on its own.
    const kit = path.join(unpacked, 'encode', 'Entrance');
    execFileSync('sh', ['export.sh'], { cwd: kit, stdio: 'ignore' });
    const readme = fs.readFileSync(path.join(kit, 'README.txt'), 'utf8');
    assert.match(readme, /^Frames: 3$/m);
    const target = Number(readme.match(/^Target duration: ([\d.]+) seconds$/m)[1]);
    assertVideo(probe(path.join(kit, 'Entrance_export.mp4')), target);

    // A download resumes from where it stopped.
    const cookies = await stack.context.cookies();
    const cookie = cookies.map((c) => `${c.name}=${c.value}`).join('; ');
    const href = await archiveRow.locator('a.job-download').getAttribute('href');
    const res = await fetch(`${stack.base}${href}`, { headers: { Cookie: cookie, Range: 'bytes=100-' } });
    assert.equal(res.status, 206);
    const whole = fs.readFileSync(zipPath);
    assert.equal(res.headers.get('content-range'), `bytes 100-${whole.length - 1}/${whole.length}`);
    assert.ok(Buffer.compare(Buffer.from(await res.arrayBuffer()), whole.subarray(100)) === 0);

    // A running job shows how far it has come and is followed until it ends. (The jobs above end
    // too fast to be seen running, so the list is answered here with one that runs.)
    const answers = [{ status: 'running', progress: 40 }, { status: 'running', progress: 85 }, { status: 'completed' }];
    await page.route(/timelapseArchiveList/, (route) => {
      const { status, progress } = answers.length > 1 ? answers.shift() : answers[0];
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({ jobs: [{
        jobId: '20240309_070500_9f3a11c0', timelapseId: 'Site', scope: 'day', bucketLabel: day, status,
        createdAt: `${day} 07:05:00`, scopedBytes: 1000, ...(progress === undefined ? {} : { progress }) }] }) });
    });
    await page.click('#tab-archives');
    const bar = page.locator('#archives-rows .job-progress');
    await bar.waitFor();
    assert.equal(await bar.getAttribute('aria-valuenow'), '40');
    assert.equal(await bar.locator('.progress-bar').textContent(), '40%');
    await screenshot(page, 'timelapse-archive-running');
    await page.waitForFunction(() => document.querySelector('#archives-rows .job-progress')?.getAttribute('aria-valuenow') === '85');
    await page.waitForFunction(() => document.querySelector('#archives-rows tr.job-row')?.dataset.status === 'completed');
    assert.equal(await bar.count(), 0);
  } finally {
    await stopStack(stack);
  }
});
