// The Send screen: selection, the upload job, its progress cards, and the watch card.
import { test } from "node:test";
import assert from "node:assert/strict";
import { open_page, signed_in } from "./support/page_harness.mjs";

const FILE = { path: "/home/ada/a.txt", label: "a.txt", isDir: false, fileCount: 1, totalBytes: 1536 };
const ONE = { path: "/home/ada/one", label: "one", isDir: true, fileCount: 1, totalBytes: 10 };
const THREE = { path: "/home/ada/three", label: "three", isDir: true, fileCount: 3, totalBytes: 2048 };

async function send_page(t, user = {}, script = {}) {
  const ui = await open_page(t, { script: { get_config: { value: signed_in(user) }, ...script } });
  await ui.click("tab-send");
  return ui;
}

async function select(ui, summaries) {
  await ui.script("pick_files", { value: summaries.map((s) => s.path) });
  await ui.script("stat_paths", { value: summaries });
  await ui.click("btn-browse-files");
  // Each summary's own row, not a row count: earlier selections already fill the list.
  await ui.page.waitForFunction((paths) => {
    const shown = new Set([...document.querySelectorAll("#send-file-list .f-name")].map((n) => n.title));
    return paths.every((p) => shown.has(p));
  }, summaries.map((s) => s.path));
}

test("the selection: rows, totals, duplicates, removal and local storage", async (t) => {
  const ui = await send_page(t);
  assert.equal(await ui.page.isDisabled("#btn-send"), true);
  await select(ui, [ONE]);
  await ui.expect_text("send-total", "1 file, 10 B total");
  await select(ui, [THREE]);
  const rows = await ui.page.$$eval("#send-file-list li", (li) => li.map((l) => [
    l.querySelector(".f-name").textContent, l.querySelector(".f-size").textContent, l.querySelector(".f-name").title]));
  assert.deepEqual(rows, [["one/ (1 file)", "10 B", "/home/ada/one"], ["three/ (3 files)", "2.0 KB", "/home/ada/three"]]);
  await ui.expect_text("send-total", "4 files, 2.0 KB total");
  assert.equal(await ui.storage("pelmar.send.selectedPaths"), JSON.stringify([ONE.path, THREE.path]));

  await ui.script("pick_files", { value: [ONE.path, FILE.path] });
  await ui.script("stat_paths", { value: [FILE] });
  await ui.click("btn-browse-files");
  assert.deepEqual(await ui.wait_for_call("stat_paths", 3), { paths: [FILE.path] });
  await ui.script("pick_files", { value: [ONE.path] });
  await ui.click("btn-browse-files");
  await ui.wait_for_call("pick_files", 4);
  assert.equal((await ui.invoked("stat_paths")).length, 3);

  await ui.page.click("#send-file-list li:first-child .f-remove");
  await ui.expect_text("send-total", "4 files, 3.5 KB total");
  assert.equal(await ui.storage("pelmar.send.selectedPaths"), JSON.stringify([THREE.path, FILE.path]));
  assert.equal(await ui.page.isDisabled("#btn-send"), false);
});

test("stat_paths failure shows the error card with the Terms button when asked", async (t) => {
  const ui = await send_page(t);
  await ui.script("pick_folder_to_send", { value: ["/x"] });
  await ui.script("stat_paths", { error: "ACCOUNT_ACKNOWLEDGEMENT_REQUIRED" });
  await ui.click("btn-browse-folder");
  await ui.expect_shown("send-error");
  await ui.expect_shown("btn-review-terms");
  await ui.click("btn-review-terms");
  assert.deepEqual(await ui.wait_for_call("open_url"), { url: "https://pelmar.example/account/acknowledge" });
  await ui.click("btn-send-back");
  await ui.expect_shown("send-idle");
});

test("the upload job leaves out empty options and sends the password as typed", async (t) => {
  for (const [name, fill, want] of [
    ["empty options", {}, { paths: [FILE.path], expiresInHours: 24, recipientEmails: [] }],
    ["blank title, spaced password", { "#send-title": "   ", "#send-message": " hi \n", "#send-password": "  " },
      { paths: [FILE.path], message: "hi", password: "  ", expiresInHours: 24, recipientEmails: [] }],
    ["every option", { "#send-title": " Photos ", "#send-password": "secret99" },
      { paths: [FILE.path], title: "Photos", password: "secret99", expiresInHours: 24, recipientEmails: [] }],
  ]) {
    await t.test(name, async (tt) => {
      const ui = await send_page(tt, {}, { start_upload: { value: "up-1" } });
      await select(ui, [FILE]);
      if (Object.keys(fill).length) await ui.page.click("#send-options > summary");
      for (const [selector, value] of Object.entries(fill)) await ui.page.fill(selector, value);
      await ui.click("btn-send");
      const args = await ui.wait_for_call("start_upload");
      assert.deepEqual(args, { job: want });
      assert.deepEqual(Object.keys(args.job), Object.keys(want));
      await ui.expect_shown("send-progress");
    });
  }
});

