// Start-up: the order of the first native calls, the self-check, and what the page
// restores from local storage.
import { test } from "node:test";
import assert from "node:assert/strict";
import { open_page, signed_in } from "./support/page_harness.mjs";

test("the first native calls leave in order and both chains finish", async (t) => {
  const ui = await open_page(t, {
    script: { get_config: { value: signed_in() } },
  });
  const calls = (await ui.calls()).map((c) => `${c.kind} ${c.name}`);
  assert.deepEqual(calls.slice(0, 4), [
    "listen pelmar-window://drag-enter",
    "invoke get_transfer_settings",
    "listen pelmar://progress",
    "invoke get_config",
  ]);
  await ui.wait_for_call("current_receive_links");
  await ui.wait_for_call("pelmar-window://drag-leave");
  const after = (await ui.calls()).map((c) => `${c.kind} ${c.name}`);
  const order = (...names) => names.map((n) => after.indexOf(n));
  const [progress, deep_link, links] = order("listen pelmar://progress", "listen pelmar-deep-link-open",
    "invoke current_receive_links");
  assert.ok(progress < deep_link && deep_link < links, "the link chain waits for each registration");
  const [config, incoming, status, ready] = order("invoke get_config", "invoke list_incoming",
    "invoke account_status", "invoke frontend_ready");
  assert.ok(config < incoming && incoming < status && status < ready, "the status chain runs in order");
  const drags = ["enter", "over", "drop", "leave"].map((d) => after.indexOf(`listen pelmar-window://drag-${d}`));
  assert.deepEqual([...drags].sort((a, b) => a - b), drags, "drag subscriptions one after another");
});

test("frontend_ready reports the element count, the Receive screen and the theme", async (t) => {
  const ui = await open_page(t);
  const args = await ui.wait_for_call("frontend_ready");
  const ids = await ui.page.evaluate(() => document.querySelectorAll("[id]").length);
  assert.deepEqual(args, { elementCount: ids, activeScreen: "screen-receive", theme: "light" });
  assert.ok(ids >= 40);
});

test("a failed get_config is logged and the page stays signed out", async (t) => {
  const ui = await open_page(t, { script: { get_config: { error: "network error: down" } } });
  assert.equal(await ui.shown("nav-tabs"), false);
  assert.equal(await ui.shown("btn-receive-signin"), true);
  assert.equal((await ui.invoked("list_incoming")).length, 0);
});

test("the saved send selection is restored through stat_paths", async (t) => {
  const ui = await open_page(t, {
    storage: { "pelmar.send.selectedPaths": JSON.stringify(["/a.txt", "", 7, "/b"]) },
    script: {
      get_config: { value: signed_in() },
      stat_paths: { value: [
        { path: "/a.txt", label: "a.txt", isDir: false, fileCount: 1, totalBytes: 10 },
        { path: "/b", label: "b", isDir: true, fileCount: 2, totalBytes: 2048 },
      ] },
    },
  });
  assert.deepEqual(await ui.wait_for_call("stat_paths"), { paths: ["/a.txt", "/b"] });
  const order = (await ui.calls()).map((c) => c.name);
  assert.ok(order.indexOf("stat_paths") < order.indexOf("frontend_ready"));
  await ui.click("tab-send");
  await ui.expect_shown("send-resume-hint");
  await ui.expect_text("send-total", "3 files, 2.0 KB total");
});

test("a saved selection that is not JSON or absent is drawn empty and stored as []", async (t) => {
  for (const stored of ["{not json", "{}", undefined]) {
    await t.test(String(stored), async (tt) => {
      const ui = await open_page(tt, { storage: stored === undefined ? {} : { "pelmar.send.selectedPaths": stored } });
      assert.equal(await ui.storage("pelmar.send.selectedPaths"), "[]");
      assert.equal((await ui.invoked("stat_paths")).length, 0);
    });
  }
});

test("start-up links: the first is resolved at once, the others wait their turn", async (t) => {
  const ui = await open_page(t, {
    script: {
      current_receive_links: { value: [
        { link: "https://pelmar.example/t/one", token: "tok1" },
        { link: "", token: null },
        { link: "https://pelmar.example/t/two", token: null },
        { link: "https://pelmar.example/t/three" },
      ] },
      resolve_transfer: { hold: true },
    },
  });
  assert.deepEqual(await ui.wait_for_call("resolve_transfer"),
    { link: "https://pelmar.example/t/one", password: null, handoffToken: "tok1" });
  const empty = { requiresPassword: false, downloadId: null, files: [], totalBytes: 0 };
  await ui.settle("resolve_transfer", { value: empty });
  assert.equal((await ui.wait_for_call("resolve_transfer", 2)).link, "https://pelmar.example/t/two");
  await ui.settle("resolve_transfer", { value: empty });
  assert.equal((await ui.wait_for_call("resolve_transfer", 3)).link, "https://pelmar.example/t/three");
});
