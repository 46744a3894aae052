import { test } from "node:test";
import assert from "node:assert/strict";
import { open_page, signed_in } from "./support/page_harness.mjs";

test("the first native calls leave in the documented order", async (t) => {
  const ui = await open_page(t, { script: { get_config: { value: signed_in() } } });
  const calls = (await ui.calls()).map((c) => `${c.kind} ${c.name}`);
  assert.deepEqual(calls.slice(0, 4), [
    "listen pelmar-window://drag-enter",
    "invoke get_transfer_settings",
    "listen pelmar://progress",
    "invoke get_config",
  ]);
  console.log(calls);
});
