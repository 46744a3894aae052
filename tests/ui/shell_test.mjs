// The frame shared by every screen: navigation, status strip, formats, theme,
// keyboard, drag-and-drop and the service pages.
import { test } from "node:test";
import assert from "node:assert/strict";
import { open_page, signed_in } from "./support/page_harness.mjs";

test("signed out: Receive only, Send falls back to Receive, Settings shows the way back", async (t) => {
  const ui = await open_page(t);
  assert.equal(await ui.shown("nav-tabs"), false);
  assert.equal(await ui.shown("tab-send"), false);
  await ui.click("tab-account");
  await ui.expect_shown("screen-account");
  assert.equal(await ui.shown("nav-tabs"), true);
  assert.equal(await ui.page.getAttribute("#tab-receive", "role"), "button");
  assert.equal(await ui.page.getAttribute("#nav-tabs", "role"), "navigation");
  await ui.wait_for_call("account_status", 2);
  await ui.page.keyboard.press("Control+o");
  await ui.expect_shown("screen-account");
  assert.equal((await ui.invoked("pick_files")).length, 0);
});

test("signed in: tabs switch screens and mark the active one", async (t) => {
  const ui = await open_page(t, { script: { get_config: { value: signed_in() } } });
  await ui.click("tab-send");
  await ui.expect_shown("screen-send");
  assert.equal(await ui.page.getAttribute("#tab-send", "aria-selected"), "true");
  assert.equal(await ui.page.getAttribute("#tab-receive", "aria-selected"), "false");
  assert.equal(await ui.page.getAttribute("#tab-account", "aria-pressed"), "false");
  await ui.script("account_status", { value: { ...signed_in(), loggedIn: false, user: null } });
  await ui.click("tab-account");
  await ui.click("tab-receive");
  await ui.expect_shown("tab-send", false);
});

const STRIP_CASES = [
  [{ phase: "preparing" }, "Preparing"],
  [{ phase: "verifying", kind: "download" }, "Verifying"],
  [{ phase: "watching" }, "Watching for files"],
  [{ currentFile: "dir/sub\\name.bin", doneBytes: 1, totalBytes: 3, etaSeconds: 0 }, "Uploading · name.bin · 33% · 1s left"],
  [{ kind: "download", totalBytes: 0, etaSeconds: 59.2 }, "Downloading · 60s left"],
  [{ doneBytes: 999, totalBytes: 1000, etaSeconds: 3599 }, "Uploading · 99% · 60m left"],
  [{ doneBytes: 5, totalBytes: 4, etaSeconds: 3600 }, "Uploading · 100% · 1h left"],
  [{ etaSeconds: 3660 }, "Uploading · 1h 1m left"],
  [{ etaSeconds: 7199 }, "Uploading · 2h left"],
  [{ etaSeconds: 7261 }, "Uploading · 2h 2m left"],
  [{ etaSeconds: -1 }, "Uploading"],
];

test("status strip text and time formats", async (t) => {
  const ui = await open_page(t);
  for (const [event, want] of STRIP_CASES) {
    await t.test(want, async () => {
      await ui.progress({ taskId: "t1", ...event });
      await ui.expect_text("transfer-status-text", want);
    });
  }
});

test("status strip: the earlier task with a count, then the later one, then hidden", async (t) => {
  const ui = await open_page(t);
  await ui.progress({ taskId: "a", kind: "download", currentFile: "a.bin" });
  await ui.progress({ taskId: "b", currentFile: "b.bin" });
  await ui.progress({ taskId: "a", kind: "download", currentFile: "a2.bin" });
  await ui.expect_text("transfer-status-text", "Downloading · a2.bin · 2 active");
  await ui.progress({ taskId: "a", kind: "download", phase: "done" });
  await ui.expect_text("transfer-status-text", "Uploading · b.bin");
  await ui.progress({ taskId: "b", phase: "error", error: "x" });
  await ui.expect_shown("transfer-status", false);
});

