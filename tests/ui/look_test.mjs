// The page's look where behaviour decides it: the rules between the cards on screen,
// the styles of fields, links, figures and selectable text, and what must stay readable
// at the smallest and the opening window size. Screenshots of three screens at both
// sizes in both themes go to PELMAR_SCREENSHOT_DIR when it is set.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { open_page, signed_in } from "./support/page_harness.mjs";

const SIZES = [[440, 580], [480, 640]];
const PACKAGES = [
  { id: "p1", title: "Quarterly invoices", status: "DRAFT", folderName: "invoices-q3" },
  { id: "p2", title: "", status: "READY", folderName: "from-bob" },
  { id: "p3", title: "Photos from the studio", status: "DRAFT", folderName: "studio" },
];
const FILE = { path: "/home/ada/a.txt", label: "a.txt", isDir: false, fileCount: 1, totalBytes: 1536 };

// The Receive screen with a running mirror, its progress on the card and in the status
// strip, and the incoming card open with three rows.
async function mirror_page(t) {
  const ui = await open_page(t, {
    script: {
      get_config: { value: signed_in({ storage: { usedBytes: "1048576", capacityBytes: "10737418240" } }) },
      list_incoming: { value: { packages: PACKAGES, nextCursor: null } },
      pick_folder: { value: "/home/ada/incoming" },
      start_incoming: { value: "m-1" },
    },
  });
  await ui.page.click("#incoming-card summary");
  await ui.page.waitForFunction(() => !document.getElementById("btn-mirror-incoming").disabled);
  await ui.click("btn-mirror-incoming");
  await ui.expect_shown("receive-progress");
  await ui.progress({ taskId: "m-1", kind: "download", phase: "transferring", currentFile: "scan-0042.pdf",
    fileCount: 3, filesDone: 1, doneBytes: 3500000, totalBytes: 9000000, speedBps: 1200000, etaSeconds: 5 });
  await ui.expect_shown("transfer-status");
  return ui;
}

// For the shown cards of the shown screen, in order: the rule above the first, the rules
// between neighbours, and the rule below the last.
function rules(ui) {
  return ui.page.evaluate(() => {
    const cards = [...document.querySelectorAll("section.screen.active > .card")].filter((c) => c.checkVisibility());
    const width = (card, side) => parseFloat(getComputedStyle(card)[`border${side}Width`]);
    return [width(cards[0], "Top"),
      ...cards.slice(1).map((card, i) => width(cards[i], "Bottom") + width(card, "Top")),
      width(cards.at(-1), "Bottom")];
  });
}

test("a rule separates each shown card from the next, and none follows the last", async (t) => {
  const cases = [
    ["Receive, signed out", {}, async () => {}, 1],
    ["Receive, a running mirror", null, async () => {}, 2],
    ["Receive, the mirror done", null, async (ui) => {
      await ui.progress({ taskId: "m-1", kind: "download", phase: "done", destDir: "/home/ada/incoming" });
      await ui.expect_shown("receive-done");
    }, 2],
    ["Send without the watch card", { get_config: { value: signed_in({ plan: "TEAM" }) } },
      async (ui) => ui.click("tab-send"), 1],
    ["Send in progress with the watch card",
      { get_config: { value: signed_in() }, pick_files: { value: [FILE.path] }, stat_paths: { value: [FILE] },
        start_upload: { value: "up-1" } },
      async (ui) => {
        await ui.click("tab-send");
        await ui.click("btn-browse-files");
        await ui.page.waitForFunction(() => !document.getElementById("btn-send").disabled);
        await ui.click("btn-send");
        await ui.expect_shown("send-progress");
      }, 2],
    ["Settings, signed out", {}, async (ui) => ui.click("tab-account"), 5],
    ["Settings, signed in", { get_config: { value: signed_in() } }, async (ui) => ui.click("tab-account"), 5],
  ];
  for (const [name, script, reach, cards] of cases) {
    await t.test(name, async (tt) => {
      const ui = script ? await open_page(tt, { script }) : await mirror_page(tt);
      await reach(ui);
      assert.deepEqual(await rules(ui), [0, ...Array(cards - 1).fill(1), 0]);
    });
  }
});

