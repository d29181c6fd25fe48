// User rosters in a real browser against the real program and the simulator: a roster made on
// the page and attached to a schedule made on the page disables a plain user at the next minute
// and never an administrator; a renamed roster is still fired by its schedule; a deleted one
// leaves the schedule without the target.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  adminPassword, adminUser, login, screenshot, simCall, startStack, stopStack, until,
} from './harness.mjs';

// Users of the default simulator fixture.
const operator = '{3b8f1c2d-4e5a-4b6c-9d7e-0f1a2b3c4d5e}'; // local, plain, enabled
const viewer = '{e1f2a3b4-c5d6-4e7f-8a9b-0c1d2e3f4a5b}'; // ldap, plain, enabled
const guard = '{0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e}'; // local, plain, disabled
const hostileName = '<img src=x onerror="window.__pwned=1">';

async function enabledByName(stack) {
  const users = await simCall(stack, 'users');
  return Object.fromEntries(users.map((u) => [u.name, u.isEnabled !== false]));
}

const row = (id) => `#roster-members tr[data-user-id="${id}"]`;

async function recentActions(page, stack) {
  await page.goto(`${stack.base}/schedule-status.html`);
  return page.locator('#recent-actions tbody tr').allTextContents();
}

test('a roster on a schedule disables a plain user at the next minute, never an administrator', async () => {
  const stack = await startStack({ version: '6.4' });
  try {
    await simCall(stack, 'users', {
      method: 'POST',
      body: { name: hostileName, password: 'Sim-Hostile-1', type: 'local', isEnabled: true,
        permissions: 'GlobalViewLivePermission', fullName: '<b>Mallory</b>', email: 'm@example.com' },
    });
    const page = await stack.context.newPage();
    await login(page, stack, adminUser, adminPassword);

    // The new form offers eligible users only, at their current states; hostile names are text.
    await page.goto(`${stack.base}/user-roster.html?new`);
    assert.equal(await page.inputValue('#roster_name'), 'New_User_Roster');
    const offered = await page.locator('#roster-members .member-user').allTextContents();
    assert.deepEqual([...offered].sort(), [hostileName, 'guard', 'ldap.viewer', 'operator'].sort());
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.isChecked(`${row(operator)} input[name=member_enable]`), true);
    assert.equal(await page.isChecked(`${row(guard)} input[name=member_enable]`), false);

    // A name with a blank goes back to the form with the reason.
    await page.fill('#roster_name', 'Night Crew');
    await page.evaluate(() => document.getElementById('roster_name').removeAttribute('pattern'));
    await Promise.all([page.waitForEvent('load'), page.click('#save-roster')]);
    assert.match(await page.textContent('#form-error'), /User Roster name cannot contain spaces/);

    // Night_Crew: operator and the LDAP viewer, both to be disabled.
    await page.goto(`${stack.base}/user-roster.html?new`);
    await page.fill('#roster_name', 'Night_Crew');
    for (const id of [operator, viewer]) {
      await page.check(`${row(id)} input[name=member_include]`);
      await page.uncheck(`${row(id)} input[name=member_enable]`);
    }
    await screenshot(page, 'user-roster-form');
    await Promise.all([page.waitForURL(`${stack.base}/user-roster.html`), page.click('#save-roster')]);
    const crew = page.locator('.roster-entry#Night_Crew');
    assert.equal(await crew.locator('.roster-count').textContent(), '2 members');
    await screenshot(page, 'user-roster-list');

    // The viewer becomes an Nx administrator after joining: the roster must not disable them.
    await simCall(stack, 'users/ldap.viewer', { method: 'PATCH', body: { permissions: 'GlobalAdminPermission' } });

    await page.goto(`${stack.base}/schedule.html?new`);
    await page.fill('#schedule_name', 'Crew_Off');
    await page.fill('#cron_string', '* * * * *');
    await page.check('input[name=schedule_include][value=Night_Crew]');
    await Promise.all([page.waitForURL(`${stack.base}/schedule.html`), page.click('#save-schedule')]);
    assert.equal(await page.locator('#Crew_Off a[href="./user-roster.html#Night_Crew"]').count(), 1);

    const after = await until(() => enabledByName(stack), (u) => !u.operator, 75000);
    assert.equal(after.operator, false, 'the plain user is disabled at the next minute');
    assert.equal(after['ldap.viewer'], true, 'an administrator is never disabled');
    assert.equal(after.admin, true);
    assert.equal(after.manager, true);

    let recent = await until(() => recentActions(page, stack),
      (r) => r.some((t) => t.includes('Crew_Off') && t.includes('userroster:Night_Crew')), 10000);
    assert.ok(recent.some((t) => t.includes('Crew_Off') && t.includes('Apply Targets') &&
      t.includes('userroster:Night_Crew') && t.includes('Success')), recent.join('\n'));
    assert.ok(recent.some((t) => t.includes('Night_Crew') && t.includes('Apply User Roster') && t.includes('Success')),
      recent.join('\n'));

    // From now on the schedule runs only when asked to ("Apply Now").
    await page.goto(`${stack.base}/schedule.html?edit&name=Crew_Off`);
    await page.fill('#cron_string', '0 0 1 1 *');
    await Promise.all([page.waitForURL(`${stack.base}/schedule.html`), page.click('#save-schedule')]);
    await simCall(stack, 'users/operator', { method: 'PATCH', body: { isEnabled: true } });

    // The edit form no longer offers the new administrator; saving it as shown drops them.
    await page.goto(`${stack.base}/user-roster.html?edit&name=Night_Crew`);
    assert.equal(await page.locator(row(viewer)).count(), 0);
    assert.equal(await page.isChecked(`${row(operator)} input[name=member_include]`), true);
    // Renamed: the schedule follows the new name.
    await page.fill('#roster_name', 'Late_Crew');
    await Promise.all([page.waitForURL(`${stack.base}/user-roster.html`), page.click('#save-roster')]);
    assert.equal(await page.locator('.roster-entry#Late_Crew .roster-count').textContent(), '1 members');
    assert.equal(await page.locator('.roster-entry#Night_Crew').count(), 0);

    await page.goto(`${stack.base}/schedule.html?edit&name=Crew_Off`);
    assert.equal(await page.isChecked('input[name=schedule_include][value=Late_Crew]'), true);
    assert.equal(await page.locator('input[name=schedule_include][value=Night_Crew]').count(), 0);

    assert.equal((await enabledByName(stack)).operator, true);
    await page.goto(`${stack.base}/schedule.html`);
    await Promise.all([page.waitForURL(`${stack.base}/schedule.html`),
      page.click('#Crew_Off a:has-text("Apply Now")')]);
    assert.equal((await enabledByName(stack)).operator, false, 'Apply Now fires the renamed roster');
    recent = await recentActions(page, stack);
    assert.ok(recent.some((t) => t.includes('Crew_Off') && t.includes('userroster:Late_Crew')), recent.join('\n'));
    assert.ok(recent.some((t) => t.includes('Late_Crew') && t.includes('Apply User Roster')), recent.join('\n'));

    // Deleted through the edit form's confirmation: the schedule loses the target.
    await page.goto(`${stack.base}/user-roster.html?edit&name=Late_Crew`);
    await page.click('#delete-roster');
    await assert.doesNotReject(page.waitForSelector('#delete-roster-dialog.show'));
    assert.match(await page.textContent('#delete-roster-dialog .modal-body'), /Delete this User Roster\?/);
    await Promise.all([page.waitForURL(`${stack.base}/user-roster.html`), page.click('#confirm-delete-roster')]);
    assert.equal(await page.locator('.roster-entry').count(), 0);
    await page.goto(`${stack.base}/schedule.html`);
    assert.equal(await page.locator('#Crew_Off .badge:has-text("Event only")').count(), 1);
    await page.goto(`${stack.base}/schedule.html?edit&name=Crew_Off`);
    assert.equal(await page.locator('input[name=schedule_include][value=Late_Crew]').count(), 0);
    await page.close();
  } finally {
    await stopStack(stack);
  }
});
