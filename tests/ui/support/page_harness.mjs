// Serves the built page the way the window does (absolute paths, a content security
// policy with a fresh nonce per HTML response) and opens it in headless Chromium with
// the stub bridge. Any page error or policy violation fails the test that caused it.
import { after, before } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { randomBytes } from "node:crypto";
import { readFile, readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";

const ui_dir = process.env.PELMAR_UI_DIR;
const node_modules = process.env.PELMAR_UI_NODE_MODULES;
if (!ui_dir || !node_modules) throw new Error("PELMAR_UI_DIR and PELMAR_UI_NODE_MODULES must be set");
const { chromium } = createRequire(path.join(node_modules, "noop.js"))("playwright-core");

// Generous: the suite shares the machine with compilers and other browsers.
const DEADLINE_MS = 30000;

const stub_source = readFileSync(new URL("./stub_bridge.js", import.meta.url), "utf8");

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
};

function content_security_policy() {
  const nonce = randomBytes(16).toString("base64");
  return "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-" + nonce + "'; img-src 'self' data:; "
    + "connect-src 'self' ipc: http://ipc.localhost; script-src 'self' 'nonce-" + nonce + "'";
}

// Unknown paths fall back to the page, as the window's asset scheme does.
function serve(request, response) {
  const url_path = decodeURIComponent(new URL(request.url, "http://page").pathname);
  const wanted = url_path === "/" ? "/index.html" : url_path;
  const file = path.join(ui_dir, path.normalize(wanted));
  const inside = file.startsWith(ui_dir + path.sep);
  const send = (name, data) => {
    const ext = path.extname(name);
    const headers = { "Content-Type": CONTENT_TYPES[ext] ?? "application/octet-stream", "Cache-Control": "no-store" };
    if (ext === ".html") headers["Content-Security-Policy"] = content_security_policy();
    response.writeHead(200, headers);
    response.end(data);
  };
  readFile(inside ? file : "", (error, data) => {
    if (!error) return send(file, data);
    readFile(path.join(ui_dir, "index.html"), (fallback_error, page) => {
      if (fallback_error) {
        response.writeHead(500);
        response.end();
      } else {
        send("index.html", page);
      }
    });
  });
}

let server;
let browser;
let origin;

before(async () => {
  server = http.createServer(serve);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-background-networking", "--disable-gpu", "--no-first-run",
      "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
});

export function signed_in(user = {}) {
  return {
    serverUrl: "https://pelmar.example",
    loggedIn: true,
    user: { id: "u1", email: "ada@example.com", plan: "FREE", subscriptionPlan: null, storage: null, ...user },
    credentialWarning: null,
  };
}

// Opens the page with a fresh profile. `script` answers the bridge's calls (see
// stub_bridge.js); `storage` is put into local storage before the page's script runs;
// the page's repeating timers of a period in `manual_intervals` fire only through tick.
export async function open_page(t, { script = {}, storage = {}, color_scheme = "light", manual_intervals = [] } = {}) {
  const context = await browser.newContext({ viewport: { width: 480, height: 640 }, colorScheme: color_scheme });
  context.setDefaultTimeout(DEADLINE_MS);
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (/Content Security Policy|Refused to/i.test(message.text())) problems.push(`CSP: ${message.text()}`);
  });
  await context.addInitScript(({ storage: entries }) => {
    if (sessionStorage.getItem("pelmar-test-seeded")) return;
    sessionStorage.setItem("pelmar-test-seeded", "1");
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, { storage });
  await context.addInitScript(`(${stub_source})(${JSON.stringify(script)}, ${JSON.stringify(manual_intervals)})`);
  t.after(async () => {
    await context.close();
    assert.deepEqual(problems, [], "the page ran without errors or policy violations");
  });
  await page.goto(`${origin}/index.html`);
  const ui = new PageDriver(page);
  await ui.wait_for_call("frontend_ready");
  return ui;
}

export class PageDriver {
  constructor(page) {
    this.page = page;
  }

