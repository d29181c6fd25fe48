// The web interface in a real browser against the real program and the Nx server simulator.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import {
  adminPassword, adminUser, fixtureWith, login, simInfo, plainPassword, plainUser, screenshot, startStack, stopStack,
} from './harness.mjs';

const hostileName = '"><img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>javascript:alert(3)';
const hostileId = '{1d3f5a7c-9e0b-4d2f-8a4c-6e8a0c2e4a6c}';
let stack;

before(async () => {
  stack = await startStack({ fixture: (dir) => fixtureWith(dir, { [hostileId]: hostileName }) });
});

after(async () => {
  if (stack) await stopStack(stack);
});

test('an administrator logs in, sees the cameras with thumbnails and exports them', async () => {
  const page = await stack.context.newPage();
  await login(page, stack, adminUser, adminPassword);
  assert.match(await page.textContent('main'), /Logged In/);
  await screenshot(page, 'login-admin');

  await page.goto(`${stack.base}/passwords.html?showThumbnails`);
  const rows = page.locator('#cameras tbody tr');
  assert.equal(await rows.count(), 5);
  assert.equal(await page.textContent('#camera-count'), '5');
  const thumbs = page.locator('#cameras img.camera-thumbnail');
  assert.equal(await thumbs.count(), 3);  // Offline and Unauthorized cameras show N/A
  assert.equal(await page.locator('#cameras .badge.text-bg-danger', { hasText: 'N/A' }).count(), 2);
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#cameras img'))
    .every((img) => img.complete && img.naturalWidth > 0));
  const widths = await thumbs.evaluateAll((imgs) => imgs.map((img) => img.naturalWidth));
  assert.deepEqual(widths, [320, 320, 320]);
  await screenshot(page, 'passwords-thumbnails');

  await thumbs.first().click();
  await page.locator('#thumbnail-dialog.show').waitFor();
  assert.equal(await page.textContent('#thumbnail-dialog-title'), 'Camera Thumbnail');
  await screenshot(page, 'thumbnail-dialog');
  await page.click('#thumbnail-dialog .modal-footer button');
  await page.locator('#thumbnail-dialog.show').waitFor({ state: 'detached' }).catch(() => {});

  const button = page.locator('[data-rivo-export-table="cameras"]');
  // The page fetches every picture again through Rivo and the Nx server before it offers the
  // file; on a machine busy with other tests that may take longer than Playwright's 30 s default.
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 120000 }), button.click()]);
  const today = new Date();
  const stamp = `${today.getFullYear()}${String(today.getMonth() + 1).padStart(2, '0')}${String(today.getDate()).padStart(2, '0')}`;
  assert.equal(download.suggestedFilename(), `CameraList_${stamp}.html`);
  const exported = fs.readFileSync(await download.path(), 'utf8');
  assert.ok(exported.startsWith('<table'), exported.slice(0, 80));
  const embedded = exported.match(/<img[^>]*src="data:image\/jpeg[^"]*"/g) || [];
  assert.equal(embedded.length, 3);
  assert.doesNotMatch(exported, /src="\/api\/v1\//);
  await page.locator('[data-rivo-export-table="cameras"]', { hasText: 'Export Complete' }).waitFor();

  // The exported file shows its pictures without the program.
  const view = await stack.context.newPage();
  await view.setContent(exported);
  const shown = await view.locator('img').evaluateAll((imgs) => imgs.map((img) => img.naturalWidth));
  assert.deepEqual(shown, [320, 320, 320]);
  await view.close();
  await page.close();
});

test('a user who is not an administrator is refused', async () => {
  const page = await stack.context.newPage();
  await stack.context.clearCookies();
  await login(page, stack, plainUser, plainPassword);
  assert.equal(await page.locator('#password').count(), 1);
  assert.doesNotMatch(await page.textContent('main'), /Logged In/);
  const cookies = await stack.context.cookies(stack.base);
  assert.equal(cookies.filter((c) => c.name === 'rivo-runtime-guid').length, 0);
  await page.goto(`${stack.base}/passwords.html`);
  assert.match(await page.textContent('main'), /Please Login to view camera passwords/);
  assert.equal(await page.locator('#cameras').count(), 0);
  await screenshot(page, 'passwords-refused');
  await page.close();
});

test('an unknown session token is refused and leaves the Nx connection alone', async () => {
  const page = await stack.context.newPage();
  await stack.context.clearCookies();
  const info = await simInfo(stack);
  const bare = info.serverId.replace(/[{}-]/g, '');
  await stack.context.addCookies([{ name: 'rivo-runtime-guid', value: `vms-${bare}-UnknownToken0123456789`, url: stack.base }]);
  await page.goto(`${stack.base}/index.html`);
  assert.equal(await page.locator('a[href="/login.html?login"]').count(), 1);
  assert.equal((await stack.context.cookies(stack.base)).filter((c) => c.name === 'rivo-runtime-guid').length, 0);
  // The program still reaches the Nx server: an administrator logs in right after.
  await login(page, stack, adminUser, adminPassword);
  assert.match(await page.textContent('main'), /Logged In/);
  await page.close();
});

test('a hostile camera name is shown as text and runs no script', async () => {
  const page = await stack.context.newPage();
  await stack.context.clearCookies();
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  await login(page, stack, adminUser, adminPassword);
  for (const target of ['/passwords.html', '/passwords.html?showThumbnails']) {
    await page.goto(stack.base + target);
    await page.waitForLoadState('load');
    const names = await page.locator('#cameras tbody strong').allTextContents();
    assert.ok(names.includes(hostileName), names.join(' | '));
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('#cameras img[src="x"]').count(), 0);
    assert.equal(await page.locator('#cameras script').count(), 0);
  }
  await screenshot(page, 'passwords-hostile');
  assert.deepEqual(dialogs, []);
  await page.close();
});

test('the server list, the help page and the logout', async () => {
  const page = await stack.context.newPage();
  await stack.context.clearCookies();
  await page.goto(`${stack.base}/servers.html`);
  assert.ok(await page.locator('#servers tbody tr').count() >= 4);
  const iconFont = await page.evaluate(async () => {
    await document.fonts.ready;
    return Array.from(document.fonts).some((f) => f.family.includes('bootstrap-icons') && f.status === 'loaded');
  });
  assert.equal(iconFont, true);
  await screenshot(page, 'servers');
  await page.goto(`${stack.base}/`);
  assert.equal(await page.locator('img[src="/img/Rivo_API_logo.png"]').evaluate((img) => img.naturalWidth), 480);
  await page.click('button[data-bs-target="#doc-schedules"]');
  await page.locator('#doc-schedules.show').waitFor();
  await screenshot(page, 'index');
  await login(page, stack, adminUser, adminPassword);
  await page.click('a[href="/login.html?logout"]');
  await page.waitForURL(`${stack.base}/index.html`);
  assert.equal(await page.locator('a[href="/login.html?login"]').count(), 1);
  await page.close();
});