test("a send from progress to the done card", async (t) => {
  const ui = await send_page(t, { plan: "PRO" }, { start_upload: { value: "up-1" } });
  await select(ui, [FILE]);
  await ui.page.click("#send-options > summary");
  await ui.page.selectOption("#send-expiry", "168");
  await ui.click("btn-send");
  await ui.expect_shown("send-progress");
  await ui.progress({ taskId: "other", currentFile: "elsewhere" });
  await ui.progress({ taskId: "up-1", phase: "transferring", currentFile: "b.bin", fileCount: 3, filesDone: 2,
    doneBytes: 512, totalBytes: 1024, speedBps: 2048, etaSeconds: 90 });
  await ui.expect_text("send-progress-file", "b.bin (3/3)");
  await ui.expect_text("send-progress-pct", "50% · 512 B of 1.0 KB");
  await ui.expect_text("send-progress-speed", "2.0 KB/s · 2m left");
  await ui.progress({ taskId: "up-1", phase: "finalizing", fileCount: 3 });
  await ui.expect_text("send-progress-file", "Finishing…");
  await ui.progress({ taskId: "up-1", phase: "done", link: "https://pelmar.example/t/xyz" });
  await ui.expect_shown("send-done");
  assert.equal(await ui.page.inputValue("#send-link"), "https://pelmar.example/t/xyz");
  await ui.expect_text("send-done-life", "Link lasts 7 days.");
  assert.equal(await ui.storage("pelmar.send.selectedPaths"), null);

  await ui.click("btn-send-again");
  await ui.expect_shown("send-idle");
  assert.equal(await ui.page.inputValue("#send-expiry"), "72");
  assert.equal(await ui.storage("pelmar.send.selectedPaths"), "[]");
  assert.equal(await ui.page.isDisabled("#btn-send"), true);
});

test("a done event without a link still shows the done card; the copy label comes back", async (t) => {
  const ui = await send_page(t, {}, { start_upload: { value: "up-1" } });
  await ui.page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  await select(ui, [FILE]);
  await ui.click("btn-send");
  await ui.expect_shown("send-progress");
  await ui.progress({ taskId: "up-1", phase: "done" });
  await ui.expect_shown("send-done");
  assert.equal(await ui.page.inputValue("#send-link"), "");
  await ui.expect_text("send-done-life", "Link lasts 1 day.");
  await ui.click("btn-copy-link");
  await ui.expect_text("btn-copy-link", "Copied!");
  await ui.expect_text("btn-copy-link", "Copy");
});

test("errors, retry and a session that ended", async (t) => {
  const ui = await send_page(t, {}, { start_upload: { error: "not signed in" } });
  await select(ui, [FILE]);
  await ui.script("account_status", { value: { ...signed_in(), loggedIn: false, user: null } });
  await ui.click("btn-send");
  await ui.expect_text("send-error-text", "Your session ended. Sign in again.");
  await ui.expect_shown("btn-review-terms", false);
  await ui.wait_for_call("account_status", 2);
  await ui.expect_shown("screen-receive");
});

test("an error event maps the error, and retry starts the same job again", async (t) => {
  const ui = await send_page(t, {}, { start_upload: { value: "up-1" } });
  await select(ui, [FILE]);
  await ui.click("btn-send");
  await ui.expect_shown("send-progress");
  await ui.progress({ taskId: "up-1", phase: "error", error: null });
  await ui.expect_text("send-error-text", "We couldn’t complete that action.");
  await ui.script("start_upload", { value: "up-2" });
  await ui.click("btn-send-retry");
  assert.deepEqual(await ui.wait_for_call("start_upload", 2), await ui.wait_for_call("start_upload", 1));
  await ui.expect_shown("send-progress");
});

test("cancel asks first; declining keeps the send, a cancelled event returns to idle", async (t) => {
  const ui = await send_page(t, {}, { start_upload: { value: "up-1" }, confirm_active_action: { value: false } });
  await select(ui, [FILE]);
  await ui.click("btn-send");
  await ui.expect_shown("send-progress");
  await ui.click("btn-send-cancel");
  assert.deepEqual(await ui.wait_for_call("confirm_active_action"), { action: "stop-send" });
  await ui.script("confirm_active_action", { value: null });
  await ui.click("btn-send-cancel");
  assert.deepEqual(await ui.wait_for_call("cancel_task"), { taskId: "up-1" });
  assert.equal((await ui.invoked("cancel_task")).length, 1);
  await ui.expect_shown("send-progress");
  await ui.progress({ taskId: "up-1", phase: "cancelled" });
  await ui.expect_shown("send-idle");
  assert.equal(await ui.page.$$eval("#send-file-list li", (l) => l.length), 1);
});

