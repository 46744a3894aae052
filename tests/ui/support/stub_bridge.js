// Runs in the page before its script, in place of the bridge the window injects:
// records every call and answers from a script the test controls. A script entry per
// command or event name is {value}, {error}, {hold: true} (answered later by the test
// through settle), a list of such entries used one per call, or {by_arg, answers}: the
// entry chosen by the text of one argument. It also notes the page's running
// repeating timers, and holds back those the test fires itself.
// Answers arrive as separate completions, as the native side's do.
(script, manual_periods = []) => {
  const defaults = {
    get_config: { value: { serverUrl: "https://pelmar.example", loggedIn: false, user: null, credentialWarning: null } },
    account_status: { value: { serverUrl: "https://pelmar.example", loggedIn: false, user: null, credentialWarning: null } },
    get_transfer_settings: {
      value: { maxConcurrentDownloads: 5, maxConcurrentUploads: 3, downloadBandwidthLimitBps: null, uploadBandwidthLimitBps: null },
    },
    current_receive_links: { value: [] },
    frontend_ready: { value: null },
    list_incoming: { value: { packages: [], nextCursor: null } },
    confirm_active_action: { value: true },
    open_url: { value: null },
    cancel_task: { value: null },
  };
  const stub = {
    // Unless told otherwise, the account refresh answers what the start-up status did.
    script: { ...defaults, account_status: script.get_config ?? defaults.account_status, ...script },
    calls: [],
    handlers: [],
    held: [],
    next_listener_id: 1,
  };

  function entry_for(name, args) {
    let entry = stub.script[name];
    if (entry?.by_arg) entry = entry.answers[String(args?.[entry.by_arg] ?? null)];
    if (Array.isArray(entry)) return entry.length > 1 ? entry.shift() : entry[0] ?? { hold: true };
    return entry ?? { hold: true };
  }

  function answer(entry, resolve, reject, value_if_none) {
    setTimeout(() => {
      if ("error" in entry) reject(entry.error);
      else resolve("value" in entry ? entry.value : value_if_none);
    }, 0);
  }

  function request(kind, name, args, on_accept) {
    const call = { kind, name, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) };
    stub.calls.push(call);
    const entry = kind === "listen" ? (stub.script[`listen:${name}`] ?? { value: null }) : entry_for(name, args);
    return new Promise((resolve, reject) => {
      const accept = (value) => { on_accept?.(); resolve(value); };
      if (entry.hold) stub.held.push({ name, resolve: accept, reject });
      else answer(entry, accept, reject, undefined);
    });
  }

  stub.settle = (name, entry) => {
    const at = stub.held.findIndex((held) => held.name === name);
    if (at < 0) throw new Error(`no held call of ${name}`);
    const [held] = stub.held.splice(at, 1);
    answer(entry, held.resolve, held.reject, undefined);
  };

  stub.emit = (event, payload) => {
    const targets = stub.handlers.filter((h) => h.event === event && h.accepted);
    for (const h of targets) h.handler({ event, id: h.id, payload });
    return targets.length;
  };

  // The page's repeating timers that still run, by id, with their periods. Timers of a
  // period in `manual_periods` never fire on their own: the test fires them with tick, so
  // a slow machine cannot slip a tick between two of its steps.
  stub.intervals = new Map();
  const manual = new Map();
  const set_interval = window.setInterval.bind(window);
  const clear_interval = window.clearInterval.bind(window);
  window.setInterval = (handler, period, ...rest) => {
    const driven = manual_periods.includes(period);
    const id = set_interval(driven ? () => {} : handler, driven ? 2 ** 31 - 1 : period, ...rest);
    stub.intervals.set(id, period);
    if (driven) manual.set(id, () => handler(...rest));
    return id;
  };
  window.clearInterval = (id) => {
    stub.intervals.delete(id);
    manual.delete(id);
    clear_interval(id);
  };
  stub.tick = (period) => {
    for (const [id, fire] of manual) if (stub.intervals.get(id) === period) fire();
  };

  window.__PELMAR_STUB__ = stub;
  window.__PELMAR_BRIDGE__ = {
    invoke(cmd, args) {
      return request("invoke", cmd, args);
    },
    listen(event, handler) {
      const record = { event, handler, id: stub.next_listener_id++, accepted: false };
      stub.handlers.push(record);
      return request("listen", event, undefined, () => { record.accepted = true; })
        .then(() => record.id);
    },
  };
}