const SIZE_CASES = [
  [0, 0, "0% · 0 B of 0 B"],
  [1023, 2046, "50% · 1023 B of 2.0 KB"],
  [1024, 1536 * 4, "17% · 1.0 KB of 6.0 KB"],
  [1536, 102400, "2% · 1.5 KB of 100 KB"],
  [2048 * 1024 ** 4, 2048 * 1024 ** 4, "100% · 2048 TB of 2048 TB"],
  [5 * 1024 ** 3, 10 * 1024 ** 3, "50% · 5.0 GB of 10.0 GB"],
];

test("progress card: sizes, percentage and bar", async (t) => {
  const ui = await open_page(t, {
    script: {
      get_config: { value: signed_in() },
      resolve_transfer: { value: { requiresPassword: false, downloadId: "d", files: [{ name: "f", size: 1 }], totalBytes: 1 } },
      pick_folder: { value: "/dl" },
      start_download: { value: "task-d" },
    },
  });
  await ui.page.fill("#receive-link", "slug");
  await ui.click("btn-receive-fetch");
  await ui.expect_shown("receive-progress");
  for (const [done, total, want] of SIZE_CASES) {
    await t.test(want, async () => {
      await ui.progress({ taskId: "task-d", kind: "download", doneBytes: done, totalBytes: total, speedBps: 1536, etaSeconds: 30 });
      await ui.expect_text("receive-progress-pct", want);
      await ui.expect_text("receive-progress-speed", "1.5 KB/s · 30s left");
    });
  }
  await ui.progress({ taskId: "task-d", kind: "download", doneBytes: 1, totalBytes: 3 });
  assert.equal(await ui.page.getAttribute("#receive-progress-track", "aria-valuenow"), "33.3");
  assert.equal(await ui.page.evaluate(() => document.getElementById("receive-bar").style.width), "33.3%");
  await ui.progress({ taskId: "task-d", kind: "download", phase: "finalizing" });
  await ui.expect_text("receive-progress-speed", "Finalizing");
});

test("theme: stored choice, fallback to light, and the system scheme", async (t) => {
  for (const [stored, scheme, want_theme, want_stored] of [
    [undefined, "dark", "light", "light"],
    ["purple", "light", "light", "light"],
    ["dark", "light", "dark", "dark"],
    ["system", "dark", "dark", "system"],
    ["system", "light", "light", "system"],
  ]) {
    await t.test(`${stored} under ${scheme}`, async (tt) => {
      const ui = await open_page(tt, { storage: stored ? { "pelmar.theme": stored } : {}, color_scheme: scheme });
      assert.equal(await ui.page.getAttribute("html", "data-theme"), want_theme);
      assert.equal(await ui.storage("pelmar.theme"), want_stored);
      assert.equal(await ui.page.inputValue("#theme-toggle"), want_stored);
    });
  }
  await t.test("system follows the desktop without touching the choice", async (tt) => {
    const ui = await open_page(tt, { storage: { "pelmar.theme": "system" } });
    await ui.page.emulateMedia({ colorScheme: "dark" });
    await ui.page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    assert.equal(await ui.storage("pelmar.theme"), "system");
    await ui.click("tab-account");
    await ui.page.click("#advanced-settings > summary");
    await ui.page.selectOption("#theme-toggle", "light");
    assert.equal(await ui.page.getAttribute("html", "data-theme"), "light");
    assert.equal(await ui.storage("pelmar.theme"), "light");
  });
});