test("link lifetimes follow the tier", async (t) => {
  const ui = await send_page(t, { plan: "PRO" });
  const options = () => ui.page.$$eval("#send-expiry option", (o) => o.map((x) => `${x.value}:${x.textContent}`));
  assert.deepEqual(await options(), ["24:1 day", "72:3 days", "168:7 days", "336:14 days", "720:30 days", "1440:60 days"]);
  await ui.page.click("#send-options > summary");
  await ui.page.selectOption("#send-expiry", "168");
  const refreshes = (await ui.invoked("account_status")).length;
  await ui.click("tab-account");
  await ui.wait_for_call("account_status", refreshes + 1);
  await ui.click("tab-send");
  assert.equal(await ui.page.inputValue("#send-expiry"), "168");
  await ui.page.selectOption("#send-expiry", "720");
  await ui.script("account_status", { value: signed_in({ plan: "FREE" }) });
  await ui.click("tab-account");
  await ui.expect_text("send-tier-hint", "Free account · up to 50 GB · links last up to 14 days");
  assert.equal(await ui.page.inputValue("#send-expiry"), "24");
  assert.deepEqual(await options(), ["24:1 day", "72:3 days", "168:7 days", "336:14 days"]);
});

test("the watch card: who sees it, its job and its status lines", async (t) => {
  for (const [plan, shown] of [["FREE", true], ["PRO", true], ["pro", false], ["TEAM", false]]) {
    await t.test(`plan ${plan}`, async (tt) => {
      const ui = await send_page(tt, { plan });
      await ui.expect_shown("watch-card", shown);
    });
  }
  await t.test("a session", async (tt) => {
    const ui = await send_page(tt, { plan: "PRO", subscriptionPlan: "PLUS" },
      { pick_folder: { value: "/home/ada/photos" }, start_watch: { value: "w-1" } });
    await ui.page.click("#watch-card summary");
    assert.equal(await ui.page.isDisabled("#btn-watch-start"), true);
    await ui.click("btn-watch-folder");
    await ui.expect_text("watch-folder", "/home/ada/photos");
    await ui.page.fill("#watch-title", " Shoot ");
    await ui.page.selectOption("#watch-grace", "900");
    await ui.click("btn-watch-start");
    assert.deepEqual(await ui.wait_for_call("start_watch"), { job: {
      folder: "/home/ada/photos", title: " Shoot ", uploadLink: null, password: null, graceSeconds: 900 } });
    await ui.expect_text("watch-status", "Starting watch session…");
    assert.equal(await ui.page.isDisabled("#btn-watch-folder"), true);
    await ui.progress({ taskId: "w-1", phase: "transferring", currentFile: "img.raw", doneBytes: 1024, totalBytes: 4096 });
    await ui.expect_text("watch-status", "img.raw · 1.0 KB / 4.0 KB");
    await ui.progress({ taskId: "w-1", phase: "watching" });
    await ui.expect_text("watch-status", "Watching for new files…");
    await ui.click("btn-watch-stop");
    assert.deepEqual(await ui.wait_for_call("cancel_task"), { taskId: "w-1" });
    await ui.expect_text("watch-status", "Closing session…");
    const lists = (await ui.invoked("list_incoming")).length;
    await ui.progress({ taskId: "w-1", phase: "done" });
    await ui.expect_text("watch-status", "Stopped watching. Uploaded files are kept.");
    await ui.wait_for_call("list_incoming", lists + 1);
    assert.equal(await ui.page.isDisabled("#btn-watch-start"), false);
    await ui.expect_shown("send-idle");
  });
  await t.test("a refused start", async (tt) => {
    const ui = await send_page(tt, {}, { pick_folder: { value: "/w" }, start_watch: { error: "not signed in" } });
    await ui.page.click("#watch-card summary");
    await ui.click("btn-watch-folder");
    await ui.click("btn-watch-start");
    await ui.expect_text("watch-status", "Your session ended. Sign in again.");
  });
});

test("a double press starts one send, one retry and one watch session", async (t) => {
  await t.test("Send, then Retry after a refused start", async (tt) => {
    const ui = await send_page(tt, {}, { start_upload: { hold: true } });
    await select(ui, [FILE]);
    await ui.page.dblclick("#btn-send");
    await ui.wait_for_call("start_upload");
    await ui.settle("start_upload", { error: "too many active transfers" });
    await ui.expect_shown("send-error");
    assert.equal((await ui.invoked("start_upload")).length, 1);
    await ui.page.dblclick("#btn-send-retry");
    await ui.wait_for_call("start_upload", 2);
    await ui.settle("start_upload", { value: "up-1" });
    await ui.expect_shown("send-progress");
    assert.equal((await ui.invoked("start_upload")).length, 2);
  });
  await t.test("Start watching", async (tt) => {
    const ui = await send_page(tt, {}, { pick_folder: { value: "/w" }, start_watch: { hold: true } });
    await ui.page.click("#watch-card summary");
    await ui.click("btn-watch-folder");
    await ui.page.waitForFunction(() => !document.getElementById("btn-watch-start").disabled);
    await ui.page.dblclick("#btn-watch-start");
    await ui.wait_for_call("start_watch");
    await ui.settle("start_watch", { error: "not signed in" });
    await ui.expect_text("watch-status", "Your session ended. Sign in again.");
    assert.equal((await ui.invoked("start_watch")).length, 1);
    await ui.click("btn-watch-start");
    await ui.wait_for_call("start_watch", 2);
  });
});