test("fields, link-style buttons, figures and selectable text", async (t) => {
  const ui = await open_page(t);
  await ui.click("tab-account");
  await ui.page.click("#advanced-settings > summary");
  const style = (selector) => ui.page.evaluate((s) => {
    const c = getComputedStyle(document.querySelector(s));
    return { padding: c.padding, border: `${c.borderTopStyle} ${c.borderTopWidth}`, border_color: c.borderTopColor,
      radius: c.borderTopLeftRadius, background: c.backgroundColor, color: c.color, weight: c.fontWeight,
      underline: c.textDecorationLine, numerals: c.fontVariantNumeric, select: c.userSelect || c.webkitUserSelect };
  }, selector);
  const token = (name) => ui.page.evaluate((n) => {
    const probe = document.body.appendChild(document.createElement("span"));
    probe.style.color = `var(${n})`;
    const color = getComputedStyle(probe).color;
    probe.remove();
    return color;
  }, name);

  const server = await style("#server-url");
  const field = await style("#max-downloads");
  for (const key of ["padding", "border", "border_color", "radius", "background"]) {
    assert.equal(server[key], field[key], `server field ${key}`);
  }
  assert.notEqual((await style("#theme-toggle")).border_color, await token("--line-strong"),
    "the selector keeps the native border");

  for (const id of ["btn-signin-privacy", "btn-signin-terms"]) {
    const link = await style(`#${id}`);
    assert.deepEqual([link.color, link.weight, link.underline], [await token("--brand"), "700", "underline"], id);
  }
  assert.equal((await ui.page.innerText("#btn-signin-privacy >> xpath=..")).replace(/\s+/g, " "), "Privacy · Terms");

  for (const id of ["receive-total", "account-storage"]) assert.equal((await style(`#${id}`)).numerals, "tabular-nums", id);
  for (const [id, want] of [["login-error", "none"], ["legal-error", "none"], ["incoming-error", "none"],
    ["send-error-text", "text"], ["receive-error", "text"], ["receive-error-text", "text"], ["font-license-text", "text"]]) {
    assert.equal((await style(`#${id}`)).select, want, `user-select of #${id}`);
  }
});

test("at 440 × 580 and 480 × 640 the strip covers no control and the incoming rows read whole", async (t) => {
  const ui = await mirror_page(t);
  for (const [width, height] of SIZES) {
    await t.test(`${width} × ${height}`, async () => {
      await ui.page.setViewportSize({ width, height });
      const covered = await ui.page.evaluate(() => {
        const found = [];
        for (const control of document.querySelectorAll("#screen-receive button")) {
          if (!control.checkVisibility()) continue;
          control.scrollIntoView({ block: "nearest" });
          const box = control.getBoundingClientRect();
          const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
          if (!control.contains(hit)) found.push(`${control.id || control.textContent} under ${hit?.id || hit?.tagName}`);
        }
        return found;
      });
      assert.deepEqual(covered, []);
      const cut = await ui.page.$$eval("#incoming-list .file-info, #incoming-list .file-info > *", (lines) =>
        lines.filter((l) => l.scrollWidth > l.clientWidth).map((l) => l.textContent));
      assert.deepEqual(cut, []);
    });
  }
});

// Not a check: the pictures are for people to look at.
test("screenshots: Settings → Advanced, Receive with a mirror, the sign-in card", async (t) => {
  const dir = process.env.PELMAR_SCREENSHOT_DIR;
  if (!dir) {
    t.skip("PELMAR_SCREENSHOT_DIR is not set");
    return;
  }
  mkdirSync(dir, { recursive: true });
  // Each picture shows its screen scrolled so that the element named last is in view.
  const screens = [
    ["page-settings-advanced", { get_config: { value: signed_in() } }, async (ui) => {
      await ui.click("tab-account");
      await ui.page.click("#advanced-settings > summary");
    }, ["advanced-settings", "start"]],
    ["page-receive-mirror", null, async () => {}, ["btn-receive-cancel", "end"]],
    ["page-sign-in", {}, async (ui) => ui.click("tab-account"),
      ["account-logged-out", "start"]],
  ];
  for (const [name, script, reach, [in_view, block]] of screens) {
    await t.test(name, async (tt) => {
      const ui = script ? await open_page(tt, { script }) : await mirror_page(tt);
      await reach(ui);
      await ui.page.evaluate(() => document.fonts.ready);
      for (const theme of ["light", "dark"]) {
        await ui.page.evaluate((choice) => {
          const toggle = document.getElementById("theme-toggle");
          toggle.value = choice;
          toggle.dispatchEvent(new Event("change"));
        }, theme);
        for (const [width, height] of SIZES) {
          await ui.page.setViewportSize({ width, height });
          await ui.page.evaluate(([id, b]) => document.getElementById(id).scrollIntoView({ block: b }), [in_view, block]);
          await ui.page.screenshot({ path: path.join(dir, `${name}-${width}x${height}-${theme}.png`) });
        }
      }
    });
  }
});