  calls() {
    return this.page.evaluate(() => window.__PELMAR_STUB__.calls);
  }

  async invoked(name) {
    return (await this.calls()).filter((c) => c.kind === "invoke" && c.name === name);
  }

  // Waits until `name` has been invoked `count` times and answers the last call's args.
  async wait_for_call(name, count = 1) {
    const handle = await this.page.waitForFunction(([n, k]) => {
      const calls = window.__PELMAR_STUB__.calls.filter((c) => c.name === n);
      return calls.length >= k ? calls[k - 1] : null;
    }, [name, count], { timeout: DEADLINE_MS });
    return (await handle.jsonValue()).args;
  }

  // Sets how later calls of `name` are answered.
  script(name, entry) {
    return this.page.evaluate(([n, e]) => { window.__PELMAR_STUB__.script[n] = e; }, [name, entry]);
  }

  // Answers the oldest held call of `name`.
  async settle(name, entry) {
    await this.page.waitForFunction((n) => window.__PELMAR_STUB__.held.some((h) => h.name === n), name,
      { timeout: DEADLINE_MS });
    await this.page.evaluate(([n, e]) => window.__PELMAR_STUB__.settle(n, e), [name, entry]);
  }

  // Sends once the page listens for `event`: the page subscribes while it starts, and an
  // event sent before that reaches nobody.
  async emit(event, payload) {
    await this.page.waitForFunction((e) => window.__PELMAR_STUB__.handlers.some((h) => h.event === e && h.accepted),
      event, { timeout: DEADLINE_MS });
    return this.page.evaluate(([e, p]) => window.__PELMAR_STUB__.emit(e, p), [event, payload]);
  }

  progress(event) {
    return this.emit("pelmar://progress", {
      kind: "upload", phase: "transferring", doneBytes: 0, totalBytes: 0, speedBps: 0, etaSeconds: null,
      fileCount: 1, filesDone: 0, currentFile: null, link: null, slug: null, destDir: null, error: null, ...event,
    });
  }

  click(id) {
    return this.page.click(`#${id}`);
  }

  text(id) {
    return this.page.textContent(`#${id}`);
  }

  shown(id) {
    return this.page.isVisible(`#${id}`);
  }

  async expect_text(id, want) {
    await this.page.waitForFunction(([i, w]) => document.getElementById(i)?.textContent === w, [id, want],
      { timeout: DEADLINE_MS }).catch(async () => {
      assert.equal(await this.text(id), want, `#${id}`);
    });
  }

  async expect_shown(id, shown = true) {
    await this.page.waitForFunction(([i, s]) => {
      const e = document.getElementById(i);
      return e && (e.checkVisibility() === s);
    }, [id, shown], { timeout: DEADLINE_MS }).catch(() => {
      assert.fail(`#${id} should be ${shown ? "shown" : "hidden"}`);
    });
  }

  // Waits until exactly `count` of the page's repeating timers with this period run.
  async expect_timers(period, count) {
    const running = (p) => [...window.__PELMAR_STUB__.intervals.values()].filter((v) => v === p).length;
    await this.page.waitForFunction(([p, n]) => [...window.__PELMAR_STUB__.intervals.values()]
      .filter((v) => v === p).length === n, [period, count], { timeout: DEADLINE_MS }).catch(async () => {
      assert.equal(await this.page.evaluate(running, period), count, `repeating timers of ${period} ms`);
    });
  }

  // Fires the page's repeating timers of `period` that open_page was told to hold back.
  tick(period) {
    return this.page.evaluate((p) => window.__PELMAR_STUB__.tick(p), period);
  }

  // Lets every answer the stub has already queued arrive, and what the page does with it.
  settled() {
    return this.page.evaluate(() => new Promise((resolve) => setTimeout(() => setTimeout(resolve, 0), 0)));
  }

  storage(key) {
    return this.page.evaluate((k) => localStorage.getItem(k), key);
  }
}
