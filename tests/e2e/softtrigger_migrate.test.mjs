// The soft-trigger migration in a real browser: the Nx server gets a new id under a running
// program, whose soft trigger then no longer reaches it; the status page warns with the counts of
// its pre-scan, an administrator confirms the migration, and the button applies its rule group
// again.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import {
  adminPassword, adminUser, login, night, office, ruleStates, screenshot, simCall, startStack, stopStack, until,
} from './harness.mjs';

const marker = '_rivo_event_trigger_';
const newServerId = '{7e1d2c3b-4a59-4687-9a1b-2c3d4e5f6a7b}';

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

async function pressButton(stack, name) {
  await simCall(stack, 'softTrigger', { method: 'POST', body: { triggerName: name } });
  await simCall(stack, 'idle?timeoutMs=20000');
}

test('after the Nx server id changes, the status page migrates the soft triggers and the button works again', async () => {
  const stack = await startStack({ version: '6.4' });
  try {
    const page = await stack.context.newPage();
    await login(page, stack, adminUser, adminPassword);

    await page.goto(`${stack.base}/profiles.html?new`);
    await page.fill('#profile_name', 'Porch_Arm');
    await page.check(`tr[data-rule-id="${office}"] input[name=rule_include]`);
    await page.uncheck(`tr[data-rule-id="${office}"] input[name=rule_enable]`);
    await page.check(`tr[data-rule-id="${night}"] input[name=rule_include]`);
    await page.check(`tr[data-rule-id="${night}"] input[name=rule_enable]`);
    await Promise.all([page.waitForEvent('load'), page.click('#save-profile')]);
    await page.click('details#Porch_Arm summary');
    await Promise.all([page.waitForURL(`${stack.base}/profiles.html`),
      page.click('details#Porch_Arm a:has-text("Create Trigger")')]);

    await page.goto(`${stack.base}/status.html`);
    assert.equal(await page.locator('#soft-trigger-warning').count(), 0);

    // The server gets a new id; the old trigger still points at the old one.
    await simCall(stack, 'serverId', { method: 'POST', body: { serverId: newServerId } });
    await pressButton(stack, 'Porch_Arm');
    assert.deepEqual(await ruleStates(stack), ['on', 'off'], 'the stale button must not reach the program');

    // Saving the status form reads the server's identity again. A login belongs to one server:
    // the administrator logs in again and finds the warning on the status page.
    await press(page, '#submit-changes');
    await stack.context.clearCookies();
    await login(page, stack, adminUser, adminPassword);
    await page.goto(`${stack.base}/status.html`);
    assert.equal(await page.textContent('#nx-status'), 'Connected');
    assert.equal((await page.textContent('#soft-trigger-warning p')).trim(),
      'Soft Trigger migrate recommended: Soft Triggers need Soft Trigger migrate: Soft Trigger-bound Hardware ID '
      + 'or Soft Trigger API-shape has drifted from the live local server.');
    await screenshot(page, 'softtrigger-migrate-warning');

    const dialogs = await press(page, '#soft-trigger-migrate');
    assert.deepEqual(dialogs, ['Run Soft Trigger migrate?\n\nRewrite: 2\nOK: 0\nForeign-or-other: 0\n\n'
      + 'Foreign Soft Triggers are left alone. Soft Trigger bind advances only on full success.']);
    assert.equal(await page.textContent('#status-success'),
      'Success: Soft Trigger migrate success: rewrote 2 Soft Trigger(s); Soft Trigger bind advanced.');
    assert.equal(await page.locator('#soft-trigger-warning').count(), 0);
    await screenshot(page, 'softtrigger-migrate-done');

    const rules = await simCall(stack, 'rules');
    const ours = rules.filter((r) => (r.modern.comment || '').startsWith(marker)).map((r) => r.modern.comment);
    assert.deepEqual(ours.sort(), [`${marker}${newServerId.slice(1, -1)}`, `${marker}Porch_Arm`]);

    await pressButton(stack, 'Porch_Arm');
    assert.deepEqual(await until(() => ruleStates(stack), (s) => s[0] === 'off', 5000), ['off', 'on']);

    const log = fs.readFileSync(path.join(stack.dir, 'rivo.log'), 'utf8');
    assert.match(log, /msg="Soft Trigger migrate finished" outcome=success bindAdvanced=true items=2/);
    assert.equal(log.includes(adminPassword), false, 'the log holds the password');
    await page.close();
  } finally {
    await stopStack(stack);
  }
});
