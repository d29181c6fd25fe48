// Rule groups in a real browser against the real program and the Nx server simulator, on a
// legacy (6.0) and a current (6.4) server.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  adminPassword, adminUser, login, night, office, ruleStates, screenshot, startStack, stopStack,
} from './harness.mjs';

for (const version of ['6.0', '6.4']) {
  test(`a rule group is built from the filtered mirror, edited and applied (Nx ${version})`, async () => {
    const stack = await startStack({ version });
    try {
      const page = await stack.context.newPage();
      await login(page, stack, adminUser, adminPassword);

      // Filter the rules: "n" matches "Office motion popup" and "Night recording" only.
      await page.goto(`${stack.base}/profiles.html`);
      await page.fill('#filter-form input[name=rule_filter]', 'n');
      await Promise.all([page.waitForEvent('load'), page.click('#filter-form button[type=submit]')]);
      assert.equal(await page.textContent('#current-filter'), 'n');

      await page.click('#new-profile');
      await page.waitForURL(/profiles\.html\?new$/);
      const rows = page.locator('#profile-rules tbody tr[data-rule-id]');
      assert.deepEqual(await rows.evaluateAll((trs) => trs.map((tr) => tr.dataset.ruleId)), [night, office]);
      // "State" starts at the rule's state in Nx.
      assert.equal(await page.isChecked(`tr[data-rule-id="${office}"] input[name=rule_enable]`), true);
      assert.equal(await page.isChecked(`tr[data-rule-id="${night}"] input[name=rule_enable]`), false);
      await screenshot(page, `profiles-new-${version}`);

      // Arm the night recording and silence the office popup.
      await page.fill('#profile_name', 'Night_Arm');
      await page.check(`tr[data-rule-id="${office}"] input[name=rule_include]`);
      await page.uncheck(`tr[data-rule-id="${office}"] input[name=rule_enable]`);
      await page.check(`tr[data-rule-id="${night}"] input[name=rule_include]`);
      await page.check(`tr[data-rule-id="${night}"] input[name=rule_enable]`);
      await Promise.all([page.waitForEvent('load'), page.click('#save-profile')]);
      const entry = page.locator('details#Night_Arm');
      assert.equal(await entry.count(), 1);
      assert.match(await entry.textContent(), /2 rules/);

      // The edit form shows what was stored.
      await page.goto(`${stack.base}/profiles.html?edit&name=Night_Arm`);
      assert.equal(await page.isChecked(`tr[data-rule-id="${office}"] input[name=rule_include]`), true);
      assert.equal(await page.isChecked(`tr[data-rule-id="${office}"] input[name=rule_enable]`), false);
      assert.equal(await page.isChecked(`tr[data-rule-id="${night}"] input[name=rule_enable]`), true);
      await screenshot(page, `profiles-edit-${version}`);

      // A name with a blank is refused with a message and nothing changes.
      await page.fill('#profile_name', 'Night Arm');
      await page.$eval('#profile-form', (form) => { form.noValidate = true; });
      await Promise.all([page.waitForURL(/error=/), page.click('#save-profile')]);
      assert.match(await page.textContent('#form-error'), /Rule group name cannot contain spaces/);

      // Apply from the list: the rules switch in the simulator.
      assert.deepEqual(await ruleStates(stack), ['on', 'off']);
      await page.goto(`${stack.base}/profiles.html`);
      await page.click('details#Night_Arm summary');
      await Promise.all([page.waitForURL(`${stack.base}/profiles.html`),
        page.click('details#Night_Arm a:has-text("Apply")')]);
      assert.deepEqual(await ruleStates(stack), ['off', 'on']);

      // Delete from the edit form.
      await page.goto(`${stack.base}/profiles.html?edit&name=Night_Arm`);
      await Promise.all([page.waitForURL(`${stack.base}/profiles.html`), page.click('#delete-profile')]);
      assert.equal(await page.locator('details#Night_Arm').count(), 0);
      await page.close();
    } finally {
      await stopStack(stack);
    }
  });
}
