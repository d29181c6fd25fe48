// The action history and the "in effect" board in a real browser, against the simulator (Nx 6.4):
// a rule group applied from its page, by its soft-trigger button, by a timer and by a schedule is
// listed with the right source after a restart, the filters and the CSV export hold the same rows,
// and a member rule switched by hand in Nx shows on the board until the group is applied again.
import assert from 'node:assert/strict';
import https from 'node:https';
import { test } from 'node:test';
import {
  adminPassword, adminUser, login, night, office, restartRivo, ruleStates, saveGroup, screenshot, simCall, startStack,
  stopStack, until,
} from './harness.mjs';

// A call of the simulator's Nx API, as the Nx client makes it; the answer's JSON.
function nxCall(stack, method, pathname, body, token) {
  return new Promise((resolve, reject) => {
    const headers = { 'Content-Type': 'application/json' };
    if (token) headers.Authorization = `Bearer ${token}`;
    const req = https.request(`${stack.simUrl}${pathname}`, { method, rejectUnauthorized: false, headers }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => (res.statusCode < 300 ? resolve(text ? JSON.parse(text) : null)
        : reject(new Error(`${method} ${pathname}: ${res.statusCode} ${text}`))));
    });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

// The history rows of the page as [source, by, item, action, target, outcome].
async function historyRows(page) {
  return page.locator('#history-rows tbody tr').evaluateAll((rows) => rows
    .filter((r) => r.children.length === 7)
    .map((r) => [...r.children].slice(1).map((td) => td.textContent.trim())));
}

test('the history lists every source after a restart and the board shows what is in effect', async () => {
  const stack = await startStack({ version: '6.4' });
  try {
    const page = await stack.context.newPage();
    await login(page, stack, adminUser, adminPassword);
    await page.goto(`${stack.base}/profiles.html?new`);  // the mirror and the handler rule
    await saveGroup(page, stack, 'Arm', [[office, false], [night, true]]);

    // From its page, then by its button in the Nx client.
    await page.goto(`${stack.base}/profiles.html`);
    await Promise.all([page.waitForURL(`${stack.base}/profiles.html`), page.click('#Arm a:has-text("Apply")')]);
    assert.deepEqual(await ruleStates(stack), ['off', 'on']);
    await Promise.all([page.waitForURL(`${stack.base}/profiles.html`), page.click('#Arm a:has-text("Create Trigger")')]);
    await simCall(stack, 'softTrigger', { method: 'POST', body: { triggerName: 'Arm' } });

    // By a timer started on its page, and by a schedule that fires every minute.
    await page.goto(`${stack.base}/timers.html?new`);
    await page.fill('#timer_name', 'Porch');
    await page.fill('#sec', '1');
    await page.check('input[name=timer_start][value=Arm]');
    await Promise.all([page.waitForEvent('load'), page.click('#save-timer')]);
    await Promise.all([page.waitForURL(`${stack.base}/timers.html`), page.click('#Porch a:has-text("Start")')]);
    await page.goto(`${stack.base}/schedule.html?new`);
    await page.fill('#schedule_name', 'Minutely');
    await page.fill('#cron_string', '* * * * *');
    await page.check('input[name=schedule_include][value=Arm]');
    await Promise.all([page.waitForEvent('load'), page.click('#save-schedule')]);

    const sources = async () => {
      await page.goto(`${stack.base}/history.html?item=rule+group`);
      return (await historyRows(page)).map((r) => r[0]);
    };
    const seen = await until(sources, (s) => ['page', 'button', 'timer', 'schedule'].every((x) => s.includes(x)), 70000);
    assert.ok(['page', 'button', 'timer', 'schedule'].every((x) => seen.includes(x)), seen.join(', '));
    // The schedule may not fire again while the rest of the test runs.
    await page.goto(`${stack.base}/schedule.html`);
    await page.request.get(`${stack.base}/schedule.html?delete&id=Minutely`);

    await restartRivo(stack);
    await page.goto(`${stack.base}/history.html?item=rule+group`);
    const rows = await historyRows(page);
    await screenshot(page, 'history');
    const bySource = (s) => rows.find((r) => r[0] === s);
    for (const s of ['page', 'button', 'timer', 'schedule']) {
      assert.ok(bySource(s), `${s} missing after the restart: ${JSON.stringify(rows)}`);
      assert.deepEqual(bySource(s).slice(2), ['rule group', 'Apply Rule Group', 'Arm', 'Success']);
    }
    assert.equal(bySource('page')[1], adminUser, 'the operator who applied it');
    assert.equal(bySource('timer')[1], 'Porch');
    assert.equal(bySource('schedule')[1], 'Minutely');
    assert.equal(bySource('button')[1], '-');

    // The filter form and the CSV export of the same filter.
    await page.selectOption('#source', 'button');
    await Promise.all([page.waitForEvent('load'), page.click('#history-apply')]);
    const buttons = await historyRows(page);
    assert.ok(buttons.length >= 1 && buttons.every((r) => r[0] === 'button'), JSON.stringify(buttons));
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#history-csv')]);
    assert.equal(download.suggestedFilename(), 'rivo-history.csv');
    const csv = (await import('node:fs')).readFileSync(await download.path(), 'utf8').trim().split('\r\n');
    assert.equal(csv[0], 'time,source,actor,item,action,target,outcome,failed');
    assert.equal(csv.length - 1, buttons.length);
    assert.ok(csv.slice(1).every((l) => l.endsWith(',button,,rule group,Apply Rule Group,Arm,success,')), csv.join('\n'));

    // The board: in effect, then one member switched by hand in Nx, then applied again.
    const boardState = async () => {
      await page.goto(`${stack.base}/index.html`);
      return page.textContent('#board-groups tr[data-group="Arm"] .effect-badge');
    };
    assert.equal(await boardState(), 'in effect');
    const { token } = await nxCall(stack, 'POST', 'rest/v4/login/sessions', { username: adminUser, password: adminPassword });
    await nxCall(stack, 'PATCH', `rest/v4/events/rules/{${night}}`, { enabled: false }, token);
    assert.deepEqual(await ruleStates(stack), ['off', 'off']);
    assert.equal(await boardState(), 'partly (1 of 2)');
    await screenshot(page, 'board-partly');
    const differ = await page.textContent('#board-groups tr[data-group="Arm"] td:nth-child(2) div');
    assert.match(differ, /Night recording/);
    assert.match(await page.textContent('#board-groups tr[data-group="Arm"] td:nth-child(3)'), /schedule \(Minutely\)|timer \(Porch\)|button|page/);
    await page.goto(`${stack.base}/profiles.html`);
    assert.equal(await page.textContent('#Arm .effect-badge'), 'partly (1 of 2)');
    await Promise.all([page.waitForURL(`${stack.base}/profiles.html`), page.click('#Arm a:has-text("Apply")')]);
    assert.equal(await page.textContent('#Arm .effect-badge'), 'in effect');
    assert.equal(await boardState(), 'in effect');
    assert.match(await page.textContent('#board-groups tr[data-group="Arm"] td:nth-child(3)'), new RegExp(`page \\(${adminUser}\\)`));
    await page.close();
  } finally {
    await stopStack(stack);
  }
});
