// The timer road in a real browser: a timer with a start and a stop group and its soft trigger
// are made on the pages; a press in the simulator applies the start group at once and the stop
// group after the countdown, with the timer's generic events and the recent actions. For each
// soft-trigger shape: legacy (6.0), 6.3 and 6.4.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  adminPassword, adminUser, login, night, office, ruleStates, saveGroup, simCall, startStack, stopStack, until,
} from './harness.mjs';

for (const version of ['6.0', '6.3', '6.4']) {
  test(`a timer started from its soft trigger arms and disarms (Nx ${version})`, async () => {
    const stack = await startStack({ version });
    try {
      const page = await stack.context.newPage();
      await login(page, stack, adminUser, adminPassword);
      await page.goto(`${stack.base}/profiles.html?new`);  // the mirror and the handler rule
      await saveGroup(page, stack, 'Arm', [[office, false], [night, true]]);
      await saveGroup(page, stack, 'Disarm', [[office, true], [night, false]]);

      await page.goto(`${stack.base}/timers.html?new`);
      await page.fill('#timer_name', 'Porch');
      await page.fill('#sec', '3');
      await page.check('input[name=timer_start][value=Arm]');
      await page.check('input[name=timer_stop][value=Disarm]');
      await Promise.all([page.waitForEvent('load'), page.click('#save-timer')]);
      assert.equal(await page.textContent('#Porch .timer-state'), 'Stopped');
      assert.equal(await page.textContent('#Porch .timer-duration'), '0h 0m 3s');

      await Promise.all([page.waitForURL(`${stack.base}/timers.html`),
        page.click('#Porch a:has-text("Create Trigger")')]);
      const comments = (await simCall(stack, 'rules')).map((r) => r.legacy.comment || '');
      assert.ok(comments.includes('_rivo_event_trigger_Porch'), comments.join(', '));
      assert.ok(comments.includes('_rivo_generic_event_Porch'), comments.join(', '));

      assert.deepEqual(await ruleStates(stack), ['on', 'off']);
      const pressed = Date.now();
      await simCall(stack, 'softTrigger', { method: 'POST', body: { triggerName: 'Porch' } });
      // The start group within the next tick, the stop group after the three seconds.
      assert.deepEqual(await until(() => ruleStates(stack), (s) => s[0] === 'off', 3000), ['off', 'on']);
      await page.goto(`${stack.base}/timers.html`);
      assert.equal(await page.textContent('#Porch .timer-state'), 'Running');
      assert.deepEqual(await until(() => ruleStates(stack), (s) => s[0] === 'on', 8000), ['on', 'off']);
      assert.ok(Date.now() - pressed >= 3000);

      const events = (await simCall(stack, 'events')).filter((e) => e.source === '_rivo_generic_event_Porch');
      assert.deepEqual(events.map((e) => `${e.caption} ${e.description}`), ['timer start', 'timer stop']);

      await page.goto(`${stack.base}/timer-status.html`);
      const recent = await page.locator('#recent-actions tbody tr').allTextContents();
      const applied = recent.filter((row) => row.includes('Porch') && row.includes('Apply Rule Group'));
      assert.equal(applied.length, 2, recent.join('\n'));
      assert.ok(applied.every((row) => row.includes('Success')), applied.join('\n'));
      assert.ok(applied[0].includes('Disarm') && applied[1].includes('Arm'), applied.join('\n'));
      await page.close();
    } finally {
      await stopStack(stack);
    }
  });
}
