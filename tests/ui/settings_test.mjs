// The Settings screen: the account card and plan tables, sign-in both ways, the
// transfer-settings form, updates, the server address and the font licences.
import { test } from "node:test";
import assert from "node:assert/strict";
import { open_page, signed_in } from "./support/page_harness.mjs";

const SIGNED_OUT = { serverUrl: "https://pelmar.example", loggedIn: false, user: null, credentialWarning: null };

async function settings_page(t, script = {}) {
  const ui = await open_page(t, { script });
  await ui.click("tab-account");
  return ui;
}

const CAPS = {
  Free: ["Send up to 50 GB", "Links last up to 14 days", "Password protection included"],
  Plus: ["Files must fit available storage", "Links last up to 14 days", "Request links and automation"],
  Pro: ["Files up to 5 TB, within available storage", "Links last up to 60 days", "Custom branding", "Request links and automation"],
};
const HINTS = {
  Free: "Free account · up to 50 GB · links last up to 14 days",
  Plus: "Plus · files must fit available storage · links last up to 14 days",
  Pro: "Pro · files must fit available storage · links last up to 60 days",
};

const TIER_CASES = [
  [{ plan: "FREE" }, "Free"],
  [{ plan: "PRO" }, "Pro"],
  [{ plan: "pro", subscriptionPlan: "PLUS" }, "Plus"],
  [{ plan: "PRO", subscriptionPlan: "plus" }, "Pro"],
  [{ plan: "plus" }, "Free"],
  [{ plan: null }, "Free"],
];

test("plan tiers: badge, capabilities and the Send hint", async (t) => {
  for (const [user, tier] of TIER_CASES) {
    await t.test(JSON.stringify(user), async (tt) => {
      const ui = await settings_page(tt, { get_config: { value: signed_in(user) } });
      await ui.expect_text("account-plan", tier);
      assert.deepEqual(await ui.page.$$eval("#account-caps li", (l) => l.map((x) => x.textContent)), CAPS[tier]);
      await ui.expect_text("send-tier-hint", HINTS[tier]);
    });
  }
  await t.test("signed in without a user record", async (tt) => {
    const ui = await settings_page(tt, { get_config: { value: { ...signed_in(), user: null } } });
    await ui.expect_text("account-plan", "Free");
    await ui.expect_text("account-email", "Signed in");
  });
  await t.test("signed out", async (tt) => {
    const ui = await settings_page(tt);
    await ui.expect_shown("account-logged-out");
    await ui.expect_shown("account-logged-in", false);
    await ui.expect_text("send-tier-hint", "Sign in to send files from the app.");
    assert.equal(await ui.page.$$eval("#send-expiry option", (o) => o.length), 0);
  });
});

test("the storage line and the credential warning", async (t) => {
  for (const [storage, want] of [
    [{ usedBytes: "1536", capacityBytes: "10737418240" }, "1.5 KB used of 10.0 GB · at last account refresh"],
    [{ usedBytes: "0", capacityBytes: null }, "0 B used · no storage ceiling · at last account refresh"],
    [null, "Transfers must fit your available account storage."],
  ]) {
    await t.test(want, async (tt) => {
      const ui = await settings_page(tt, { get_config: { value: signed_in({ storage }) } });
      await ui.expect_text("account-storage", want);
      await ui.expect_shown("credential-warning", false);
    });
  }
  await t.test("warning and refresh on every opening", async (tt) => {
    const ui = await settings_page(tt, { get_config: { value: { ...signed_in(), credentialWarning: "Saved in a file." } } });
    await ui.expect_text("credential-warning", "Saved in a file.");
    const before = (await ui.invoked("account_status")).length;
    await ui.click("tab-receive");
    await ui.click("tab-account");
    await ui.wait_for_call("account_status", before + 1);
  });
});

