// The Receive screen: resolving links, the download and its cards, the link queue,
// early events, and the incoming-transfers card with its mirror.
import { test } from "node:test";
import assert from "node:assert/strict";
import { open_page, signed_in } from "./support/page_harness.mjs";

const RESOLVED = { requiresPassword: false, downloadId: "dl-1", files: [{ name: "docs/a.pdf", size: 1024 }], totalBytes: 1024 };
const PASSWORD_NEEDED = { requiresPassword: true, downloadId: null, files: [], totalBytes: 0 };

async function offer(ui, link, token = null) {
  await ui.emit("pelmar-deep-link-open", { link, token });
}

test("an opened link is resolved with its token once, then downloaded into the chosen folder", async (t) => {
  const ui = await open_page(t, {
    storage: { "pelmar.receive.folder": "/home/ada/last" },
    script: { resolve_transfer: { value: RESOLVED }, pick_folder: { value: "/home/ada/new" }, start_download: { hold: true } },
  });
  await offer(ui, "https://pelmar.example/t/abc", "hand-1");
  assert.deepEqual(await ui.wait_for_call("resolve_transfer"),
    { link: "https://pelmar.example/t/abc", password: null, handoffToken: "hand-1" });
  assert.deepEqual(await ui.wait_for_call("pick_folder"), { initialDirectory: "/home/ada/last" });
  assert.deepEqual(await ui.wait_for_call("start_download"), { downloadId: "dl-1", destDir: "/home/ada/new" });
  assert.equal(await ui.storage("pelmar.receive.folder"), "/home/ada/new");
  await ui.expect_text("receive-total", "1 file, 1.0 KB total");
  await ui.expect_text("btn-receive-fetch", "Checking link…");
  // The task's first event arrives before its id: it is held and replayed.
  await ui.progress({ taskId: "task-1", kind: "download", currentFile: "docs/a.pdf", fileCount: 1, filesDone: 0, doneBytes: 512, totalBytes: 1024 });
  await ui.settle("start_download", { value: "task-1" });
  await ui.expect_shown("receive-progress");
  await ui.expect_text("receive-progress-file", "docs/a.pdf (1/1)");
  await ui.expect_text("receive-progress-pct", "50% · 512 B of 1.0 KB");
  await ui.expect_text("btn-receive-fetch", "Download");
  await ui.progress({ taskId: "task-1", kind: "download", phase: "verifying" });
  await ui.expect_text("receive-progress-file", "Making sure everything arrived correctly…");
  await ui.progress({ taskId: "task-1", kind: "download", phase: "done" });
  await ui.expect_text("receive-done-dir", "Saved to /home/ada/new");
  await ui.click("btn-open-folder");
  assert.deepEqual(await ui.wait_for_call("show_in_folder"), { path: "/home/ada/new" });
  await ui.click("btn-receive-again");
  await ui.expect_shown("receive-idle");
  assert.equal(await ui.page.inputValue("#receive-link"), "");
});

test("a cancelled folder choice keeps the list; a cancelled download returns to it", async (t) => {
  const ui = await open_page(t, { script: { resolve_transfer: { value: RESOLVED }, pick_folder: { value: null } } });
  await ui.page.fill("#receive-link", "  abc  ");
  await ui.page.press("#receive-link", "Enter");
  assert.deepEqual(await ui.wait_for_call("resolve_transfer"), { link: "abc", password: null, handoffToken: null });
  await ui.expect_shown("receive-list");
  await ui.page.waitForFunction(() => !document.getElementById("btn-download").disabled);
  await ui.script("pick_folder", { value: "/dl" });
  await ui.script("start_download", { value: "task-2" });
  await ui.click("btn-download");
  await ui.expect_shown("receive-progress");
  await ui.click("btn-receive-cancel");
  assert.deepEqual(await ui.wait_for_call("cancel_task"), { taskId: "task-2" });
  await ui.progress({ taskId: "task-2", kind: "download", phase: "cancelled" });
  await ui.expect_shown("receive-list");
  await ui.click("btn-receive-back");
  await ui.expect_shown("receive-idle");
});

test("a download error event is mapped for downloads; Back returns to the list", async (t) => {
  const ui = await open_page(t, { script: { resolve_transfer: { value: RESOLVED }, pick_folder: { value: "/mnt/usb" }, start_download: { value: "t" } } });
  await ui.page.fill("#receive-link", "abc");
  await ui.click("btn-receive-fetch");
  await ui.expect_shown("receive-progress");
  await ui.progress({ taskId: "t", kind: "download", phase: "error", error: "io error: Read-only file system (os error 30)" });
  await ui.expect_text("receive-error-text",
    "The download destination is read-only. Choose a writable folder or drive.\n\nSelected destination: /mnt/usb");
  await ui.click("btn-receive-retry");
  await ui.expect_shown("receive-list");
});