test("the style sheet: hidden wins, dark theme keeps the primary fill", async (t) => {
  const ui = await open_page(t);
  const style = (selector, property) => ui.page.evaluate(([s, p]) => getComputedStyle(document.querySelector(s))[p], [selector, property]);
  const light_bg = await style("body", "backgroundColor");
  await ui.page.evaluate(() => document.getElementById("screen-receive").classList.add("hidden"));
  assert.equal(await style("#screen-receive", "display"), "none");
  await ui.page.evaluate(() => document.getElementById("screen-receive").classList.remove("hidden"));
  assert.equal(await style("#btn-receive-fetch", "backgroundColor"), "rgb(255, 91, 63)");
  await ui.page.evaluate(() => { document.documentElement.dataset.theme = "dark"; });
  assert.notEqual(await style("body", "backgroundColor"), light_bg);
  assert.equal(await style("#btn-receive-fetch", "backgroundColor"), "rgb(255, 91, 63)");
  assert.match(await style(".wordmark", "fontFamily"), /^"Jersey 20"/);
});

test("Ctrl+V offers the trimmed clipboard link; inside a field it is left alone", async (t) => {
  const ui = await open_page(t, { script: { resolve_transfer: { hold: true } } });
  await ui.page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  await ui.page.evaluate(() => navigator.clipboard.writeText("   "));
  await ui.page.keyboard.press("Control+v");
  await ui.page.evaluate(() => navigator.clipboard.writeText("  https://pelmar.example/t/abc \n"));
  await ui.page.focus("#receive-password");
  await ui.page.keyboard.press("Control+Alt+v");
  await ui.page.click("#receive-idle h2");
  await ui.page.keyboard.press("Control+Alt+v");
  assert.equal((await ui.invoked("resolve_transfer")).length, 0);
  await ui.page.keyboard.press("Control+v");
  assert.deepEqual(await ui.wait_for_call("resolve_transfer"),
    { link: "https://pelmar.example/t/abc", password: null, handoffToken: null });
});

test("dropped files: signed out they are refused with a hint, signed in they are added", async (t) => {
  await t.test("signed out", async (tt) => {
    const ui = await open_page(tt);
    await ui.emit("pelmar-window://drag-enter", { paths: ["/x"], position: { x: 1, y: 1 } });
    assert.equal(await ui.page.evaluate(() => document.getElementById("dropzone").classList.contains("drag-over")), true);
    await ui.click("tab-account");
    await ui.emit("pelmar-window://drag-drop", { paths: ["/x"], position: { x: 1, y: 1 } });
    await ui.expect_shown("screen-receive");
    await ui.expect_text("receive-signin-hint", "Dropped files can't be sent until you sign in.");
    assert.equal((await ui.invoked("stat_paths")).length, 0);
    assert.equal(await ui.page.evaluate(() => document.getElementById("dropzone").classList.contains("drag-over")), false);
  });
  await t.test("signed in, on Receive", async (tt) => {
    const ui = await open_page(tt, { script: { get_config: { value: signed_in() }, stat_paths: { value: [] } } });
    await ui.emit("pelmar-window://drag-drop", { paths: ["/x", "/y"], position: { x: 1, y: 1 } });
    assert.deepEqual(await ui.wait_for_call("stat_paths"), { paths: ["/x", "/y"] });
    await ui.expect_shown("screen-receive");
  });
});

test("service pages open against the server address; the legal ones say when they cannot", async (t) => {
  const ui = await open_page(t, { script: { get_config: { value: signed_in() }, account_status: { value: signed_in() } } });
  await ui.click("tab-account");
  await ui.click("btn-account-storage");
  assert.deepEqual(await ui.wait_for_call("open_url"), { url: "https://pelmar.example/dashboard/settings" });
  await ui.script("open_url", { error: "no browser" });
  await ui.click("btn-imprint");
  await ui.expect_text("legal-error", "Couldn’t open your browser. Open the website to read the legal information.");
  await ui.script("account_status", { value: { ...signed_in(), serverUrl: "not a url" } });
  await ui.click("tab-receive");
  await ui.click("tab-account");
  await ui.page.waitForFunction(() => document.getElementById("server-url").value === "not a url");
  const before = (await ui.invoked("open_url")).length;
  await ui.click("btn-account-storage");
  await ui.click("btn-terms");
  await ui.expect_shown("legal-error");
  assert.equal((await ui.invoked("open_url")).length, before);
});