test("e-mail sign-in: empty fields do nothing; success applies the account; failure says why", async (t) => {
  const ui = await settings_page(t, { login: { hold: true } });
  await ui.page.click("#password-signin > summary");
  await ui.page.fill("#login-email", "  ada@example.com ");
  await ui.click("btn-login");
  assert.equal((await ui.invoked("login")).length, 0);
  await ui.page.fill("#login-password", " pw ");
  await ui.click("btn-login");
  assert.deepEqual(await ui.wait_for_call("login"), { email: "ada@example.com", password: " pw " });
  await ui.expect_text("btn-login", "Signing in…");
  assert.equal(await ui.page.isDisabled("#btn-login"), true);
  await ui.settle("login", { value: signed_in({ email: "ada@example.com" }) });
  await ui.expect_shown("account-logged-in");
  await ui.expect_text("account-email", "ada@example.com");
  assert.equal(await ui.page.inputValue("#login-password"), "");
  await ui.expect_text("btn-login", "Sign in");
  await ui.expect_shown("tab-send");
});

test("browser sign-in: code shown, polling until authenticated", async (t) => {
  const ui = await settings_page(t, {
    link_start: { value: { code: "ABCD-EFGH", approveUrl: "https://pelmar.example/link?c=1", expiresAt: null } },
    // The third poll waits for the test, so the account is ready before it answers.
    link_poll: [{ error: "network error: offline" }, { value: { status: "pending", user: null } }, { hold: true }],
  });
  await ui.click("btn-link-device");
  await ui.expect_text("link-code", "ABCD-EFGH");
  assert.deepEqual(await ui.wait_for_call("open_url"), { url: "https://pelmar.example/link?c=1" });
  assert.deepEqual(await ui.wait_for_call("link_poll"), { code: "ABCD-EFGH" });
  await ui.expect_text("link-status", "We couldn’t reach pelmar. Check your connection and try again.");
  await ui.script("account_status", { value: signed_in() });
  await ui.settle("link_poll", { value: { status: "authenticated", user: null } });
  assert.deepEqual(await ui.wait_for_call("link_poll", 3), { code: "ABCD-EFGH" });
  await ui.expect_shown("link-pending", false);
  await ui.expect_shown("account-logged-in");
});

test("browser sign-in: an expired code stops polling; a browser that will not open starts none", async (t) => {
  await t.test("expired", async (tt) => {
    const ui = await settings_page(tt, {
      link_start: { value: { code: "C1", approveUrl: "https://a", expiresAt: null } },
      link_poll: { value: { status: "expired", user: null } },
    });
    await ui.click("btn-link-device");
    await ui.expect_text("link-status", "Code expired — try again.");
    await ui.expect_shown("link-pending");
    await ui.script("link_poll", { value: { status: "authenticated", user: null } });
    // A second poll would have come 2 s after the first: wait past it on the page's own clock.
    await ui.page.evaluate(() => new Promise((r) => setTimeout(r, 2500)));
    assert.equal((await ui.invoked("link_poll")).length, 1);
  });
  await t.test("no browser", async (tt) => {
    const ui = await settings_page(tt, {
      link_start: { value: { code: "C2", approveUrl: "https://a", expiresAt: null } },
      open_url: { error: "could not open a browser" },
    });
    await ui.click("btn-link-device");
    await ui.expect_text("login-error", "We couldn’t complete that action.");
    await ui.expect_shown("link-pending");
    await ui.page.evaluate(() => new Promise((r) => setTimeout(r, 2500)));
    assert.equal((await ui.invoked("link_poll")).length, 0);
  });
});