test("password prompts, wrong passwords and resolve failures", async (t) => {
  const ui = await open_page(t, { script: { resolve_transfer: { value: PASSWORD_NEEDED } } });
  await offer(ui, "https://pelmar.example/t/locked", "tok");
  await ui.expect_text("receive-error", "This transfer is password-protected.");
  assert.equal(await ui.page.getAttribute("#receive-error", "class"), "selectable muted");
  await ui.expect_shown("receive-password");
  assert.equal(await ui.page.evaluate(() => document.activeElement.id), "receive-password");
  await ui.page.fill("#receive-password", "guess");
  await ui.page.press("#receive-password", "Enter");
  assert.deepEqual(await ui.wait_for_call("resolve_transfer", 2),
    { link: "https://pelmar.example/t/locked", password: "guess", handoffToken: null });
  await ui.expect_text("receive-error", "Wrong password — try again.");
  assert.equal(await ui.page.getAttribute("#receive-error", "class"), "selectable error-text");

  for (const [answer, want] of [
    [{ error: "INVALID_PASSWORD: nope" }, "Wrong password — try again."],
    [{ value: { requiresPassword: false, downloadId: "d", files: [], totalBytes: 0 } }, "We couldn’t complete that action."],
    [{ error: "That doesn't look like a pelmar link or slug" }, "That link doesn’t look right."],
  ]) {
    await t.test(want, async () => {
      await ui.script("resolve_transfer", answer);
      await ui.page.evaluate(() => { document.getElementById("receive-error").textContent = ""; });
      await ui.click("btn-receive-fetch");
      await ui.expect_text("receive-error", want);
      await ui.expect_shown("receive-idle");
    });
  }
});

test("links that arrive while busy wait in order, without duplicates, at most 16", async (t) => {
  const ui = await open_page(t, { script: { resolve_transfer: { value: RESOLVED }, pick_folder: { value: "/dl" }, start_download: { value: "busy" } } });
  await offer(ui, "first");
  await ui.expect_shown("receive-progress");
  await ui.script("resolve_transfer", { value: PASSWORD_NEEDED });
  await offer(ui, "first");
  await offer(ui, "second");
  await offer(ui, "second", null);
  await ui.page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  await ui.page.evaluate(() => navigator.clipboard.writeText(" second "));
  await ui.page.click("#receive-progress h2");
  await ui.page.keyboard.press("Control+v");
  await offer(ui, "second", "token");
  for (let i = 0; i < 20; i += 1) await offer(ui, `more-${i}`);
  assert.equal((await ui.invoked("resolve_transfer")).length, 1);
  await ui.progress({ taskId: "busy", kind: "download", phase: "done" });
  const resolved = [];
  for (let n = 2; n <= 17; n += 1) resolved.push((await ui.wait_for_call("resolve_transfer", n)));
  assert.deepEqual(resolved.slice(0, 3).map((a) => [a.link, a.handoffToken]),
    [["second", null], ["second", "token"], ["more-0", null]]);
  assert.equal(resolved.at(-1).link, "more-13");
  await ui.expect_text("receive-error", "This transfer is password-protected.");
  assert.equal(await ui.page.inputValue("#receive-link"), "more-13");
  assert.equal((await ui.invoked("resolve_transfer")).length, 17);
});

const PACKAGES = [
  { id: "p1", title: "Invoices", status: "DRAFT", folderName: "invoices-1" },
  { id: "p2", title: "", status: "READY", folderName: "from-bob" },
];

test("the incoming card: rows, more pages, and the timer going back to the first page", async (t) => {
  const ui = await open_page(t, {
    manual_intervals: [10000],
    script: {
      get_config: { value: signed_in() },
      list_incoming: { by_arg: "cursor", answers: {
        null: { value: { packages: PACKAGES, nextCursor: "c2" } },
        c2: { value: { packages: [{ id: "p3", title: "Old", status: "READY", folderName: "x" }], nextCursor: "" } },
      } },
    },
  });
  await ui.page.click("#incoming-card summary");
  await ui.expect_shown("btn-incoming-more");
  const rows = () => ui.page.$$eval("#incoming-list li", (li) => li.map((l) => l.innerText.replace(/\s+/g, " ").trim()));
  assert.deepEqual(await rows(), [
    "Invoices Receiving · completed files are available Download as files arrive",
    "from-bob Ready Download transfer",
  ]);
  await ui.expect_text("incoming-hint",
    "Choose a transfer, or receive everything that arrives. Each transfer gets its own folder inside the one you chose.");
  await ui.click("btn-incoming-more");
  await ui.page.waitForFunction(() => document.querySelectorAll("#incoming-list li").length === 3);
  await ui.expect_shown("btn-incoming-more", false);
  assert.ok((await ui.invoked("list_incoming")).some((c) => c.args.cursor === "c2"));
  await ui.tick(10000);
  await ui.page.waitForFunction(() => document.querySelectorAll("#incoming-list li").length === 2);
  await ui.expect_shown("btn-incoming-more");

  await ui.script("list_incoming", { value: { packages: [], nextCursor: null } });
  await ui.click("btn-refresh-incoming");
  await ui.page.waitForFunction(() => document.getElementById("incoming-list").innerText.includes("Nothing incoming yet"));
  await ui.expect_shown("btn-incoming-more", false);
  await ui.script("list_incoming", { error: "not signed in" });
  await ui.click("btn-refresh-incoming");
  await ui.expect_text("incoming-error", "Your session ended. Sign in again.");
  assert.equal(await ui.page.$$eval("#incoming-list li", (l) => l.length), 1);
});

