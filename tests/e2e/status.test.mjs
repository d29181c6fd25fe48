// The status page in a real browser against the real program and the simulator: a fresh
// installation without an Nx password takes the Nx account from a visitor until it is connected;
// then an administrator backs the database up, changes a rule group, restores the backup and
// finds the group as it was. Neither the pages nor the log ever show the password.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import {
  adminPassword, adminUser, login, night, office, plainPassword, plainUser, saveGroup, screenshot, simCall,
  startStack, stopStack,
} from './harness.mjs';

// The members of a rule group as its edit form shows them: [rule id, included, wanted on].
async function members(page, stack, name) {
  await page.goto(`${stack.base}/profiles.html?edit&name=${name}`);
  const out = [];
  for (const id of [office, night]) {
    out.push([id, await page.isChecked(`tr[data-rule-id="${id}"] input[name=rule_include]`),
      await page.isChecked(`tr[data-rule-id="${id}"] input[name=rule_enable]`)]);
  }
  return out;
}

const backupOptions = (page) => page.locator('#restore option').evaluateAll(
  (options) => options.map((o) => o.value).filter((v) => v));

// Submits the status form with the button `selector`, accepting the confirmation it asks for;
// the texts of the dialogs shown.
async function press(page, selector) {
  const dialogs = [];
  const onDialog = (dialog) => { dialogs.push(dialog.message()); dialog.accept(); };
  page.on('dialog', onDialog);
  await Promise.all([page.waitForEvent('load'), page.click(selector)]);
  page.off('dialog', onDialog);
  return dialogs;
}

test('a fresh installation is connected from the status page; a restore brings a rule group back', async () => {
  const stack = await startStack({
    version: '6.4',
    // No password; debug logging on, so that every Debug record is in the log to be checked.
    configure: ({ Password, ...rest }) => ({ ...rest, debug: 'true' }),
  });
  try {
    const page = await stack.context.newPage();

    // Without a password Rivo cannot reach the Nx server, and nobody can log in.
    await page.goto(`${stack.base}/status.html`);
    assert.equal(await page.textContent('#nx-status'), 'Not Connected');
    assert.equal(await page.inputValue('#nxport'), String(stack.simPort));
    assert.equal(await page.inputValue('#nxpassword'), '');
    assert.equal(await page.locator('#advanced-settings').count(), 0);
    await screenshot(page, 'status-first-installation');

    // A visitor enters the simulator's administrator account.
    await page.fill('#nxadminuser', adminUser);
    await page.fill('#nxpassword', adminPassword);
    await press(page, '#submit-changes');
    assert.equal(await page.textContent('#status-success'), 'Success: NxAdmin is set');
    assert.equal(await page.textContent('#nx-status'), 'Connected');
    assert.equal((await page.content()).includes(adminPassword), false, 'the page shows the password');
    assert.equal(await page.locator('#nx-config').count(), 0);
    assert.equal(await page.locator('#login-note a[href="./login.html"]').count(), 1);
    const config = fs.readFileSync(path.join(stack.dir, 'rivo', 'etc', 'config.json'), 'utf8');
    assert.equal(config.includes(adminPassword), false, 'config.json holds the password');

    // From now on a visitor's submission changes nothing.
    const visitor = await page.request.post(`${stack.base}/status.html`, {
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      data: `nxport=${stack.simPort}&nxadminuser=${plainUser}&nxpassword=${plainPassword}&submit=1`,
    });
    assert.equal(visitor.status(), 200);
    assert.equal((await visitor.text()).includes('id="status-success"'), false);

    // The administrator logs in and finds the account as the visitor entered it.
    await login(page, stack, adminUser, adminPassword);
    await page.goto(`${stack.base}/status.html`);
    assert.equal(await page.inputValue('#nxadminuser'), adminUser);
    assert.equal(await page.inputValue('#nxpassword'), '');
    assert.equal(await page.locator('#database-maintenance').count(), 1);

    // A rule group, then a backup of the database.
    await page.goto(`${stack.base}/profiles.html?new`); // fills the rule mirror the form refers to
    await saveGroup(page, stack, 'Night_Arm', [[office, false], [night, true]]);
    const armed = [[office, true, false], [night, true, true]];
    assert.deepEqual(await members(page, stack, 'Night_Arm'), armed);

    await page.goto(`${stack.base}/status.html`);
    assert.deepEqual(await backupOptions(page), []);
    // Restore without a chosen backup stops in the browser.
    const refused = [];
    page.once('dialog', (dialog) => { refused.push(dialog.message()); dialog.dismiss(); });
    await page.click('#restore-backup');
    assert.deepEqual(refused, ['Please select a backup file to restore from.']);
    assert.deepEqual(await press(page, '#create-backup'), ['Create a new database backup?']);
    // The account check of the same submission replaces the backup's line.
    assert.equal(await page.textContent('#status-success'), 'Success: NxAdmin is set');
    const made = await backupOptions(page);
    assert.equal(made.length, 1);
    assert.match(made[0], /^vavozaz_backup_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.db$/);
    assert.equal(await page.locator('#restore optgroup[label="Manual"] option').count(), 1);
    await screenshot(page, 'status-after-backup');

    // The group changes ...
    await saveGroup(page, stack, 'Night_Arm', [[office, true]]);
    assert.deepEqual(await members(page, stack, 'Night_Arm'), [[office, true, true], [night, false, false]]);

    // ... and the restore brings it back as it was.
    await page.goto(`${stack.base}/status.html`);
    await page.selectOption('#restore', made[0]);
    assert.deepEqual(await press(page, '#restore-backup'),
      ['Restore database from selected backup? This will replace the current database.']);
    assert.equal(await page.textContent('#status-success'), 'Success: NxAdmin is set');
    assert.equal(await page.locator('#status-error').count(), 0);
    const after = await backupOptions(page);
    assert.equal(after.length, 2);
    assert.equal(after.filter((name) => name.startsWith('pre_restore_backup_')).length, 1);
    assert.deepEqual(await members(page, stack, 'Night_Arm'), armed);
    await page.close();

    // The log names the fields of each submission, never the password that was entered.
    const log = fs.readFileSync(path.join(stack.dir, 'rivo.log'), 'utf8');
    assert.match(log, /msg="Status POST handler debug" fields=nxport,nxadminuser,nxpassword,submit /);
    assert.equal(log.includes(adminPassword), false, 'the log holds the password');
  } finally {
    await stopStack(stack);
  }
});