test("browser sign-in: one start and one poll however often it is pressed; Cancel ends it", async (t) => {
  const started = (code) => ({ value: { code, approveUrl: `https://pelmar.example/link?c=${code}`, expiresAt: null } });
  const pending = { value: { status: "pending", user: null } };
  await t.test("a second press while the start is held", async (tt) => {
    const ui = await settings_page(tt, { link_start: { hold: true }, link_poll: pending });
    await ui.click("btn-link-device");
    await ui.click("btn-link-device");
    await ui.settle("link_start", started("C1"));
    await ui.wait_for_call("open_url");
    await ui.expect_timers(2000, 1);
    assert.equal((await ui.invoked("link_start")).length, 1);
    await ui.click("btn-link-cancel");
    await ui.expect_timers(2000, 0);
    await ui.expect_shown("link-pending", false);
  });
  await t.test("two quick presses, then Cancel", async (tt) => {
    const ui = await settings_page(tt, { link_start: [started("C1"), started("C2")], link_poll: pending });
    await ui.page.dblclick("#btn-link-device");
    await ui.expect_timers(2000, 1);
    await ui.click("btn-link-cancel");
    await ui.expect_timers(2000, 0);
  });
  await t.test("a new start replaces the running poll", async (tt) => {
    const ui = await settings_page(tt, { link_start: [started("C1"), started("C2")], link_poll: pending });
    await ui.click("btn-link-device");
    await ui.expect_timers(2000, 1);
    await ui.click("btn-link-device");
    await ui.wait_for_call("link_start", 2);
    await ui.expect_text("link-code", "C2");
    await ui.expect_timers(2000, 1);
    await ui.page.waitForFunction(() => window.__PELMAR_STUB__.calls.some((c) => c.name === "link_poll" && c.args.code === "C2"));
  });
  await t.test("Cancel while the browser opens", async (tt) => {
    const ui = await settings_page(tt, { link_start: started("C1"), open_url: { hold: true }, link_poll: pending });
    await ui.click("btn-link-device");
    await ui.expect_shown("link-pending");
    await ui.click("btn-link-cancel");
    await ui.settle("open_url", { value: null });
    await ui.settled();
    await ui.expect_timers(2000, 0);
    await ui.expect_shown("link-pending", false);
    // Cancelled, a start can be made again.
    await ui.script("open_url", { value: null });
    await ui.click("btn-link-device");
    await ui.expect_timers(2000, 1);
  });
});

test("Enter signs in from the e-mail fields, once, and saves the server address", async (t) => {
  const ui = await settings_page(t, {
    link_start: { value: { code: "C1", approveUrl: "https://a", expiresAt: null } },
    link_poll: { value: { status: "pending", user: null } },
    login: [{ error: "invalid credentials" }, { hold: true }],
    set_server_url: { value: { ...signed_in(), serverUrl: "https://files.example.org" } },
    test_server: { value: null },
  });
  // A browser sign-in waits; the e-mail sign-in ends its poll.
  await ui.click("btn-link-device");
  await ui.expect_timers(2000, 1);
  await ui.page.click("#password-signin > summary");
  await ui.page.fill("#login-email", "ada@example.com");
  await ui.page.press("#login-email", "Enter");
  await ui.page.fill("#login-password", "pw");
  await ui.page.press("#login-email", "Enter");
  assert.deepEqual(await ui.wait_for_call("login"), { email: "ada@example.com", password: "pw" });
  await ui.expect_text("login-error", "Check your email and password and try again.");
  await ui.page.press("#login-password", "Enter");
  await ui.wait_for_call("login", 2);
  // While that sign-in runs, Enter starts no other.
  await ui.page.press("#login-email", "Enter");
  await ui.settle("login", { value: signed_in() });
  await ui.expect_shown("account-logged-in");
  await ui.expect_timers(2000, 0);
  assert.equal((await ui.invoked("login")).length, 2);

  await ui.page.click("#advanced-settings > summary");
  await ui.page.fill("#server-url", " files.example.org ");
  await ui.page.press("#server-url", "Enter");
  assert.deepEqual(await ui.wait_for_call("confirm_active_action"), { action: "change-server" });
  assert.deepEqual(await ui.wait_for_call("set_server_url"), { url: "files.example.org" });
  await ui.expect_text("server-status", "Connected.");
});