test("an answer for a signed-out page is dropped; signing out empties and hides the card", async (t) => {
  const ui = await open_page(t, { script: { get_config: { value: signed_in() }, list_incoming: { hold: true } } });
  await ui.script("account_status", { value: { ...signed_in(), loggedIn: false, user: null } });
  await ui.click("tab-account");
  await ui.wait_for_call("account_status", 2);
  await ui.expect_shown("incoming-card", false);
  await ui.settle("list_incoming", { value: { packages: PACKAGES, nextCursor: "c" } });
  await ui.expect_text("incoming-hint", "Sign in to view your incoming transfers.");
  assert.equal(await ui.page.$$eval("#incoming-list li", (l) => l.length), 0);
});

test("a mirror: cancelled folder choice, then a running mirror that holds links", async (t) => {
  const ui = await open_page(t, {
    script: {
      get_config: { value: signed_in() },
      list_incoming: { value: { packages: PACKAGES, nextCursor: null } },
      pick_folder: { value: null },
      start_incoming: { hold: true },
      resolve_transfer: { value: PASSWORD_NEEDED },
    },
  });
  await ui.page.click("#incoming-card summary");
  await ui.page.waitForFunction(() => !document.getElementById("btn-mirror-incoming").disabled);
  await ui.click("btn-mirror-incoming");
  assert.deepEqual(await ui.wait_for_call("pick_folder"), {});
  assert.equal(await ui.page.isDisabled("#btn-mirror-incoming"), false);
  await ui.expect_shown("incoming-error", false);

  await ui.script("pick_folder", { value: "/home/ada/incoming" });
  await ui.page.click("#incoming-list li:first-child button");
  // A task's first event can beat the answer to its start, never the start itself.
  assert.deepEqual(await ui.wait_for_call("start_incoming"), { job: { destDir: "/home/ada/incoming", transferId: "p1" } });
  await ui.progress({ taskId: "m-1", kind: "download", phase: "waiting" });
  await ui.settle("start_incoming", { value: "m-1" });
  await ui.expect_shown("receive-progress");
  await ui.expect_text("receive-progress-pct", "Waiting for incoming files…");
  await ui.expect_text("receive-progress-file", "Each completed file downloads as it arrives. Keep the app open.");
  await ui.expect_text("incoming-hint", "Receiving files as they arrive. Use Cancel below to stop.");
  assert.equal(await ui.page.isDisabled("#incoming-list li:first-child button"), true);

  await offer(ui, "queued-link");
  assert.equal((await ui.invoked("resolve_transfer")).length, 0);
  await ui.click("btn-receive-cancel");
  assert.deepEqual(await ui.wait_for_call("cancel_task"), { taskId: "m-1" });
  await ui.progress({ taskId: "m-1", kind: "download", phase: "cancelled" });
  assert.equal((await ui.wait_for_call("resolve_transfer")).link, "queued-link");
  await ui.page.waitForFunction(() => !document.getElementById("btn-mirror-incoming").disabled);
});

test("a failed mirror start shows the mapped error in the incoming card", async (t) => {
  const ui = await open_page(t, {
    script: { get_config: { value: signed_in() }, pick_folder: { value: "/ro" }, start_incoming: { error: "active incoming download" } },
  });
  await ui.page.click("#incoming-card summary");
  await ui.page.waitForFunction(() => !document.getElementById("btn-mirror-incoming").disabled);
  await ui.click("btn-mirror-incoming");
  await ui.expect_text("incoming-error",
    "Another incoming download is using this destination. Wait for it to stop, or choose another folder.\n\nSelected destination: /ro");
  await ui.expect_shown("receive-idle");
  assert.equal(await ui.page.isDisabled("#btn-mirror-incoming"), false);
});

test("a start's early events are held only while fewer than 64 tasks are held", async (t) => {
  const ui = await open_page(t, {
    script: { get_config: { value: signed_in() }, pick_folder: { value: "/home/ada/incoming" }, start_incoming: { hold: true } },
  });
  await ui.page.click("#incoming-card summary");
  await ui.page.waitForFunction(() => !document.getElementById("btn-mirror-incoming").disabled);
  await ui.click("btn-mirror-incoming");
  await ui.wait_for_call("start_incoming");
  await ui.progress({ taskId: "m-1", kind: "download", doneBytes: 256, totalBytes: 1024 });
  for (let i = 1; i < 64; ++i) await ui.progress({ taskId: `other-${i}`, kind: "download" });
  // The map is full: not even the held task's entry changes.
  await ui.progress({ taskId: "m-1", kind: "download", doneBytes: 768, totalBytes: 1024 });
  await ui.settle("start_incoming", { value: "m-1" });
  await ui.expect_shown("receive-progress");
  await ui.expect_text("receive-progress-pct", "25% · 256 B of 1.0 KB");
});
