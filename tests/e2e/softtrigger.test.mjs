// The main road in a real browser: a rule group and its soft trigger are made on the pages, the
// button is pressed in the Nx client (the simulator), the Nx server calls the program back and
// the group's rules switch. For each soft-trigger shape: legacy (6.0), 6.3 and 6.4.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  adminPassword, adminUser, login, night, office, ruleStates, simCall, startStack, stopStack,
} from './harness.mjs';

const marker = '_rivo_event_trigger_';

const comments = async (stack) => (await simCall(stack, 'rules')).map((r) => r.legacy.comment || '');

for (const version of ['6.0', '6.3', '6.4']) {
  test(`a soft-trigger press applies its rule group (Nx ${version})`, async () => {
    const stack = await startStack({ version });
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

      // Opening the pages made the handler rule of this server.
      const handlers = (await comments(stack)).filter((c) => c.startsWith(marker));
      assert.equal(handlers.length, 1, handlers.join(', '));

      await page.click('details#Porch_Arm summary');
      await Promise.all([page.waitForURL(`${stack.base}/profiles.html`),
        page.click('details#Porch_Arm a:has-text("Create Trigger")')]);
      assert.equal((await comments(stack)).filter((c) => c === `${marker}Porch_Arm`).length, 1);

      assert.deepEqual(await ruleStates(stack), ['on', 'off']);
      await simCall(stack, 'softTrigger', { method: 'POST', body: { triggerName: 'Porch_Arm' } });
      await simCall(stack, 'idle?timeoutMs=20000');
      assert.deepEqual(await ruleStates(stack), ['off', 'on']);

      // Deleting the group removes its trigger from the Nx server.
      await page.goto(`${stack.base}/profiles.html?edit&name=Porch_Arm`);
      await Promise.all([page.waitForURL(`${stack.base}/profiles.html`), page.click('#delete-profile')]);
      assert.equal((await comments(stack)).filter((c) => c === `${marker}Porch_Arm`).length, 0);
      await page.close();
    } finally {
      await stopStack(stack);
    }
  });
}