test("sign-out and server change ask first", async (t) => {
  const ui = await settings_page(t, {
    get_config: { value: signed_in() },
    confirm_active_action: { value: false },
    set_server_url: { value: { ...SIGNED_OUT, serverUrl: "https://files.example.org" } },
    test_server: { error: "network error: refused" },
  });
  await ui.click("btn-logout");
  assert.deepEqual(await ui.wait_for_call("confirm_active_action"), { action: "sign-out" });
  await ui.page.click("#advanced-settings > summary");
  await ui.page.fill("#server-url", "  files.example.org ");
  await ui.click("btn-server-save");
  assert.deepEqual(await ui.wait_for_call("confirm_active_action", 2), { action: "change-server" });
  assert.equal((await ui.invoked("logout")).length + (await ui.invoked("set_server_url")).length, 0);

  await ui.script("confirm_active_action", { value: true });
  await ui.click("btn-server-save");
  assert.deepEqual(await ui.wait_for_call("set_server_url"), { url: "files.example.org" });
  await ui.expect_text("server-status", "Saved, but we couldn’t connect.");
  assert.equal(await ui.page.inputValue("#server-url"), "https://files.example.org");
  await ui.expect_shown("account-logged-out");

  await ui.script("set_server_url", { error: "invalid server URL: x" });
  await ui.click("btn-server-save");
  await ui.expect_text("server-status", "Enter a full address, such as https://pelmar.example.");
});

test("transfer settings: fill, validate, save and restore defaults", async (t) => {
  const ui = await settings_page(t, {
    get_transfer_settings: { value: { maxConcurrentDownloads: 8, maxConcurrentUploads: 2,
      downloadBandwidthLimitBps: 1500000, uploadBandwidthLimitBps: null } },
  });
  await ui.page.click("#advanced-settings > summary");
  assert.equal(await ui.page.inputValue("#download-limit"), "1.430511474609375");
  assert.equal(await ui.page.inputValue("#upload-limit"), "0");
  assert.equal(await ui.page.inputValue("#max-downloads"), "8");
  await ui.page.waitForFunction(() => !document.getElementById("btn-transfer-save").disabled);

  for (const [fields, want] of [
    [{ "#download-limit": "0", "#upload-limit": "0.5" }, { maxConcurrentDownloads: 8, maxConcurrentUploads: 2, downloadBandwidthLimitBps: null, uploadBandwidthLimitBps: 524288 }],
    [{ "#download-limit": "10000", "#max-uploads": "3" }, { maxConcurrentDownloads: 8, maxConcurrentUploads: 3, downloadBandwidthLimitBps: 10485760000, uploadBandwidthLimitBps: 524288 }],
  ]) {
    await t.test(JSON.stringify(fields), async () => {
      const count = (await ui.invoked("set_transfer_settings")).length;
      await ui.script("set_transfer_settings", { value: want });
      for (const [selector, value] of Object.entries(fields)) await ui.page.fill(selector, value);
      await ui.click("btn-transfer-save");
      assert.deepEqual(await ui.wait_for_call("set_transfer_settings", count + 1), { settings: want });
      await ui.expect_text("transfer-settings-status", "Transfer settings saved.");
    });
  }
  assert.equal(await ui.page.inputValue("#download-limit"), "10000");

  for (const [selector, value] of [["#max-uploads", "4"], ["#max-downloads", "65"], ["#max-downloads", "2.5"], ["#upload-limit", ""]]) {
    await t.test(`${selector} ${value} is refused by the form`, async () => {
      const count = (await ui.invoked("set_transfer_settings")).length;
      await ui.page.fill(selector, value);
      await ui.page.press(selector, "Enter");
      await ui.click("btn-transfer-save");
      await ui.page.fill(selector, selector === "#upload-limit" ? "0" : "2");
      await ui.script("set_transfer_settings", { error: "io error: Permission denied (os error 13)" });
      await ui.click("btn-transfer-save");
      await ui.wait_for_call("set_transfer_settings", count + 1);
      await ui.expect_text("transfer-settings-status",
        "Couldn’t save transfer settings. pelmar can’t use that folder. Choose another one.");
    });
  }

  const saved = (await ui.invoked("set_transfer_settings")).length;
  await ui.click("btn-transfer-defaults");
  await ui.expect_text("transfer-settings-status", "Defaults restored. Save to apply them.");
  assert.deepEqual(await Promise.all(["#max-downloads", "#max-uploads", "#download-limit", "#upload-limit"]
    .map((s) => ui.page.inputValue(s))), ["5", "3", "0", "0"]);
  assert.equal((await ui.invoked("set_transfer_settings")).length, saved);
});

