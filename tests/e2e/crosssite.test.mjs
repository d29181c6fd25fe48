// Pages of other sites, opened in the operator's browser while logged in to Rivo, try to change
// Rivo and the Nx server through it: a hidden delete key, a form post, an action link, a fetch
// to the Nx callback, and the same from a name rebound to this host. Nothing changes; the same
// actions from Rivo's own pages and the Nx server's own callback still work.
import assert from 'node:assert/strict';
import http from 'node:http';
import { once } from 'node:events';
import { test } from 'node:test';
import {
  adminPassword, adminUser, login, night, office, ruleStates, saveGroup, simCall, startStack, stopStack,
} from './harness.mjs';

// A site of its own on another port of 127.0.0.1: "/" + name answers the page `pages[name]`.
async function startAttacker(pages) {
  const server = http.createServer((req, res) => {
    const name = req.url.slice(1);
    res.writeHead(pages[name] ? 200 : 404, { 'Content-Type': 'text/html' });
    res.end(pages[name] ?? '');
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return server;
}

const groups = async (page, stack) => {
  await page.goto(`${stack.base}/profiles.html`);
  return page.locator('details[id]').evaluateAll((ds) => ds.map((d) => d.id));
};

// Opens the attacker's page and waits until it has done its work: it led the browser to Rivo,
// or it set the title "done".
async function visit(page, url, rivo) {
  await page.goto(url, { waitUntil: 'commit' });
  await Promise.race([
    page.waitForURL((u) => u.href.startsWith(rivo), { timeout: 10000, waitUntil: 'commit' }),
    page.waitForFunction(() => document.title === 'done', null, { timeout: 10000 }),
  ]).catch(() => {});
  await page.waitForLoadState();
}

test('pages of other sites change nothing in Rivo or the Nx server', async () => {
  const stack = await startStack({ version: '6.4' });
  let attacker;
  try {
    const rivo = stack.base;
    const page = await stack.context.newPage();
    const attack = {
      // A hidden delete key; a link followed at the top level carries the Lax cookie.
      'delete-link': `<script>location = '${rivo}/profiles.html?%64elete&profile_name=Arm_All';</script>`,
      'delete-img': `<img src="${rivo}/profiles.html?%64elete&profile_name=Arm_All" onerror="document.title='done'">`,
      'form-post': `<form id=f method=post action="${rivo}/profiles.html">
          <input name=profile_name value=Evil><input name=rule_include value=${office}></form>
          <script>document.getElementById('f').submit();</script>`,
      'form-delete': `<form id=f method=post action="${rivo}/profiles.html">
          <input name=delete value=Arm_All></form><script>document.getElementById('f').submit();</script>`,
      'action-link': `<script>location = '${rivo}/api/v1/?eventrules&enable&id=Arm_All';</script>`,
      'callback-fetch': `<script>
          fetch('${rivo}/api/v1/?callback', {method: 'POST', mode: 'no-cors',
            body: JSON.stringify({module: 'eventRules', name_action: 'Arm_All'})})
            .finally(() => { document.title = 'done'; });</script>`,
      logout: `<script>location = '${rivo}/login.html?logout';</script>`,
    };
    attacker = await startAttacker(attack);
    const attackerPort = attacker.address().port;

    // Without a login the hidden delete key used to delete a group: it must not.
    await login(page, stack, adminUser, adminPassword);
    await page.goto(`${rivo}/profiles.html?new`);  // fills the rule mirror the form refers to
    await saveGroup(page, stack, 'Arm_All', [[office, false], [night, true]]);
    await page.context().clearCookies();
    await page.goto(`${rivo}/profiles.html?%64elete&profile_name=Arm_All`);
    assert.match(page.url(), /login\.html/);
    await login(page, stack, adminUser, adminPassword);
    assert.deepEqual(await groups(page, stack), ['Arm_All']);

    // The attacks, logged in, from another port of 127.0.0.1 and from a name of this host.
    for (const origin of [`http://127.0.0.1:${attackerPort}`, `http://rebind.localhost:${attackerPort}`]) {
      for (const name of Object.keys(attack)) {
        const answers = [];
        const seen = (r) => { if (r.url().startsWith(rivo)) answers.push(r.status()); };
        page.on('response', seen);
        await visit(page, `${origin}/${name}`, rivo);
        page.off('response', seen);
        assert.deepEqual(answers, [403], `${origin}/${name}: Rivo's answers`);
        assert.deepEqual(await ruleStates(stack), ['on', 'off'], `${origin}/${name} switched rules`);
        assert.deepEqual(await groups(page, stack), ['Arm_All'], `${origin}/${name} changed the groups`);
        assert.doesNotMatch(await page.content(), /Please Login|login\.html\?login"/, `${origin}/${name} logged out`);
      }
    }

    // A page whose own name was rebound to this host reaches Rivo as "same-origin", but the
    // callback still needs a login and the first-installation form is not taken.
    await page.goto(`http://rebind.localhost:${stack.port}/about.html`);
    const rebound = await page.evaluate(async () => {
      const cb = await fetch('/api/v1/?callback', {method: 'POST',
        body: JSON.stringify({module: 'eventRules', name_action: 'Arm_All'})});
      const status = await fetch('/status.html', {method: 'POST',
        headers: {'Content-Type': 'application/x-www-form-urlencoded'}, body: 'nxport=1'});
      return [cb.status, status.status];
    });
    assert.deepEqual(rebound, [401, 403]);
    assert.deepEqual(await ruleStates(stack), ['on', 'off']);

    // From Rivo's own page the same action works ...
    await page.goto(`${rivo}/profiles.html`);
    await page.click('details#Arm_All summary');
    await Promise.all([page.waitForURL(`${rivo}/profiles.html`), page.click('details#Arm_All a:has-text("Apply")')]);
    assert.deepEqual(await ruleStates(stack), ['off', 'on']);

    // ... and so does the Nx server's own callback, through a soft-trigger press.
    await saveGroup(page, stack, 'Disarm_All', [[office, true], [night, false]]);
    await page.goto(`${rivo}/api/v1/?eventrules&create&id=Disarm_All`);
    await simCall(stack, 'softTrigger', { method: 'POST', body: { triggerName: 'Disarm_All' } });
    await simCall(stack, 'idle?timeoutMs=20000');
    assert.deepEqual(await ruleStates(stack), ['on', 'off']);

    // And a delete from Rivo's own form.
    await page.goto(`${rivo}/profiles.html?edit&name=Arm_All`);
    await Promise.all([page.waitForURL(`${rivo}/profiles.html`), page.click('#delete-profile')]);
    assert.deepEqual(await groups(page, stack), ['Disarm_All']);
    await page.close();
  } finally {
    attacker?.close();
    await stopStack(stack);
  }
});