test('the web page in the Nx client: a failed upkeep shows on the status page until a later one succeeds', async () => {
  const stack = await startStack({ version: '6.4' });
  const rivoPages = async () => (await simCall(stack, 'pages')).filter((p) => p.name === 'Rivo');
  try {
    // The start-up made the page, pointing at the program.
    const made = await rivoPages();
    assert.equal(made.length, 1);
    assert.equal(made[0].url, `http://127.0.0.1:${stack.port}`);
    assert.deepEqual(made[0].proxyDomainAllowList, ['*']);

    const page = await stack.context.newPage();
    await login(page, stack, adminUser, adminPassword);
    await page.goto(`${stack.base}/status.html`);
    assert.equal(await page.locator('#webpage-warning').count(), 0);

    // The page list cannot be read; the next save of the form runs the upkeep again.
    await simCall(stack, 'faults', { method: 'POST', body: { endpoint: 'rest/v4/webPages', type: 'garbage' } });
    await press(page, '#submit-changes');
    assert.equal(await page.textContent('#nx-status'), 'Connected');
    const warning = (await page.textContent('#webpage-warning')).trim();
    assert.match(warning, /^Rivo Web Page ensure failed: list web pages: JSON parse error/);
    await screenshot(page, 'status-web-page-warning');

    // The list reads again: the warning is gone, and there is still one page.
    await simCall(stack, 'faults', { method: 'DELETE' });
    await press(page, '#submit-changes');
    assert.equal(await page.locator('#webpage-warning').count(), 0);
    assert.equal((await rivoPages()).length, 1);
    await page.close();
  } finally {
    await stopStack(stack);
  }
});