test("transfer settings that failed to load can never be saved", async (t) => {
  const ui = await settings_page(t, { get_transfer_settings: { error: "boom" } });
  await ui.expect_text("transfer-settings-status", "Couldn’t load transfer settings. Reopen the app to try again.");
  assert.equal(await ui.page.isDisabled("#btn-transfer-save"), true);
  assert.equal(await ui.page.isDisabled("#btn-transfer-defaults"), true);
  await ui.page.press("#download-limit", "Enter");
  assert.equal((await ui.invoked("set_transfer_settings")).length, 0);
});

test("updates: available, refused with notes, up to date, failures", async (t) => {
  const ui = await settings_page(t);
  await ui.expect_text("app-version", "Version 0.1.24");
  for (const [answer, want, install_shown] of [
    [{ value: { available: true, currentVersion: "0.1.24", latestVersion: "0.2.0", notes: null, pubDate: null } }, "Version 0.2.0 is ready.", true],
    [{ value: { available: false, currentVersion: "0.1.24", latestVersion: null, notes: "Updates come from your package manager.", pubDate: null } },
      "Version 0.1.24. Updates come from your package manager.", false],
    [{ value: { available: false, currentVersion: "0.1.24", latestVersion: null, notes: null, pubDate: null } }, "You’re up to date (version 0.1.24).", false],
    [{ error: "network error: x" }, "Couldn’t check for updates. Try again later.", false],
  ]) {
    await t.test(want, async () => {
      await ui.script("check_for_updates", answer);
      await ui.click("btn-check-update");
      await ui.expect_text("update-status", want);
      await ui.expect_shown("btn-install-update", install_shown);
      await ui.page.waitForFunction(() => !document.getElementById("btn-check-update").disabled);
    });
  }
  await ui.script("check_for_updates", { value: { available: true, currentVersion: "0.1.24", latestVersion: "0.2.0", notes: null, pubDate: null } });
  await ui.click("btn-check-update");
  await ui.script("install_update", { error: "signature mismatch" });
  await ui.click("btn-install-update");
  assert.deepEqual(await ui.wait_for_call("confirm_active_action"), { action: "install-update" });
  await ui.expect_text("update-status", "Couldn’t install the update. Try again.");
  assert.equal(await ui.page.isDisabled("#btn-install-update"), false);
});

test("font licences are fetched once from the page's own files", async (t) => {
  const ui = await settings_page(t);
  const fetched = [];
  ui.page.on("request", (r) => { if (r.url().endsWith("OFL.txt")) fetched.push(new URL(r.url()).pathname); });
  await ui.page.click("#font-licenses > summary");
  await ui.page.waitForFunction(() => document.getElementById("font-license-text").textContent.length > 1000);
  const text = await ui.text("font-license-text");
  assert.match(text, /^Copyright .*Inter/);
  assert.match(text, /[^\n]\n\nCopyright .*Soft Type/, "one empty line between the licences");
  assert.equal((text.match(/SIL OPEN FONT LICENSE Version 1.1/g) ?? []).length, 2);
  await ui.page.click("#font-licenses > summary");
  await ui.page.click("#font-licenses > summary");
  assert.deepEqual(fetched.sort(), ["/assets/fonts/Jersey20-OFL.txt", "/assets/fonts/OFL.txt"]);
});
