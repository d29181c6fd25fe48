// Schedules in a real browser against the real program and the simulator: a schedule made on
// the page fires at the next minute and applies its rule group; "Apply Now" executes another at
// once and leaves its skip count alone.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  adminPassword, adminUser, login, night, office, ruleStates, saveGroup, simCall, startStack, stopStack, until,
} from './harness.mjs';

async function newSchedule(page, stack, name, cron, skip, target) {
  await page.goto(`${stack.base}/schedule.html?new`);
  await page.fill('#schedule_name', name);
  await page.fill('#cron_string', cron);
  await page.fill('#skip', String(skip));
  if (target) await page.check(`input[name=schedule_include][value=${target}]`);
  await Promise.all([page.waitForEvent('load'), page.click('#save-schedule')]);
}

test('a schedule made on the page fires at the next minute; Apply Now runs another at once', async () => {
  const stack = await startStack({ version: '6.4' });
  try {
    const page = await stack.context.newPage();
    await login(page, stack, adminUser, adminPassword);
    await page.goto(`${stack.base}/profiles.html?new`);
    await saveGroup(page, stack, 'Arm', [[office, false], [night, true]]);
    await saveGroup(page, stack, 'Disarm', [[office, true], [night, false]]);

    // A descriptor is refused with the parser's message and nothing is saved.
    await newSchedule(page, stack, 'Nightly', '@daily', 0, 'Arm');
    assert.match(await page.textContent('#form-error'),
      /Invalid cron string: parser does not accept descriptors: @daily/);
    await page.goto(`${stack.base}/schedule.html`);
    assert.equal(await page.locator('#Nightly').count(), 0);

    // The states are read once before the schedule's first minute ends: the save keeps clear
    // of a minute's last seconds, so that it cannot fire between the save and that read.
    const second = new Date().getSeconds();
    if (second >= 45) await new Promise((resolve) => setTimeout(resolve, (61 - second) * 1000));
    await newSchedule(page, stack, 'Nightly', '* * * * *', 0, 'Arm');
    await page.waitForURL(`${stack.base}/schedule.html`);
    assert.equal(await page.locator('#Nightly').count(), 1);
    assert.deepEqual(await ruleStates(stack), ['on', 'off']);
    assert.deepEqual(await until(() => ruleStates(stack), (s) => s[0] === 'off', 75000), ['off', 'on']);
    // The notification follows the apply on its own task.
    const nightly = async () => (await simCall(stack, 'events')).filter((e) => e.source === '_rivo_generic_event_Nightly');
    const events = await until(nightly, (e) => e.length >= 1, 10000);
    assert.ok(events.length >= 1);
    assert.equal(`${events[0].caption} ${events[0].description}`, 'schedule execute');

    // A rare schedule with skips, executed by hand: it applies at once and keeps its skips.
    await newSchedule(page, stack, 'Evening', '0 0 1 1 *', 3, 'Disarm');
    await page.goto(`${stack.base}/schedule.html?edit&name=Nightly`);
    await Promise.all([page.waitForURL(`${stack.base}/schedule.html`), page.click('#delete-schedule')]);
    await Promise.all([page.waitForURL(`${stack.base}/schedule.html`),
      page.click('#Evening a:has-text("Apply Now")')]);
    assert.deepEqual(await ruleStates(stack), ['on', 'off']);
    await page.goto(`${stack.base}/schedule.html?edit&name=Evening`);
    assert.equal(await page.inputValue('#skip'), '3');

    await page.goto(`${stack.base}/schedule-status.html`);
    const recent = await page.locator('#recent-actions tbody tr').allTextContents();
    assert.ok(recent.some((r) => r.includes('Nightly') && r.includes('Apply Targets') && r.includes('rulegroup:Arm')),
      recent.join('\n'));
    assert.ok(recent.some((r) => r.includes('Evening') && r.includes('rulegroup:Disarm') && r.includes('Success')),
      recent.join('\n'));
    await page.close();
  } finally {
    await stopStack(stack);
  }
});
